#include "platform/image_drive/drive_trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/log_service.h"
#include "platform/output_file.h"
#include "platform/printable_text.h"

namespace imagedrive {
namespace {

void AppendHex(std::string& line, uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    line += text;
}

}  // namespace

std::string TraceLine(const char* service, TraceArgs args, uint64_t result) {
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

void CallTrace::Start(std::filesystem::path file) {
    Stop();
    file_ = std::move(file);
    on_ = true;
}

void CallTrace::StartInMemory(std::vector<std::string>& lines) {
    Stop();
    lines_ = &lines;
    on_ = true;
}

void CallTrace::Stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    lines_ = nullptr;
    on_ = false;
}

void CallTrace::Record(const char* service, TraceArgs args, uint64_t result) {
    if (!on_) return;
    if (lines_) {
        lines_->push_back(TraceLine(service, args, result));
        return;
    }
    if (fd_ < 0) {
        const OutputFile trace = OpenOutputFile(file_.c_str(), OutputStart::kAppend);
        if (trace.fd < 0) {
            TsLogAudit(2, "Image drive: %s: cannot open the call trace (%s)",
                       EscapeControls(file_.string()).c_str(), trace.reason.c_str());
            on_ = false;
            return;
        }
        fd_ = trace.fd;
    }
    const std::string line = TraceLine(service, args, result) + "\n";
    if (!WriteAll(fd_, line.data(), line.size())) {
        const int error = errno;
        TsLogAudit(2, "Image drive: %s: cannot write the call trace (%s)",
                   EscapeControls(file_.string()).c_str(), std::strerror(error));
        Stop();
    }
}

}  // namespace imagedrive
