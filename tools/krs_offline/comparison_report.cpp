/*
 * Renders a DriveComparison for people as an aligned table and for scripts as one JSON line. The
 * table is made in two passes over the rows: first every cell's width, then the padded lines,
 * followed by verdict counts split by ComparedByCheck. The JSON head is built as an nlohmann
 * object, and WriteComparisonJson reopens its text to append the rows, each written by hand into
 * one reused buffer. JsonLineText is the single place where JSON text is produced, so head, rows
 * and error records stay ASCII.
 */
#include "tools/krs_offline/comparison_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/format_text.h"

namespace krsoffline {

namespace {

std::string Hex(uint64_t value) { return HexText(value); }

std::string Flags(const std::optional<KrsEntryRecord>& entry) {
    if (!entry) return "--";
    return HexBytes(&entry->flags, 1);
}

std::string VerdictCell(const ComparisonRow& row) {
    const std::string text = VerdictText(row.verdict);
    // Rows of non-DBK entries show their verdict in brackets, which the table's header line
    // explains.
    return row.dbk ? text : "(" + text + ")";
}

// Cells of one row, in column order.
enum Column { kMirrorIndex, kSmbrIndex, kName, kFlags, kMirrorSector, kMirrorSize, kSmbrSector, kSmbrSize, kVerdict,
              kColumns };
using Cells = std::array<std::string, kColumns>;

Cells RowCells(const ComparisonRow& row) {
    Cells cells;
    cells[kMirrorIndex] = row.mirror ? std::to_string(row.mirror->index) : "-";
    cells[kSmbrIndex] = row.smbr ? std::to_string(row.smbr->index) : "-";
    cells[kName] = PrintableName(row.name);
    // One flags byte per copy, "--" where that copy has no entry, for example "84 --".
    cells[kFlags] = Flags(row.mirror) + " " + Flags(row.smbr);
    cells[kMirrorSector] = row.mirror ? Hex(row.mirror->secStart) : "-";
    cells[kMirrorSize] = row.mirror ? Hex(row.mirror->size) : "-";
    cells[kSmbrSector] = row.smbr ? Hex(row.smbr->secStart) : "-";
    cells[kSmbrSize] = row.smbr ? Hex(row.smbr->size) : "-";
    cells[kVerdict] = VerdictCell(row);
    return cells;
}

std::string Pad(const std::string& text, size_t width, bool right) {
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

std::string JoinRow(const Cells& cells, const std::array<size_t, kColumns>& widths) {
    // Indexes, sectors and sizes are right-aligned; name, flags and verdict are left-aligned.
    static constexpr std::array<bool, kColumns> kRight = {true, true, false, false, true, true, true, true, false};
    std::string line;
    for (size_t c = 0; c < kColumns; ++c) {
        if (c != 0) line += "  ";
        // The last column is not filled out: no trailing blanks.
        line += c + 1 == kColumns ? cells[c] : Pad(cells[c], widths[c], kRight[c]);
    }
    return line + "\n";
}

std::string DirectoryLine(const char* label, const DirectorySummary& dir) {
    return std::string(label) + "directory at sector 0x" + Hex(dir.sector) + " of " + dir.image + ", 0x" +
           Hex(dir.length) + " bytes\n";
}

using Counts = std::array<size_t, kVerdictCount>;

// A count sits at the verdict's own value; the static_assert below makes sure this matches the
// order of kVerdicts, so counts and kVerdicts can be walked together.
constexpr size_t Slot(Verdict verdict) { return static_cast<size_t>(verdict); }

constexpr bool VerdictsInTheirOrder() {
    for (size_t i = 0; i < kVerdictCount; ++i) {
        if (Slot(kVerdicts[i]) != i) return false;
    }
    return true;
}
static_assert(VerdictsInTheirOrder(), "counts are kept at the verdict's value");

// How many rows have each verdict: those the check compares, and the others.
struct Tally {
    Counts compared{};
    Counts other{};
};

Tally CountVerdicts(const DriveComparison& comparison) {
    Tally tally;
    for (const ComparisonRow& row : comparison.rows) {
        // Chooses the array by ComparedByCheck, then adds one at the verdict's slot.
        ++(ComparedByCheck(row) ? tally.compared : tally.other)[Slot(row.verdict)];
    }
    return tally;
}

size_t Total(const Counts& counts) {
    size_t total = 0;
    for (const size_t count : counts) total += count;
    return total;
}

// "6 entries the check compares: 3 same, 1 data differ", verdicts in their order, none of 0.
std::string SummaryLine(const Counts& counts, const char* one, const char* many) {
    const size_t total = Total(counts);
    // Example: a total of 1 gives "1 other row"; a total of 6 gives "6 entries the check
    // compares".
    std::string line = std::to_string(total) + " " + (total == 1 ? one : many);
    const char* separator = ": ";
    for (const Verdict verdict : kVerdicts) {
        if (counts[Slot(verdict)] == 0) continue;
        line += separator + std::to_string(counts[Slot(verdict)]) + " " + VerdictText(verdict);
        separator = ", ";
    }
    return line + "\n";
}

nlohmann::ordered_json CountsJson(const Counts& counts) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // Unlike SummaryLine, every verdict appears here, even with a count of 0, and ordered_json
    // keeps them in kVerdicts order.
    for (const Verdict verdict : kVerdicts) json[VerdictText(verdict)] = counts[Slot(verdict)];
    return json;
}

// Rows are written by hand into one reused buffer: a JSON value per row made and freed for each
// of many thousand rows costs several times the comparison itself. Their strings are printable
// ASCII by construction (a name's other bytes are dots, the rest fixed text or hex digits), so
// only '"' and '\' need escaping.
void AppendString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void AppendNumber(std::string& out, uint64_t value) {
    char digits[24];
    // 24 characters hold the 20 digits of the largest uint64_t.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void AppendEntry(std::string& out, const std::optional<KrsEntryRecord>& e) {
    if (!e) {
        out += "null";
        return;
    }
    out += "{\"index\":";
    AppendNumber(out, e->index);
    out += ",\"flags\":";
    AppendNumber(out, e->flags);
    out += ",\"secStart\":";
    AppendNumber(out, e->secStart);
    out += ",\"size\":";
    AppendNumber(out, e->size);
    out += '}';
}

void AppendRow(std::string& out, const ComparisonRow& row) {
    static const char kHex[] = "0123456789abcdef";
    out += "{\"name\":";
    AppendString(out, PrintableName(row.name));
    out += ",\"nameHex\":\"";
    // Two lowercase hex digits per name byte, high nibble first: byte 0x4A gives "4a".
    for (const uint8_t byte : row.name) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    out += "\",\"dbk\":";
    out += row.dbk ? "true" : "false";
    out += ",\"compared\":";
    out += ComparedByCheck(row) ? "true" : "false";
    out += ",\"verdict\":";
    AppendString(out, VerdictText(row.verdict));
    out += ",\"mirror\":";
    AppendEntry(out, row.mirror);
    out += ",\"smbr\":";
    AppendEntry(out, row.smbr);
    out += '}';
}

}  // namespace

void WriteComparisonTable(const DriveComparison& comparison, std::ostream& out) {
    out << DirectoryLine("mirror: ", comparison.mirror) << DirectoryLine("SMBR:   ", comparison.smbr);
    out << "Sectors and sizes in hex. A verdict in brackets: not a DBK entry; the check skips it.\n\n";

    // Two passes, widths first, so that no row's cells are kept.
    const Cells heading = {"M", "S", "name", "flags", "sector", "size", "sector", "size", "verdict"};
    std::array<size_t, kColumns> widths{};
    for (size_t c = 0; c < kColumns; ++c) widths[c] = heading[c].size();
    // The name column is at least 11 wide, the longest entry name.
    widths[kName] = 11;
    for (const ComparisonRow& row : comparison.rows) {
        const Cells cells = RowCells(row);
        for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], cells[c].size());
    }
    // Above the heading, which copy each pair of sector and size columns belongs to.
    size_t mirrorAt = 0;
    // Each earlier column takes its width plus the two-blank separator. Example: widths 1, 1, 11
    // and 5 put "mirror" at 3 + 3 + 13 + 7 = 26.
    for (size_t c = 0; c < kMirrorSector; ++c) mirrorAt += widths[c] + 2;
    const size_t smbrAt = mirrorAt + widths[kMirrorSector] + 2 + widths[kMirrorSize] + 2;
    std::string groups = std::string(mirrorAt, ' ') + "mirror";
    // At least one blank, so the two labels never run together when the mirror columns are
    // narrower than "mirror".
    groups += std::string(smbrAt > groups.size() ? smbrAt - groups.size() : 1, ' ') + "SMBR\n";
    out << groups << JoinRow(heading, widths);
    for (const ComparisonRow& row : comparison.rows) out << JoinRow(RowCells(row), widths);

    // The check's own entries are counted apart from the rows it never compares.
    const Tally tally = CountVerdicts(comparison);
    out << "\n"
        << SummaryLine(tally.compared, "entry the check compares", "entries the check compares")
        << SummaryLine(tally.other, "other row", "other rows");
}

nlohmann::ordered_json ComparisonJsonHead(const DriveComparison& comparison, const std::string& drive) {
    auto directory = [](const DirectorySummary& dir) {
        return nlohmann::ordered_json{{"image", dir.image}, {"dirSector", dir.sector}, {"dirLength", dir.length}};
    };
    const Tally tally = CountVerdicts(comparison);
    Counts all{};
    // The overall summary is the sum of both tallies, verdict by verdict.
    for (size_t i = 0; i < kVerdictCount; ++i) all[i] = tally.compared[i] + tally.other[i];
    nlohmann::ordered_json head{{"version", kComparisonJsonVersion},
                                {"drive", drive},
                                {"mirror", directory(comparison.mirror)},
                                {"smbr", directory(comparison.smbr)},
                                {"summary", CountsJson(all)},
                                {"compared", CountsJson(tally.compared)}};
    // What a check without a sync of the folder says, from a run of the check itself.
    if (const auto& check = comparison.check) {
        // Present only when the comparison holds a run of the check.
        head["check"] = {{"ret", check->ret}, {"autoBootMatch", check->autoBootMatch}, {"status", check->status}};
    }
    return head;
}

void WriteComparisonJson(const nlohmann::ordered_json& head, const DriveComparison& comparison, std::ostream& out) {
    std::string text = JsonLineText(head);
    // With indent -1 the dump has no newline, so the last character is always the object's closing
    // brace.
    text.pop_back();  // the closing brace: the rows follow
    // A comma only when head has members: an empty head dumps as "{}" and becomes "{\"rows\":[".
    out << text << (head.empty() ? "" : ",") << "\"rows\":[";
    std::string line;
    for (size_t i = 0; i < comparison.rows.size(); ++i) {
        line.clear();
        // Commas go before each row after the first, so no trailing comma comes before "]".
        if (i != 0) line += ',';
        AppendRow(line, comparison.rows[i]);
        out << line;
    }
    out << "]}\n";
}

void WriteComparisonErrorJson(const std::string& drive, const std::string& reason, std::ostream& out) {
    const nlohmann::ordered_json record = {{"version", kComparisonJsonVersion}, {"drive", drive}, {"error", reason}};
    out << JsonLineText(record) << "\n";
}

std::string JsonLineText(const nlohmann::ordered_json& value) {
    // Indent -1 gives one line; ensure_ascii escapes every character past 0x7E; the replace
    // handler turns invalid UTF-8 into U+FFFD instead of throwing.
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace krsoffline
