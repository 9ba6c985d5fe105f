#pragma once

#include <string>

#include "platform/output_file.h"
#include "platform/ts_byte_array.h"
#include "platform/ts_string.h"

namespace Tessivar {

// The product's file. Open, Write and Close return 0 on success, else one of the codes below.
class TsFile {
public:
    enum OpenMode {
        // 7: a new file, owner-only (0600), written from its start, that replaces the file of
        // that name once it is closed or released (see ReplacementFile): until then an earlier
        // file of that name stays as it was. A symbolic link, or an existing file that is not a
        // regular file of the effective user with a single link, is refused and left as it was.
        ModeCreateWrite = 7,
    };

    enum Result {
        Ok = 0,
        ErrBadMode = 0xF001,     // an OpenMode value this service does not know
        ErrAlreadyOpen = 0xF002, // Open on an object whose file is still open
        ErrOpen = 0xF003,        // the file could not be created or opened, or was refused
        ErrNotOpen = 0xF004,     // Write or Close on a file that is not open
        ErrWrite = 0xF005,       // not every byte reached the file
        ErrFlush = 0xF006,       // the file could not be flushed to the disk or put in place, or its close failed
    };

    TsFile() = default;
    ~TsFile() = default;  // an open file is put in place as it stands, unflushed
    TsFile(const TsFile&) = delete;
    TsFile& operator=(const TsFile&) = delete;

    int Open(const TsString& name, OpenMode mode);
    // Appends the whole array. When that fails, the file is cut back to its length before this
    // call, so it holds only whole earlier arrays.
    int Write(const TsByteArray& array);
    // Flushes the file to the disk, puts it in place of the file of its name and closes it; the
    // file counts as written only on Ok. The file is closed on every path, and in place unless
    // the rename itself failed.
    int Close();

    // The errno of the last failure, and the reason to show with it: the system's text, or why
    // an existing file was refused ("Is a symbolic link").
    int LastError() const { return lastError_; }
    const std::string& LastReason() const { return lastReason_; }

private:
    int Failure(int result, int error);
    int Failure(int result, int error, std::string reason);

    ReplacementFile file_;
    int lastError_ = 0;
    std::string lastReason_;
};

}  // namespace Tessivar
