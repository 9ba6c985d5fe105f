#include "cli/option_table.h"

#include <getopt.h>

#include <cstdint>
#include <optional>

#include "cli/decimal_reader.h"

namespace {

// Codes of argtable2's integer entry, whose own error lines word them ("excess option ...",
// "invalid argument ... to option ...").
constexpr int kIntExcess = 2;
constexpr int kIntBadValue = 3;

// The collector's codes for a flag given a value and for an unknown short option letter: beyond
// every code argtable2 registers and every letter, so neither can be mistaken for another.
constexpr int kCodeFlagGivenValue = 0x100;
constexpr int kCodeUnknownLetter = 0x101;

// The collector's own error printer, to which every other code goes.
arg_errorfn* libraryCollectorErrorfn = nullptr;

// Replaces the integer entries' reader, which also takes hex, octal and binary prefixes, KB/MB/GB
// suffixes and trailing blanks, and refuses numbers beyond 32 bits.
int ScanDecimal(void* parent, const char* argval) {
    auto* entry = static_cast<arg_int*>(parent);
    // The integer entries have long forms only, and argtable2 reports an empty long-form value as a
    // missing argument before it gets here: one line is enough, even when the option was already
    // given (so an empty value is tested before the count).
    if (argval == nullptr || *argval == '\0') return 0;
    if (entry->count == entry->hdr.maxcount) return kIntExcess;
    const std::optional<int32_t> value = ReadDecimal(argval);
    if (!value) return kIntBadValue;
    entry->ival[entry->count++] = *value;
    return 0;
}

void PrintCollectorError(void* parent, FILE* fp, int error, const char* argval, const char* progname) {
    if (error == kCodeFlagGivenValue) {
        std::fprintf(fp, "%s: option \"%s\" takes no value\n", progname ? progname : "", argval ? argval : "");
        return;
    }
    if (error == kCodeUnknownLetter) {
        std::fprintf(fp, "%s: invalid option \"%s\"\n", progname ? progname : "", argval ? argval : "");
        return;
    }
    libraryCollectorErrorfn(parent, fp, error, argval, progname);
}

std::string UpToEquals(const char* word) {
    std::string text(word);
    return text.substr(0, text.find('='));
}

// One collector error that argtable2's scan registers, as seen by the same scan run again.
struct CollectorEvent {
    enum Kind { kOther, kEmptyValue, kFlagGivenValue, kUnknownLetter } kind = kOther;
    int code = 0;        // the code argtable2 registers for it
    std::string option;  // the option as typed, up to '='
};

// vals given to the long options of the repeated scan: above every character code, so a flag
// given a value (reported by getopt_long as '?' with optopt = val) is told apart from an unknown
// short option letter (optopt = the letter).
constexpr int kValBase = 0x100;

// argtable2 registers getopt_long's optopt as a collector code. For a long flag given a value that
// is the flag's table index (argtable2's long-option val), for an unknown short option its letter;
// either may equal one of the collector's own codes (index 2 reads "insufficent memory", index 5
// or letter 5 a missing argument with no name), and no record of the word is kept. The scan is
// repeated here on a copy of argv, with the same short and long options, to learn in order which
// collector errors these are and what the user typed. An empty value ("--sync=", or "--sync" and
// an empty word) is named after its option the same way.
std::vector<CollectorEvent> RepeatScan(int argc, char** argv, arg_hdr** table) {
    std::string shortOptions = ":";
    std::vector<std::string> longNames;
    std::vector<int> longEntries;
    int entryCount = 0;
    for (; !(table[entryCount]->flag & ARG_TERMINATOR); ++entryCount) {
        const arg_hdr* hdr = table[entryCount];
        for (const char* s = hdr->shortopts; s && *s; ++s) {
            shortOptions += *s;
            if (hdr->flag & ARG_HASVALUE) shortOptions += ':';
            if (hdr->flag & ARG_HASOPTVALUE) shortOptions += ':';
        }
        std::string longopts = hdr->longopts ? hdr->longopts : "";
        for (size_t start = 0; start < longopts.size();) {
            size_t comma = longopts.find(',', start);
            if (comma == std::string::npos) comma = longopts.size();
            longNames.push_back(longopts.substr(start, comma - start));
            longEntries.push_back(entryCount);
            start = comma + 1;
        }
    }

    int matched = 0;
    std::vector<option> longOptions;
    for (size_t i = 0; i < longNames.size(); ++i) {
        const int flag = table[longEntries[i]]->flag;
        const int hasArg = (flag & ARG_HASOPTVALUE) ? optional_argument
                           : (flag & ARG_HASVALUE)  ? required_argument
                                                    : no_argument;
        longOptions.push_back({longNames[i].c_str(), hasArg, &matched, kValBase + longEntries[i]});
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    std::vector<CollectorEvent> events;
    optind = 0;  // a fresh scan
    opterr = 0;  // getopt_long itself prints nothing
    int code;
    while ((code = getopt_long(argc, args.data(), shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        if (code == 0) {
            const int entry = matched - kValBase;
            if (optarg != nullptr && *optarg == '\0' && (table[entry]->flag & ARG_HASVALUE)) {
                // "--sync=" or "--sync" followed by an empty word.
                const char* word = optarg == args[optind - 1] ? args[optind - 2] : args[optind - 1];
                events.push_back({CollectorEvent::kEmptyValue, ARG_EMISSARG, UpToEquals(word)});
            }
        } else if (code == '?' && optopt >= kValBase) {
            events.push_back({CollectorEvent::kFlagGivenValue, optopt - kValBase, UpToEquals(args[optind - 1])});
        } else if (code == '?' && optopt != 0) {
            events.push_back({CollectorEvent::kUnknownLetter, optopt, std::string{'-', static_cast<char>(optopt)}});
        } else if (code == '?' || code == ':') {
            events.push_back({});
        }
        // Any other code is a short option the table knows: it gives the collector no error.
    }
    optind = 0;
    return events;
}

}  // namespace

OptionTable::OptionTable() {
    help = arg_lit0("hH", nullptr, "Display help");
    sync = arg_int0(nullptr, "sync", "<integer>", "Way of sync - 0(default):Mirror=>SMBR  1:SMBR=>Mirror");
    dumpKRS = arg_lit0(nullptr, "dumpKRS", "Dump copy of KRS in mirror, SMBR & DS");
    modifyAttr = arg_int0(nullptr, "modifyAttr", "<integer>", "Modify attribute: <AttrType>");
    modifyValue = arg_int0(nullptr, "modifyValue", "<integer>", "Modify attribute: <AttrValue>");
    verbose = arg_litn("vV", "verbose", 0, 6, "verbose mode");
    end = arg_end(20);

    void* entries[kEntryCount] = {help, sync, dumpKRS, modifyAttr, modifyValue, verbose, end};
    for (int i = 0; i < kEntryCount; ++i) table_[i] = entries[i];

    for (arg_int* entry : {sync, modifyAttr, modifyValue})
        if (entry != nullptr) entry->hdr.scanfn = ScanDecimal;
    if (end != nullptr) {
        libraryCollectorErrorfn = end->hdr.errorfn;
        end->hdr.errorfn = PrintCollectorError;
    }
}

OptionTable::~OptionTable() { Free(); }

bool OptionTable::Complete() { return arg_nullcheck(table_) == 0; }

int OptionTable::Parse(int argc, char** argv) {
    sync->ival[0] = 0;
    const int errors = arg_parse(argc, argv, table_);
    if (errors != 0) MendErrors(argc, argv);
    return errors;
}

// Pairs the collector's errors of its own making, in order, with the repeated scan's events, and
// rewords those that argtable2 misreads, with the option the user typed.
void OptionTable::MendErrors(int argc, char** argv) {
    const std::vector<CollectorEvent> events = RepeatScan(argc, argv, reinterpret_cast<arg_hdr**>(table_));
    errorTexts_.clear();
    errorTexts_.reserve(events.size());  // the collector keeps pointers into these texts
    size_t next = 0;
    for (int i = 0; i < end->count && next < events.size(); ++i) {
        if (end->parent[i] != end) continue;  // an entry's own error, which it words itself
        const CollectorEvent& event = events[next++];
        if (event.kind == CollectorEvent::kOther || end->error[i] != event.code) continue;
        // Past 20 errors the last slot reads "too many errors to display"; it stays so.
        if (i == end->hdr.maxcount - 1 && end->error[i] == ARG_ELIMIT) continue;
        if (event.kind == CollectorEvent::kFlagGivenValue) end->error[i] = kCodeFlagGivenValue;
        if (event.kind == CollectorEvent::kUnknownLetter) end->error[i] = kCodeUnknownLetter;
        end->argval[i] = errorTexts_.emplace_back(event.option).c_str();
    }
}

void OptionTable::PrintErrors(std::FILE* out, const char* programName) const {
    arg_print_errors(out, end, programName);
}

void OptionTable::PrintUsage(std::FILE* out, const char* programName) {
    std::fprintf(out, "Usage: %s", programName);
    arg_print_syntax(out, table_, "\n");
    arg_print_glossary(out, table_, "  %-25s %s\n");
}

void OptionTable::Free() {
    arg_freetable(table_, kEntryCount);
    help = nullptr;
    sync = nullptr;
    dumpKRS = nullptr;
    modifyAttr = nullptr;
    modifyValue = nullptr;
    verbose = nullptr;
    end = nullptr;
}
