#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/transfer_all.h"

namespace {

// Group and other read or write: someone else may hold the file open.
constexpr mode_t kSharedBits = 0066;

OutputFile Refused(int fd, int error, std::string reason) {
    if (fd >= 0) ::close(fd);
    return {-1, error, std::move(reason)};
}

OutputFile Failed(int fd, int error) {
    if (fd >= 0) ::close(fd);
    return {-1, error, std::strerror(error)};
}

struct Refusal {
    int error = 0;  // 0: the file may be written
    const char* reason = nullptr;
};

// Whether an existing file may take the tool's bytes. Writing into another user's file would hand
// them what the tool writes; a second link would let the bytes show up under another name.
Refusal RefusalOf(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return {ELOOP, "Is a symbolic link"};
    if (S_ISDIR(info.st_mode)) return {EISDIR, "Is a directory"};
    if (!S_ISREG(info.st_mode)) return {ENOTSUP, "Not a regular file"};
    if (info.st_uid != geteuid()) return {EPERM, "Owned by another user"};
    if (info.st_nlink != 1) return {EMLINK, "Has more than one link"};
    return {};
}

// The log at high levels and the dump files hold key material. A umask may have taken bits off
// the mode asked for at creation, never added any.
bool MakeOwnerOnly(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    return (info.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0;
}

// The file at path, already checked, may be open in others' hands: it moves to path + ".1" and a
// new file, made here, takes its name.
OutputFile SetAside(int fd, const char* path, int flags) {
    const std::string setAside = std::string(path) + ".1";
    struct stat there {};
    if (lstat(setAside.c_str(), &there) == 0) {
        if (RefusalOf(there).error != 0) return Refused(fd, EEXIST, setAside + " is in the way");
    } else if (errno != ENOENT) {
        return Failed(fd, errno);
    }
    ::close(fd);
    if (::rename(path, setAside.c_str()) != 0) return Failed(-1, errno);
    const int fresh = ::open(path, flags | O_EXCL, 0600);
    if (fresh < 0) return Failed(-1, errno);
    if (!MakeOwnerOnly(fresh)) return Failed(fresh, errno);
    return {fresh, 0, {}, true};
}

}  // namespace

OutputFile OpenOutputFile(const char* path, OutputStart start) {
    // O_NONBLOCK keeps a FIFO of that name from hanging the run.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) return Refused(-1, error, "Is a symbolic link");
        // A FIFO without a reader; one with a reader is refused below.
        if (error == ENXIO) return Refused(-1, error, "Not a regular file");
        return Failed(-1, error);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) return Failed(fd, errno);
    if (const Refusal refusal = RefusalOf(info); refusal.error != 0) return Refused(fd, refusal.error, refusal.reason);
    OutputFile file{fd, 0, {}};
    if (start == OutputStart::kAppendUnlessShared && (info.st_mode & kSharedBits) != 0) {
        file = SetAside(fd, path, flags);
        if (file.fd < 0) return file;
    } else if (!MakeOwnerOnly(fd)) {
        return Failed(fd, errno);
    }
    const int status = fcntl(file.fd, F_GETFL);
    if (status < 0 || fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Failed(file.fd, errno);
    return file;
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) Finish(false);
    CloseAll();
}

bool ReplacementFile::Fail(int error, std::string reason) {
    error_ = error;
    reason_ = std::move(reason);
    return false;
}

bool ReplacementFile::Fail(int error) { return Fail(error, std::strerror(error)); }

void ReplacementFile::CloseAll() {
    if (fd_ >= 0) ::close(fd_);
    if (folderFd_ >= 0) ::close(folderFd_);
    fd_ = -1;
    folderFd_ = -1;
}

bool ReplacementFile::Create(const char* path) {
    if (fd_ >= 0) return Fail(EBUSY);
    CloseAll();
    const std::string full = path != nullptr ? path : "";
    const size_t slash = full.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
    name_ = slash == std::string::npos ? full : full.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") return Fail(EISDIR);
    partName_ = name_ + ".part";

    folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) return Fail(errno);
    const auto abandon = [this](bool ok) {
        if (!ok) CloseAll();
        return ok;
    };
    struct stat there {};
    if (fstatat(folderFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const Refusal refusal = RefusalOf(there); refusal.error != 0)
            return abandon(Fail(refusal.error, refusal.reason));
    } else if (errno != ENOENT) {
        return abandon(Fail(errno));
    }
    if (!ClearLeftover()) return abandon(false);

    fd_ = ::openat(folderFd_, partName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                   0600);
    if (fd_ < 0) {
        const int error = errno;
        return abandon(error == EEXIST ? Fail(error, partName_ + " is in the way") : Fail(error));
    }
    if (!MakeOwnerOnly(fd_)) {
        const int error = errno;
        ::unlinkat(folderFd_, partName_.c_str(), 0);
        return abandon(Fail(error));
    }
    // Held until the file is closed: tells a later run that this file is no leftover. Where the
    // file system has no locks, leftovers are still cleared.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    return true;
}

bool ReplacementFile::ClearLeftover() {
    const char* part = partName_.c_str();
    struct stat there {};
    if (fstatat(folderFd_, part, &there, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || Fail(errno);
    // Anything but the user's own regular file is someone else's business: left alone.
    if (!S_ISREG(there.st_mode) || there.st_uid != geteuid()) return Fail(EEXIST, partName_ + " is in the way");
    const int fd = ::openat(folderFd_, part, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || Fail(errno);
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat held {};
    struct stat now {};
    // Removed only if the name still holds the file locked here: a run that finished meanwhile
    // may have renamed it away, or another made a new one.
    if (!busy && fstat(fd, &held) == 0 && fstatat(folderFd_, part, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
        ::unlinkat(folderFd_, part, 0);
    }
    ::close(fd);
    return !busy || Fail(EBUSY, partName_ + " is being written by another run");
}

bool ReplacementFile::Finish(bool flush) {
    if (fd_ < 0) return Fail(EBADF);
    int error = 0;
    if (flush && ::fsync(fd_) != 0) error = errno;
    // A file whose flush failed still goes in place: the name then holds what this run wrote, not
    // an older dump that could be taken for it.
    // The folder is not flushed: that would cost a journal commit per file (a dump's time grows
    // by a tenth), and what the flush promises is the file's bytes, as for any new file.
    if (::renameat(folderFd_, partName_.c_str(), folderFd_, name_.c_str()) != 0) {
        if (error == 0) error = errno;
        // Nothing that holds key material stays behind under a name of its own.
        ::unlinkat(folderFd_, partName_.c_str(), 0);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && error == 0) error = errno;
    CloseAll();
    return error == 0 || Fail(error);
}

bool WriteAll(int fd, const void* data, uint64_t length, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return TransferAll(length, [&](uint64_t done, size_t chunk) {
        return offset == kAtFilePosition ? ::write(fd, bytes + done, chunk)
                                         : ::pwrite(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
    });
}
