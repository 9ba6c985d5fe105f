/*
 * Runs a program as a child process inside a new temporary folder and reads back what it leaves
 * there. The folder lives as long as the Sandbox, and RunProgramWith spawns the child in it with
 * its own environment, piped output and signal defaults, drains both pipes, then reaps it. Log,
 * LogMessages and Trace read the tool's log and the drive's call trace back as lines.
 */
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

// getline drops each newline; a last line without one is kept, and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> RunResult::OutLines() const { return SplitLines(out); }

Sandbox::Sandbox() {
    std::string templ = (fs::temp_directory_path() / "checkkrs-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside templ itself, so the string must be writable.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
}

Sandbox::~Sandbox() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// previous_ is taken in the initializer list, before the change, so the destructor can go back
// there.
WorkingFolder::WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }

WorkingFolder::~WorkingFolder() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

void Sandbox::WriteDrive(const krsdrive::DriveSpec& layout) const { krsdrive::WriteDrive(DrivePath(), layout); }

RunResult Sandbox::Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
    return RunProgram(CHECKKRS_BIN, args, env);
}

RunResult Sandbox::RunWith(const std::vector<std::string>& args, const RunOptions& options) const {
    return RunProgramWith(CHECKKRS_BIN, args, options);
}

RunResult Sandbox::RunProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) const {
    return RunProgramWith(program, args, RunOptions{env, std::nullopt, false});
}

RunResult Sandbox::RunProgramWith(const std::string& program, const std::vector<std::string>& args,
                                  const RunOptions& options) const {
    const std::map<std::string, std::string>& env = options.env;
    std::vector<std::string> envStrings;
    // Drops KR_DRIVE and every variable that env sets, so each name appears once, with env's
    // values appended after.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (key == "KR_DRIVE" || env.count(key)) continue;
        envStrings.push_back(entry);
    }
    for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);

    // Both arrays end with nullptr, and the strings they point into outlive the spawn call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 copies onto descriptors 1 and 2 do
    // not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    if (options.stdoutUnread) {
        close(outPipe[0]);  // before the start: every write to standard output fails
        outPipe[0] = -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the sigdefault set is ignored, and an ignored SIGPIPE or SIGXFSZ would
    // pass into the child.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // The child inherits the limit; this process holds it only while starting the child and
    // writes nothing meanwhile.
    rlimit savedLimit{};
    getrlimit(RLIMIT_FSIZE, &savedLimit);
    if (options.fileSizeLimit) {
        rlimit lowered = savedLimit;
        lowered.rlim_cur = static_cast<rlim_t>(*options.fileSizeLimit);
        if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (options.fileSizeLimit) setrlimit(RLIMIT_FSIZE, &savedLimit);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must close, or the reads below would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        if (outPipe[0] >= 0) close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
    }

    RunResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // When standard output was closed early, fds[0] holds -1, which poll skips, so only the error
    // pipe is counted.
    int open = outPipe[0] >= 0 ? 2 : 1;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            // A hang-up with no data also wakes poll; read then returns 0 and that pipe is closed
            // and counted out, and a read error is treated the same.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal death is reported as 128 plus the signal number, so a child killed by SIGPIPE (13)
    // gives 141.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<LogLine> Sandbox::Log() const {
    std::vector<LogLine> lines;
    std::ifstream in(dir_ / "CheckKRS.log");
    std::string line;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS.mmm [L] message"
        size_t open = line.find(" [");
        size_t close = line.find("] ", open);
        // A line without the bracketed level is kept whole at level -1.
        if (open == std::string::npos || close == std::string::npos) {
            lines.push_back({-1, line});
            continue;
        }
        // atoi reads the digits after " [", so "[5]" gives 5 and a non-number gives 0.
        lines.push_back({std::atoi(line.c_str() + open + 2), line.substr(close + 2)});
    }
    return lines;
}

std::vector<std::string> Sandbox::LogMessages(int level) const {
    std::vector<std::string> messages;
    for (const auto& l : Log())
        if (level < 0 || l.level == level) messages.push_back(l.message);
    return messages;
}

std::vector<std::string> Sandbox::Trace() const {
    // A missing calls.log gives an empty stream and so no lines.
    std::ifstream in(DrivePath() / "calls.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return SplitLines(ss.str());
}

std::vector<uint8_t> Sandbox::ReadFile(const fs::path& relative) const { return krsdrive::ReadFileBytes(dir_ / relative); }

}  // namespace e2e
