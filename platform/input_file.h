// Files the tool reads (the drive's images and its small JSON files): one way to open them, so
// that only a regular file is ever read and nothing put in its place can hang the run.
#pragma once

#include <cstdint>
#include <string>

struct InputFile {
    int fd = -1;         // open, blocking reads; -1 on failure
    int error = 0;       // errno of the failure; ENOENT: the file does not exist
    uint64_t size = 0;   // the file's size when it was opened
    std::string problem; // what is wrong, to follow the file's name ("is not a regular file")
    int writeError = 0;  // opened for reading only where writing was asked too: the errno that refused it
};

enum class InputAccess {
    kReadOnly,
    // Read and write where the file allows it, else read only (its writes then fail one by one).
    kReadWriteIfAllowed,
};

// Opens path, following symbolic links (whoever set up the files chose them), and keeps it only
// when it is a regular file.
InputFile OpenInputFile(const char* path, InputAccess access);
