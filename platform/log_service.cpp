#include "platform/log_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/format_text.h"
#include "platform/output_file.h"
#include "platform/printable_text.h"

namespace {

int logFd = -1;
int logLevel = 0;

// "YYYY-MM-DD HH:MM:SS.mmm [L] "
std::string LinePrefix(int level) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    stamp[n] = '\0';
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.%03ld [%d] ", stamp, now.tv_nsec / 1000000L, level);
    return prefix;
}

// One write per message, so its lines stay together in the file. A write that fails (a full disk,
// a file-size limit) ends the log for the rest of the run: later lines would leave a gap in it.
void WriteOut(const std::string& text) {
    if (logFd >= 0 && !WriteAll(logFd, text.data(), text.size())) TsLogTerm();
}

bool Enabled(int level) { return logFd >= 0 && level <= logLevel; }

}  // namespace

int TsLogInit(const char* fileName, uint8_t level, int /*append*/, int /*flags*/, void* /*reserved*/) {
    TsLogTerm();
    if (fileName == nullptr) {
        return EINVAL;
    }
    tzset();
    const OutputFile log = OpenOutputFile(fileName, OutputStart::kAppendUnlessShared);
    if (log.fd < 0) return log.error != 0 ? log.error : EIO;
    logFd = log.fd;
    logLevel = level;
    if (log.setAside) {
        const std::string name = EscapeControls(fileName);
        TsLogAudit(4, "%s could be read or written by others: its earlier lines are kept in %s.1, and this log "
                   "starts afresh, readable by its owner only.", name.c_str(), name.c_str());
    }
    return 0;
}

int TsLogTerm() {
    if (logFd >= 0) {
        ::close(logFd);
        logFd = -1;
    }
    return 0;
}

void TsLogAudit(int level, const char* format, ...) {
    if (!Enabled(level) || format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string message;
    if (!FormatTextV(message, format, args)) message = format;  // an unformattable message is still worth a line
    va_end(args);

    // A message of several lines (the banner, for one) gives one log line each, every one with
    // its time stamp and level, so each line of the file can be read on its own. The line feed
    // that ends a message is the log's own.
    if (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    const std::string prefix = LinePrefix(level);
    std::string out;
    out.reserve(prefix.size() + message.size() + 1);
    size_t start = 0;
    for (;;) {
        size_t end = message.find('\n', start);
        out += prefix;
        out.append(message, start, end == std::string::npos ? std::string::npos : end - start);
        out += '\n';
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    WriteOut(out);
}

void TsLogHexdump(int level, const void* data, uint32_t length) {
    if (!Enabled(level) || data == nullptr || length == 0) {
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const uint8_t*>(data);
    const std::string prefix = LinePrefix(level);
    // Lines are gathered and written in batches, whole lines only, so a large block needs no
    // large buffer.
    constexpr size_t kBatch = 64 * 1024;
    std::string out;
    out.reserve(kBatch + 256);
    for (uint64_t offset = 0; offset < length; offset += 16) {
        const uint32_t count = static_cast<uint32_t>(length - offset < 16 ? length - offset : 16);
        char head[16];
        std::snprintf(head, sizeof head, "%08llX  ", static_cast<unsigned long long>(offset));
        out += prefix;
        out += head;
        for (uint32_t i = 0; i < 16; ++i) {
            if (i < count) {
                const uint8_t b = bytes[offset + i];
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
                out += ' ';
            } else {
                out += "   ";  // keeps the text column aligned on a short last line
            }
        }
        out += " |";
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t b = bytes[offset + i];
            out += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
        out += "|\n";
        if (out.size() >= kBatch) {
            WriteOut(out);
            out.clear();
        }
    }
    WriteOut(out);
}
