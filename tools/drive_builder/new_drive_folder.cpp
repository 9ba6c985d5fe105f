/*
 * Writes a new drive into a temporary folder beside its target and renames it into place, and
 * clears such folders left by runs that are gone. The temporary name ".NAME.KIND-PID-XXXXXX"
 * carries the maker's process id, and the maker holds a flock on the folder while it lives.
 * RemoveStaleDriveFolders reads both back: a folder counts as left behind only when its lock is
 * free and its maker is gone or it is older than ten seconds. StopSignals turns the three stop
 * signals into a flag that ThrowIfStopped polls, and puts the earlier handlers back when it ends.
 */
#include "tools/drive_builder/new_drive_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace krsdrive {

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void RecordStop(int signal) {
    // Only the first stop signal is kept, so a second one cannot change which signal is reported
    // or raised.
    if (gStopSignal == 0) gStopSignal = signal;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The run that made a temporary folder, from its name (".NAME.KIND-PID-XXXXXX"); 0 when the name
// is not one of ours.
pid_t MakerOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (name.empty() || name[0] != '.' || dot == 0 || dot == std::string::npos) return 0;
    std::string rest = name.substr(dot + 1);
    for (const char* kind : {"import-", "demo-"}) {
        if (rest.rfind(kind, 0) == 0) {
            rest = rest.substr(std::strlen(kind));
            const size_t dash = rest.find('-');
            if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 6) return 0;
            long long pid = 0;
            for (size_t i = 0; i < dash; ++i) {
                // A run of digits is refused once it passes 10^9, before one more digit could
                // overflow. Example: "4321-a1B2c3" after "import-" gives dash 4 and 11 - 4 - 1 = 6
                // trailing characters, so the result is 4321.
                if (!std::isdigit(static_cast<unsigned char>(rest[i])) || pid > 1000000000) return 0;
                pid = pid * 10 + (rest[i] - '0');
            }
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}

// A folder whose lock is free was left by a run that is gone, unless it was made a moment ago by
// a run that has not taken its lock yet.
bool LeftBehind(int fd, pid_t maker, const struct stat& info) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Signal 0 only tests whether the process exists. ESRCH means it does not; EPERM means it
    // lives under another user and so is not gone.
    const bool makerGone = ::kill(maker, 0) != 0 && errno == ESRCH;
    // The ten seconds cover the gap between mkdtemp and flock in the constructor, when a live
    // run's folder has no lock yet.
    return makerGone || std::time(nullptr) - info.st_ctime > 10;
}

}  // namespace

fs::path WithoutTrailingSlash(const fs::path& folder) {
    return folder.has_filename() ? folder : folder.parent_path();
}

std::string NewDriveTargetProblem(const fs::path& folder) {
    struct stat info {};
    // Any other lstat failure falls through with a zeroed info, so S_ISDIR is false and the folder
    // is reported as not an empty folder.
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return "";
    std::error_code ec;
    if (!S_ISDIR(info.st_mode) || !fs::is_empty(folder, ec) || ec) {
        return folder.string() + " exists and is not an empty folder; nothing written";
    }
    if (info.st_uid != ::geteuid()) return folder.string() + " is another user's folder; nothing written";
    return "";
}

StoppedBySignal::StoppedBySignal(int signal)
    : std::runtime_error(std::string("stopped by ") + ::strsignal(signal) + "; nothing written"), signal_(signal) {}

StopSignals::StopSignals() {
    // Cleared, so a signal recorded under an earlier instance does not stop this run.
    gStopSignal = 0;
    struct sigaction record {};
    record.sa_handler = RecordStop;
    sigemptyset(&record.sa_mask);
    for (size_t i = 0; i < 3; ++i) {
        ::sigaction(kStopSignals[i], nullptr, &saved_[i]);
        // A signal the run was started to ignore (a background job's SIGINT) stays ignored.
        if (saved_[i].sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &record, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &saved_[3]);
}

StopSignals::~StopSignals() {
    for (size_t i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &saved_[i], nullptr);
    ::sigaction(SIGXFSZ, &saved_[3], nullptr);
    // Raised only after the earlier handlers are back, so that disposition acts on it. A signal
    // already thrown as StoppedBySignal is left to the caller.
    if (gStopSignal != 0 && !reported_) std::raise(gStopSignal);
}

void StopSignals::ThrowIfStopped() {
    if (gStopSignal == 0) return;
    reported_ = true;
    throw StoppedBySignal(gStopSignal);
}

void RemoveStaleDriveFolders(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t maker = MakerOf(it->path().filename().string());
        if (maker <= 0) continue;
        // O_NOFOLLOW keeps a link with a matching name from being opened, and fstat on the
        // descriptor checks the object actually opened.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && LeftBehind(fd, maker, info)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
        ::close(fd);
    }
}

NewDriveFolder::NewDriveFolder(const fs::path& target, const std::string& kind) : target_(target) {
    fs::path parent = target.parent_path();
    // A bare name such as "new" has an empty parent, which means the current folder.
    if (parent.empty()) parent = ".";
    RemoveStaleDriveFolders(parent);
    // Built by appending: GCC 12 at -O3 warns falsely about "." + std::string.
    std::string name = ".";
    name += target.filename().string();
    name += "." + kind + "-" + std::to_string(::getpid()) + "-XXXXXX";
    std::string templ = (parent / name).string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder next to " + target.string() + ": " +
                                 std::strerror(errno));
    }
    path_ = templ;
    // Held while this object lives, so a later run can tell this folder from one left behind.
    lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The descriptor, and with it the lock, stays open until the destructor.
    if (lock_ >= 0) ::flock(lock_, LOCK_EX | LOCK_NB);
}

NewDriveFolder::~NewDriveFolder() {
    // path_ is empty once MoveIntoPlace has succeeded, so the finished drive is not removed.
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    if (lock_ >= 0) ::close(lock_);
}

void NewDriveFolder::MoveIntoPlace() {
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        throw std::runtime_error("cannot move the new drive into place: " + target_.string() + ": " +
                                 std::strerror(errno));
    }
    path_.clear();
}

}  // namespace krsdrive
