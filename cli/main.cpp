// CheckKRS: checks and syncs the two KRS copies, dumps them, or reads/writes one reserve-area
// attribute. One run: open the log, read the options, run one mode, report how it ended.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "attr/attribute_tool.h"
#include "check/check_and_sync.h"
#include "cli/banner.h"
#include "cli/exit_report.h"
#include "cli/option_table.h"
#include "cli/verbosity.h"
#include "dump/dump_files.h"
#include "krs/status_codes.h"
#include "platform/command_line.h"
#include "platform/log_service.h"
#include "platform/printable_text.h"

namespace {

constexpr const char* kLogFile = "CheckKRS.log";
// An exception other than a failed allocation ended the run (none is expected); the exit report
// still comes, with this status.
constexpr uint32_t kStatusInternalError = 0x7009;

void OpenLog(int level) { TsLogInit(kLogFile, static_cast<uint8_t>(level), 1, 0, nullptr); }

// Returns consoleVerbose: whether the check shows each mismatch in hex.
bool ApplyVerbosity(int verboseCount) {
    const Verbosity verbosity = VerbosityFor(verboseCount);
    if (verbosity.reopenLog) {
        TsLogTerm();
        OpenLog(verbosity.logLevel);
    }
    return verbosity.consoleVerbose;
}

// The first mode that applies runs: the attribute tool, the dump, else the check.
uint32_t RunChosenMode(const OptionTable& options, bool consoleVerbose) {
    if (options.modifyAttr->count > 0) {
        const bool valueGiven = options.modifyValue->count > 0;
        return RunAttributeTool(options.modifyAttr->ival[0], valueGiven, valueGiven ? options.modifyValue->ival[0] : 0);
    }
    if (options.dumpKRS->count > 0) {
        const uint32_t status = RunDump();
        if (status == 0) std::printf("Please collect dump file with extension of .krs!\n");
        return status;
    }
    return RunCheckAndSync(options.sync->count > 0, options.sync->ival[0], consoleVerbose);
}

// The run up to its exit report; returns the status word.
uint32_t Run(int argc, char** argv) {
    const char* programName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    uint32_t status = 0;

    // The program name and the command line are the caller's text: quoted with their control
    // characters escaped, so they cannot make log lines of their own.
    const std::string loggedName = EscapeControls(programName);
    OpenLog(kStartLogLevel);
    TsLogAudit(4, "%s", kBanner);
    TsLogAudit(4, "%s Build Date: %s  Time: %s", loggedName.c_str(), kBuildDate, kBuildTime);
    TsLogAudit(4, "cmdLine: %s ", EscapeControls(GetCommandLineA()).c_str());
    TsLogAudit(4, "%s started!", loggedName.c_str());

    OptionTable options;
    if (!options.Complete()) {
        std::printf("%s: insufficient memory\n", programName);
        status = kStatusNoMemory;
    } else if (const int errors = options.Parse(argc, argv); errors != 0) {
        std::printf("%s", kBanner);
        options.PrintErrors(stdout, programName);
        std::printf("\n");
        options.PrintUsage(stdout, programName);
        status = static_cast<uint32_t>(errors);
    } else {
        // Set once, before any mode runs.
        const bool consoleVerbose = ApplyVerbosity(options.verbose->count);
        if (options.help->count > 0) {
            std::printf("%s", kBanner);
            options.PrintUsage(stdout, programName);
        } else {
            status = RunChosenMode(options, consoleVerbose);
        }
    }

    options.Free();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit or a standard output nobody reads must not end the run half way, between
    // the writes of a sync or before the exit report: the writes concerned fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    uint32_t status = 0;
    try {
        status = Run(argc, argv);
    } catch (const std::bad_alloc&) {
        status = kStatusNoMemory;
    } catch (...) {
        status = kStatusInternalError;
    }

    std::printf("%s\n", ExitReportLine(status).data());
    return 0;
}
