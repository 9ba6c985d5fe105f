// Files the tool writes (the log, the dump files, the drive's call trace): one way to open them,
// so that a link or another user's file put where such a file is expected is never written
// through, and one way to write bytes whole.
#pragma once

#include <cstdint>
#include <string>

struct OutputFile {
    int fd = -1;      // open for writing, blocking; -1 when refused
    int error = 0;    // errno of the failure (ELOOP, ENOTSUP, EPERM, EMLINK for the refusals)
    std::string reason;  // the system's reason, or why the file was refused ("Is a symbolic link")
};

enum class OutputStart {
    kAppend,    // writes go to the end; earlier contents stay
    kTruncate,  // emptied once it has passed the checks
};

// Opens path for writing, creating it owner-only (0600) when it does not exist. A symbolic link
// is never followed, and an existing file is used only when it is a regular file owned by the
// effective user with a single link; such a file is then made owner-only before anything is
// written. A refused file is left exactly as it was.
OutputFile OpenOutputFile(const char* path, OutputStart start);

// Any file descriptor: writes length bytes, resuming after interrupted and short writes; at offset
// when one is given, else at the file's position. False on failure, with errno set (EIO when the
// system accepted no byte without saying why).
constexpr uint64_t kAtFilePosition = UINT64_MAX;
bool WriteAll(int fd, const void* data, uint64_t length, uint64_t offset = kAtFilePosition);
