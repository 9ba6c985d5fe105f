#pragma once

#include "platform/ts_byte_array.h"
#include "platform/ts_string.h"

namespace Tessivar {

// The product's file. Open and Write return 0 on success, else one of the codes below.
class TsFile {
public:
    enum OpenMode {
        // 7: create the file, or truncate it, for writing from its start; created owner-only (0600).
        ModeCreateWrite = 7,
    };

    enum Result {
        Ok = 0,
        ErrBadMode = 0xF001,     // an OpenMode value this service does not know
        ErrAlreadyOpen = 0xF002, // Open on an object whose file is still open
        ErrOpen = 0xF003,        // the file could not be created or opened
        ErrNotOpen = 0xF004,     // Write on a file that is not open
        ErrWrite = 0xF005,       // not every byte reached the file
    };

    TsFile() = default;
    ~TsFile();  // also releases an open file
    TsFile(const TsFile&) = delete;
    TsFile& operator=(const TsFile&) = delete;

    int Open(const TsString& name, OpenMode mode);
    // Appends the whole array.
    int Write(const TsByteArray& array);
    void Close();

private:
    int fd_ = -1;
};

}  // namespace Tessivar
