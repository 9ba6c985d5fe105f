// End-to-end test fixture: a fresh temporary folder in which the real CheckKRS binary runs
// against an image drive at ./drive, with its log, trace and dump files left there to inspect.
#pragma once

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/drive_builder/drive_builder.h"

namespace e2e {

struct RunResult {
    std::string out;   // standard output
    std::string err;   // standard error (the tool never writes there)
    int exitCode = -1;
    std::vector<std::string> OutLines() const;
};

struct LogLine {
    int level;
    std::string message;
};

// How a run is started, beyond its arguments.
struct RunOptions {
    std::map<std::string, std::string> env;   // as for Run
    std::optional<uint64_t> fileSizeLimit;     // RLIMIT_FSIZE of the run, in bytes
    bool stdoutUnread = false;                 // standard output is a pipe nobody reads (out stays empty)
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path DrivePath() const { return dir_ / "drive"; }

    // Writes layout to ./drive.
    void WriteDrive(const krsdrive::DriveSpec& layout) const;
    // Runs CheckKRS with args in Dir(); env adds or replaces variables (KR_DRIVE is unset unless
    // given, so ./drive is used).
    RunResult Run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) const;
    // Runs CheckKRS with args and options. The run starts with SIGPIPE and SIGXFSZ at their
    // defaults, whatever this process does with them.
    RunResult RunWith(const std::vector<std::string>& args, const RunOptions& options) const;
    // Runs any program the same way.
    RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) const;
    RunResult RunProgramWith(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options) const;

    // CheckKRS.log split into its lines' levels and messages (time stamps dropped).
    std::vector<LogLine> Log() const;
    // Messages only, for lines at exactly this level (or all levels when level < 0).
    std::vector<std::string> LogMessages(int level = -1) const;
    // drive/calls.log lines.
    std::vector<std::string> Trace() const;
    std::vector<uint8_t> ReadFile(const std::filesystem::path& relative) const;

private:
    std::filesystem::path dir_;
};

// For tests that run the tool's code in-process, in a sandbox: while it lives, the process works
// in folder; then back where it was.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::filesystem::path& folder);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path previous_;
};

std::vector<std::string> SplitLines(const std::string& text);

}  // namespace e2e
