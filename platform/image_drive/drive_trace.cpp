/*
 * Formats trace lines and appends them to a file that is opened at the first line and then kept
 * open. Append moves through three states: not yet opened (fd_ below 0), open, and quiet. It goes
 * quiet after a failed open or write, and from then on every line is dropped without another log
 * entry.
 */
#include "platform/image_drive/drive_trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/log_service.h"
#include "platform/output_file.h"
#include "platform/printable_text.h"
#include "platform/system_error_text.h"

namespace imagedrive {
namespace {

void AppendHex(std::string& line, uint64_t value) {
    char text[24];
    // A 64-bit value takes at most 16 hex digits plus "0x" and the terminator, so 24 bytes are
    // enough; 255 becomes "0xff".
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    line += text;
}

}  // namespace

std::string TraceLine(const char* service, const TraceArgs& args, uint64_t result) {
    std::string line = service;
    for (const auto& [name, value] : args) {
        line += ' ';
        line += name;
        line += '=';
        AppendHex(line, value);
    }
    line += " -> ";
    AppendHex(line, result);
    return line;
}

TraceFile::~TraceFile() {
    if (fd_ >= 0) close(fd_);
}

void TraceFile::Append(const std::string& line) {
    if (quiet_) return;
    if (fd_ < 0) {
        const OutputFile trace = OpenOutputFile(file_.c_str(), OutputStart::kAppend);
        if (trace.fd < 0) {
            TsLogAudit(2, "Image drive: %s: cannot open the call trace (%s)",
                       EscapeControls(file_.string()).c_str(), trace.reason.c_str());
            quiet_ = true;
            return;
        }
        fd_ = trace.fd;
    }
    const std::string text = line + "\n";
    if (!WriteAll(fd_, text.data(), text.size())) {
        TsLogAudit(2, "Image drive: %s: %s", EscapeControls(file_.string()).c_str(),
                   SystemErrorText("cannot write the call trace", errno).c_str());
        close(fd_);
        fd_ = -1;
        quiet_ = true;
    }
}

}  // namespace imagedrive
