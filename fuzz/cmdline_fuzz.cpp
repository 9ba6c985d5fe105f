// The command line, from the argument vector to the choice of mode: the option table's parse, its
// error and usage printing, the verbosity it asks for and the joined command line that the log
// records. No drive service is reached. The input is the argument words separated by NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_table.h"
#include "cli/verbosity.h"
#include "platform/command_line.h"

namespace {

constexpr const char* kProgram = "CheckKRS";
// Beyond these the parse does nothing new: the collector keeps 20 errors, the words are copied.
constexpr size_t kMaxWords = 64;
constexpr size_t kMaxWordLength = 4096;

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "cmdline_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

std::vector<std::string> Words(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && words.size() < kMaxWords) {
        const size_t nul = rest.find('\0');
        words.emplace_back(rest.substr(0, std::min(nul, kMaxWordLength)));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    return words;
}

// Everything a FILE* received, as lines.
class Capture {
public:
    Capture() : file_(open_memstream(&text_, &size_)) {
        if (file_ == nullptr) Fail("open_memstream failed");
    }
    ~Capture() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(text_);
    }
    std::FILE* File() { return file_; }
    std::vector<std::string> Lines() {
        std::fflush(file_);
        std::vector<std::string> lines;
        std::string_view rest(text_, size_);
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            if (nl == std::string_view::npos) Fail("unterminated line", std::string(rest));
            lines.emplace_back(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
        return lines;
    }

private:
    char* text_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = Words(data, size);
    words.insert(words.begin(), kProgram);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    // What the log's "cmdLine:" line records: one text, never cut short by a word.
    const std::string joined = JoinCommandLine(words);
    if (joined.size() < words.size() - 1) Fail("joined command line too short", joined);

    OptionTable options;
    if (!options.Complete()) return 0;  // only when memory runs out
    const int errors = options.Parse(argc, argv.data());
    // The parse never touches the words it was given.
    for (size_t i = 0; i < words.size(); ++i)
        if (argv[i] != words[i].data()) Fail("argv changed");

    Capture usage;
    options.PrintUsage(usage.File(), kProgram);
    // The usage block is the same whatever was parsed: "Usage: " and the syntax, then the six
    // glossary lines.
    static const std::vector<std::string> firstUsage = usage.Lines();
    if (firstUsage.size() != 7 || usage.Lines() != firstUsage) Fail("usage block changed");

    if (errors != 0) {
        // The exit report's status is the error count, which the collector keeps within 1..20.
        if (errors < 1 || errors > 20) Fail("error count out of range", std::to_string(errors));
        Capture printed;
        options.PrintErrors(printed.File(), kProgram);
        const std::vector<std::string> lines = printed.Lines();
        if (lines.empty() || lines[0].rfind(std::string(kProgram) + ": ", 0) != 0) Fail("errors not printed");
        // An error line quotes the word as typed, so a word with a line break in it spans lines;
        // otherwise each error is one line that names the program.
        bool breakInWord = false;
        for (const std::string& word : words) breakInWord = breakInWord || word.find('\n') != std::string::npos;
        if (breakInWord) return 0;
        if (lines.size() > static_cast<size_t>(errors))
            Fail("error lines do not match the count", std::to_string(lines.size()) + " lines, " + std::to_string(errors));
        for (const std::string& line : lines)
            if (line.rfind(std::string(kProgram) + ": ", 0) != 0) Fail("error line without the program name", line);
        return 0;
    }

    // A clean parse: the values the chosen mode is run with.
    if (options.verbose->count < 0 || options.verbose->count > 6) Fail("verbose count out of range");
    const Verbosity verbosity = VerbosityFor(options.verbose->count);
    if (verbosity.logLevel < kStartLogLevel || verbosity.logLevel > 9) Fail("log level out of range");
    if (verbosity.reopenLog != (options.verbose->count >= 2)) Fail("log reopened at the wrong count");
    for (const arg_int* entry : {options.sync, options.modifyAttr, options.modifyValue})
        if (entry->count < 0 || entry->count > 1) Fail("an integer option counted more than once");
    if (options.sync->count == 0 && options.sync->ival[0] != 0) Fail("sync value without --sync");
    for (const arg_lit* flag : {options.help, options.dumpKRS})
        if (flag->count < 0 || flag->count > 1) Fail("a flag counted more than once");
    return 0;
}
