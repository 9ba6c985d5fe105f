// krsdrive: image drives for trying CheckKRS out and for looking at a customer's KRS offline.
// Each subcommand is one row of Commands(): its usage, its options and the function that does its
// work from the parsed values. A usage mistake exits 2, a failed job 1; help and version exit 0.
#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/format_text.h"
#include "platform/image_drive/folder_source.h"
#include "platform/printable_text.h"
#include "tools/drive_builder/drive_builder.h"
#include "tools/drive_builder/new_drive_folder.h"
#include "tools/krs_offline/comparison_report.h"
#include "tools/krs_offline/drive_comparison.h"
#include "tools/krs_offline/dump_import.h"
#include "tools/krsdrive/plan_command.h"
#include "tools/krsdrive/show_command.h"

#ifndef KRSDRIVE_VERSION
#error "KRSDRIVE_VERSION comes from the build (the project's version)"
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kHint = "Try 'krsdrive --help'.";

// A mistake on the command line, in a few words that name it.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The first failure to write to standard output; a run that loses its output has failed.
int stdoutError = 0;

void Print(const char* text, size_t length) {
    errno = 0;
    if (std::fwrite(text, 1, length, stdout) != length && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
}

void Print(const std::string& text) { Print(text.data(), text.size()); }

void FlushStdout() {
    errno = 0;
    if (std::fflush(stdout) != 0 && stdoutError == 0) stdoutError = errno != 0 ? errno : EIO;
}

// What subcommands write to std::cout goes the way of Print, so a failed write keeps its reason.
class StdoutBuffer : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize length) override {
        Print(text, static_cast<size_t>(length));
        return length;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char byte = traits_type::to_char_type(c);
            Print(&byte, 1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        FlushStdout();
        return 0;
    }
};

enum class Takes { Nothing, Text, Number };

struct OptionRow {
    const char* name;                // without its dashes
    Takes takes = Takes::Nothing;
    bool required = false;
    uint64_t largest = UINT64_MAX;   // of a number
};

// What one subcommand was given, checked against its options.
struct Parsed {
    std::vector<std::string> operands;
    std::map<std::string, std::string> texts;
    std::map<std::string, uint64_t> numbers;
    std::set<std::string> flags;

    bool Flag(const std::string& name) const { return flags.count(name) != 0; }
    std::optional<std::string> Text(const std::string& name) const {
        const auto found = texts.find(name);
        return found == texts.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<uint64_t> Number(const std::string& name) const {
        const auto found = numbers.find(name);
        return found == numbers.end() ? std::nullopt : std::optional<uint64_t>(found->second);
    }
};

struct CommandRow {
    const char* name;
    const char* synopsis;      // the usage after "krsdrive "
    const char* description;   // lines for --help
    std::vector<OptionRow> options;
    size_t fewestDirs;         // the DIR operands it takes
    size_t mostDirs;
    int (*run)(const Parsed&);
};

// Decimal, or hex after 0x as sectors are printed; nothing else, no sign.
std::optional<uint64_t> ReadNumber(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    if (first == last || *first == '+' || *first == '-') return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// The option word as typed, without a value given with '='.
std::string OptionWord(const char* word) {
    const std::string text = word;
    return text.substr(0, text.find('='));
}

std::string UnknownOption(const CommandRow& command, const std::string& word) {
    if (word.rfind("--", 0) == 0 && word.size() > 2) {
        // getopt takes an unambiguous abbreviation; say so when the one typed is not.
        int matches = 0;
        for (const OptionRow& option : command.options) {
            matches += std::string(option.name).rfind(word.substr(2), 0) == 0 ? 1 : 0;
        }
        if (matches > 1) return "ambiguous option '" + word + "'";
    }
    return "unknown option '" + word + "'";
}

// Parses argv[1..argc) (argv[0] is the subcommand's name). Returns nullopt when help was asked for.
std::optional<Parsed> ParseCommand(const CommandRow& command, int argc, char** argv) {
    const std::string prefix = std::string(command.name) + ": ";
    // Option i comes back from getopt as kFirst + i, well clear of characters and of 1.
    constexpr int kFirst = 0x100;
    std::vector<option> table;
    for (size_t i = 0; i < command.options.size(); ++i) {
        const OptionRow& row = command.options[i];
        table.push_back({row.name, row.takes == Takes::Nothing ? no_argument : required_argument, nullptr,
                         kFirst + static_cast<int>(i)});
    }
    table.push_back({"help", no_argument, nullptr, 'h'});
    table.push_back({nullptr, 0, nullptr, 0});
    auto nameOf = [&](int code) { return std::string("--") + command.options[code - kFirst].name; };
    auto known = [&](int code) { return code >= kFirst && code < kFirst + static_cast<int>(command.options.size()); };

    Parsed parsed;
    opterr = 0;  // the messages are ours
    optind = 0;  // a fresh start, whatever ran before
    // '-': operands come back in their place (as 1) whatever POSIXLY_CORRECT says, so DIR may
    // stand before or after the options; ':': a missing value is told apart from an unknown option.
    int code;
    while ((code = getopt_long(argc, argv, "-:h", table.data(), nullptr)) != -1) {
        if (code == 1) {
            parsed.operands.emplace_back(optarg);
            continue;
        }
        if (code == 'h') return std::nullopt;
        if (code == ':') {
            throw UsageError(prefix + "option '" + (known(optopt) ? nameOf(optopt) : OptionWord(argv[optind - 1])) +
                             "' needs a value");
        }
        if (code == '?') {
            if (known(optopt)) throw UsageError(prefix + "option '" + nameOf(optopt) + "' takes no value");
            if (optopt == 'h') throw UsageError(prefix + "option '--help' takes no value");
            const std::string word = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : OptionWord(argv[optind - 1]);
            throw UsageError(prefix + UnknownOption(command, word));
        }
        const OptionRow& row = command.options[code - kFirst];
        const std::string name = nameOf(code);
        if (parsed.flags.count(row.name) || parsed.texts.count(row.name) || parsed.numbers.count(row.name)) {
            throw UsageError(prefix + "option '" + name + "' given twice");
        }
        if (row.takes == Takes::Nothing) {
            parsed.flags.insert(row.name);
            continue;
        }
        const std::string value = optarg;
        if (value.empty()) throw UsageError(prefix + "option '" + name + "' needs a value");
        if (row.takes == Takes::Text) {
            parsed.texts[row.name] = value;
            continue;
        }
        const std::optional<uint64_t> number = ReadNumber(value);
        if (!number || *number > row.largest) {
            const std::string range = row.largest == UINT64_MAX ? "a number" : "0 to " + std::to_string(row.largest);
            throw UsageError(prefix + "option '" + name + "' takes " + range + ", not '" + value + "'");
        }
        parsed.numbers[row.name] = *number;
    }
    // After "--" everything is an operand.
    for (; optind < argc; ++optind) parsed.operands.emplace_back(argv[optind]);

    for (const OptionRow& row : command.options) {
        if (row.required && !parsed.texts.count(row.name) && !parsed.numbers.count(row.name)) {
            throw UsageError(prefix + "missing --" + row.name);
        }
    }
    if (parsed.operands.size() < command.fewestDirs) throw UsageError(prefix + "missing DIR");
    if (parsed.operands.size() > command.mostDirs) {
        throw UsageError(prefix + "extra argument '" + parsed.operands[command.mostDirs] + "'");
    }
    for (const std::string& dir : parsed.operands) {
        if (dir.empty()) throw UsageError(prefix + "DIR is empty");
    }
    return parsed;
}

// Messages quote file names and file contents: nothing in them may reach the terminal as a control.
int Fail(const std::string& message) {
    std::fprintf(stderr, "krsdrive: %s\n", EscapeControls(message).c_str());
    return 1;
}

// --- The subcommands' work, from parsed values. ---

int RunDemoCommand(const fs::path& folder) {
    // Never write over anything: only a new folder or an empty one of the user's own is accepted.
    krsdrive::WriteNewDrive(folder, krsdrive::DemoDrive());
    Print("demo drive written to " + EscapeControls(folder.string()) +
          " (drive.json, disk.img, smbr.img, datastore.img, reserve.json)\n");
    return 0;
}

int RunImportCommand(const krsoffline::ImportRequest& request) {
    const krsoffline::ImportedDrive drive = krsoffline::ImportDumps(request);
    if (drive.sameDumps) {
        std::fprintf(stderr, "krsdrive: warning: the mirror and SMBR dumps hold the same bytes; were both taken from "
                             "one copy?\n");
    }
    Print("drive written to " + EscapeControls(request.folder.string()) + ": mirror directory at sector 0x" +
          HexText(drive.mirror.dirSector) + " (disk.img), SMBR directory at sector 0x" + HexText(drive.smbr.dirSector) +
          " (smbr.img)" + (drive.dataStore ? ", datastore.img" : "") + "\n");
    return 0;
}


// --- Parsed values to the work. ---

int Demo(const Parsed& args) { return RunDemoCommand(args.operands[0]); }

int Import(const Parsed& args) {
    krsoffline::ImportRequest request;
    request.folder = args.operands[0];
    request.mirrorDump = *args.Text("mirror");
    request.smbrDump = *args.Text("smbr");
    if (const auto ds = args.Text("ds")) request.dataStoreDump = *ds;
    request.mirrorDirSector = args.Number("mirror-dir-sector");
    request.smbrDirSector = args.Number("smbr-dir-sector");
    return RunImportCommand(request);
}

// Without DIR, the drive CheckKRS itself would use.
fs::path FolderOrDefault(const Parsed& args) {
    return args.operands.empty() ? imagedrive::ImageDriveFolder() : fs::path(args.operands[0]);
}

int Show(const Parsed& args) {
    if (args.operands.empty()) return RunShowCommand({FolderOrDefault(args)}, args.Flag("json"));
    return RunShowCommand({args.operands.begin(), args.operands.end()}, args.Flag("json"));
}

int Plan(const Parsed& args) {
    std::optional<int> sync;
    if (const auto direction = args.Number("sync")) sync = static_cast<int>(*direction);
    return RunPlanCommand(FolderOrDefault(args), sync, args.Flag("json"));
}

const std::vector<CommandRow>& Commands() {
    static const std::vector<CommandRow> commands = {
        {"demo", "demo DIR", "write the demo drive to DIR, a new or empty folder", {}, 1, 1, Demo},
        {"import",
         "import DIR --mirror FILE --smbr FILE [--ds FILE]\n"
         "                [--mirror-dir-sector N] [--smbr-dir-sector N]",
         "make a drive in DIR, a new or empty folder, from the files that\n"
         "CheckKRS --dumpKRS wrote: dumpKRS_Mirror.krs, dumpKRS_SMBR.krs and,\n"
         "optionally, dumpKRS_DS.krs; --*-dir-sector N takes that copy's\n"
         "directory at sector N of its dump instead of searching for it",
         {{"mirror", Takes::Text, true},
          {"smbr", Takes::Text, true},
          {"ds", Takes::Text},
          {"mirror-dir-sector", Takes::Number},
          {"smbr-dir-sector", Takes::Number}},
         1, 1, Import},
        {"show", "show [DIR...] [--json]",
         "both KRS directories of each drive side by side, as a table or, with\n"
         "--json, as one JSON document a line",
         {{"json"}}, 0, SIZE_MAX, Show},
        {"plan", "plan [DIR] [--sync=0|1] [--json]",
         "what CheckKRS --sync=N would write on the drive and what the check\n"
         "after it would say, run on a copy in memory; without --sync, both\n"
         "directions and the one to take",
         {{"sync", Takes::Number, false, 1}, {"json"}}, 0, 1, Plan},
    };
    return commands;
}

std::string Help() {
    std::string text;
    const char* lead = "usage: ";
    for (const CommandRow& command : Commands()) {
        text += std::string(lead) + "krsdrive " + command.synopsis + "\n";
        lead = "       ";
    }
    text += std::string(lead) + "krsdrive help | --help | -h\n";
    text += std::string(lead) + "krsdrive --version\n\n";
    text += "Image drives for trying CheckKRS out and for looking at a customer's KRS offline.\n\n";
    for (const CommandRow& command : Commands()) {
        std::string line = std::string("  ") + command.name;
        for (const char* at = command.description; *at != '\0';) {
            const char* end = std::strchr(at, '\n');
            const size_t length = end ? static_cast<size_t>(end - at) : std::strlen(at);
            line.resize(12, ' ');
            text += line + std::string(at, length) + "\n";
            line.clear();
            at += length + (end ? 1 : 0);
        }
    }
    text +=
        "\n"
        "Without DIR, show and plan use the folder that KR_DRIVE names, or ./drive when\n"
        "it is unset or empty, as CheckKRS does. An option's value may follow it as the\n"
        "next argument or after '=': --mirror FILE or --mirror=FILE.\n"
        "Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error.\n";
    return text;
}

int Dispatch(int argc, char** argv) {
    if (argc < 2) throw UsageError("missing command");
    const std::string word = argv[1];
    if (word == "--help" || word == "-h" || word == "help" || word == "--version") {
        if (argc > 2) throw UsageError(word + ": extra argument '" + argv[2] + "'");
        Print(word == "--version" ? std::string("krsdrive ") + KRSDRIVE_VERSION + "\n" : Help());
        return 0;
    }
    if (!word.empty() && word[0] == '-') throw UsageError("unknown option '" + OptionWord(word.c_str()) + "'");
    for (const CommandRow& command : Commands()) {
        if (word != command.name) continue;
        const std::optional<Parsed> parsed = ParseCommand(command, argc - 1, argv + 1);
        if (!parsed) {
            Print(Help());
            return 0;
        }
        try {
            return command.run(*parsed);
        } catch (const krsdrive::StoppedBySignal& e) {
            // The temporary folder is gone; end by the signal, as the caller expects of a stopped run.
            Fail(e.what());
            std::signal(e.Signal(), SIG_DFL);
            std::raise(e.Signal());
            return 128 + e.Signal();
        } catch (const krsoffline::ImportRefused& e) {
            return Fail(std::string("import refused: ") + e.what());
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
    }
    throw UsageError("unknown command '" + word + "'");
}


int Run(int argc, char** argv) {
    int status;
    try {
        status = Dispatch(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "krsdrive: %s\n%s\n", EscapeControls(e.what()).c_str(), kHint);
        return 2;
    }
    FlushStdout();
    if (stdoutError == 0 && std::ferror(stdout)) stdoutError = EIO;
    if (stdoutError != 0) {
        std::fprintf(stderr, "krsdrive: cannot write to standard output: %s\n", std::strerror(stdoutError));
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away shows as EPIPE on the write, reported like any other failed write.
    std::signal(SIGPIPE, SIG_IGN);
    StdoutBuffer stdoutBuffer;
    std::streambuf* const streamBuffer = std::cout.rdbuf(&stdoutBuffer);
    const int status = Run(argc, argv);
    std::cout.rdbuf(streamBuffer);
    return status;
}
