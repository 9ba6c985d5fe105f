// Files the tool writes (the log, the dump files, the drive's call trace): one way to open them,
// so that a link or another user's file put where such a file is expected is never written
// through, and one way to write bytes whole.
#pragma once

#include <cstdint>
#include <string>

struct OutputFile {
    int fd = -1;      // open for writing, blocking; -1 when refused
    int error = 0;    // errno of the failure (ELOOP, ENOTSUP, EPERM, EMLINK, EEXIST for the refusals)
    std::string reason;  // the system's reason, or why the file was refused ("Is a symbolic link")
    bool setAside = false;  // the earlier file was renamed to path + ".1" (kAppendUnlessShared)
};

enum class OutputStart {
    // Writes go to the end; earlier contents stay.
    kAppend,
    // As kAppend for a file only its owner may read or write. A file that others may read or
    // write may be open in their hands: it is renamed to path + ".1" (replacing an earlier one
    // of the user's own) and a fresh file takes its name, so none of the new bytes reach it.
    kAppendUnlessShared,
};

// Opens path for writing, creating it owner-only (0600) when it does not exist. A symbolic link
// is never followed, and an existing file is used only when it is a regular file owned by the
// effective user with a single link; such a file is then made owner-only before anything is
// written. A refused file is left exactly as it was.
OutputFile OpenOutputFile(const char* path, OutputStart start);

// A file that takes the place of path only once it is finished. Its bytes go to a new owner-only
// file beside path (path + ".part", created exclusively, so no one else can hold it open), which
// Finish renames over path. So a descriptor opened on an earlier file at path never sees a byte
// of the new one, and a run killed half way leaves the earlier file whole. What stands at path
// must pass the checks of OpenOutputFile, and is left as it was when refused. A ".part" file that
// a killed run left behind is removed first when it is a regular file of the effective user that
// no live run is writing.
class ReplacementFile {
public:
    ReplacementFile() = default;
    // A file still open is put in place as it stands, unflushed.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False when the file cannot be made or was refused; Error and Reason tell why.
    bool Create(const char* path);
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Flushes the file (when flush), renames it over path and closes it. The file is closed on
    // every path, and in place unless the rename itself failed; false on the first failure, with
    // Error and Reason.
    bool Finish(bool flush);

    int Error() const { return error_; }
    const std::string& Reason() const { return reason_; }

private:
    bool Fail(int error, std::string reason);
    bool Fail(int error);
    // Removes a ".part" file that a killed run left; false when something else is in its place.
    bool ClearLeftover();
    void CloseAll();

    int fd_ = -1;
    int folderFd_ = -1;  // the folder of path: the rename stays in it even if it is moved
    std::string name_;   // path's last component
    std::string partName_;
    int error_ = 0;
    std::string reason_;
};

// Any file descriptor: writes length bytes, resuming after interrupted and short writes; at offset
// when one is given, else at the file's position. False on failure, with errno set (EIO when the
// system accepted no byte without saying why).
constexpr uint64_t kAtFilePosition = UINT64_MAX;
bool WriteAll(int fd, const void* data, uint64_t length, uint64_t offset = kAtFilePosition);
