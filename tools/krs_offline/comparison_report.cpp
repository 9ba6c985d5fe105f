#include "tools/krs_offline/comparison_report.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace

std::string ComparisonTable(const DriveComparison& comparison) {
    std::string text = DirectoryLine("mirror: ", comparison.mirror) + DirectoryLine("SMBR:   ", comparison.smbr);
    text += "Sectors and sizes in hex. A verdict in brackets: not a DBK entry; the check skips it.\n\n";

    const Cells heading = {"M", "S", "name", "flags", "sector", "size", "sector", "size", "verdict"};
    std::vector<Cells> rows;
    std::array<size_t, kColumns> widths{};
    for (size_t c = 0; c < kColumns; ++c) widths[c] = heading[c].size();
    widths[kName] = 11;
    for (const ComparisonRow& row : comparison.rows) {
        rows.push_back(RowCells(row));
        for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], rows.back()[c].size());
    }
    // Above the heading, which copy each pair of sector and size columns belongs to.
    size_t mirrorAt = 0;
    for (size_t c = 0; c < kMirrorSector; ++c) mirrorAt += widths[c] + 2;
    const size_t smbrAt = mirrorAt + widths[kMirrorSector] + 2 + widths[kMirrorSize] + 2;
    std::string groups = std::string(mirrorAt, ' ') + "mirror";
    groups += std::string(smbrAt > groups.size() ? smbrAt - groups.size() : 1, ' ') + "SMBR\n";
    text += groups;
    text += JoinRow(heading, widths);
    for (const Cells& cells : rows) text += JoinRow(cells, widths);

    // Summary: how many rows had each verdict, in the verdicts' order.
    std::map<Verdict, size_t> counts;
    for (const ComparisonRow& row : comparison.rows) ++counts[row.verdict];
    std::string summary = std::to_string(comparison.rows.size()) + (comparison.rows.size() == 1 ? " row" : " rows");
    const char* separator = ": ";
    for (const auto& [verdict, count] : counts) {
        summary += separator + std::to_string(count) + " " + VerdictText(verdict);
        separator = ", ";
    }
    text += "\n" + summary + "\n";
    return text;
}

std::string ComparisonJson(const DriveComparison& comparison) {
    auto directory = [](const DirectorySummary& dir) {
        return nlohmann::json{{"image", dir.image}, {"dirSector", dir.sector}, {"dirLength", dir.length}};
    };
    auto entry = [](const std::optional<KrsEntryRecord>& e) -> nlohmann::json {
        if (!e) return nullptr;
        return {{"index", e->index}, {"flags", e->flags}, {"secStart", e->secStart}, {"size", e->size}};
    };
    nlohmann::json rows = nlohmann::json::array();
    std::map<std::string, size_t> counts;
    for (const ComparisonRow& row : comparison.rows) {
        rows.push_back({{"name", PrintableName(row.name)},
                        {"nameHex", HexBytes(row.name.data(), row.name.size())},
                        {"dbk", row.dbk},
                        {"verdict", VerdictText(row.verdict)},
                        {"mirror", entry(row.mirror)},
                        {"smbr", entry(row.smbr)}});
        ++counts[VerdictText(row.verdict)];
    }
    nlohmann::json document{{"mirror", directory(comparison.mirror)},
                            {"smbr", directory(comparison.smbr)},
                            {"rows", rows},
                            {"summary", counts}};
    if (const auto& check = comparison.check) {
        document["check"] = {{"ret", check->ret}, {"autoBootMatch", check->autoBootMatch}, {"status", check->status}};
    }
    return document.dump(2) + "\n";
}

}  // namespace krsoffline
