#include "platform/log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

// One write() per call, so the lines of one message stay together in the file.
void WriteOut(const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(logFd, at, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a full disk or similar: the log gives up on this message quietly
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
}

bool Enabled(int level) { return logFd >= 0 && level <= logLevel; }

}  // namespace

int TsLogInit(const char* fileName, uint8_t level, int /*append*/, int /*flags*/, void* /*reserved*/) {
    TsLogTerm();
    if (fileName == nullptr) {
        return EINVAL;
    }
    tzset();
    // O_NONBLOCK keeps a FIFO of that name from hanging the run; only a regular file is accepted.
    int fd = ::open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return errno != 0 ? errno : EIO;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Higher levels log key material: an older log that others could read is made owner-only.
    if ((st.st_mode & 077) != 0) {
        fchmod(fd, st.st_mode & 0700);
    }
    logFd = fd;
    logLevel = level;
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
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string message;
    if (needed < 0) {
        message = format;  // an unformattable message is still worth a line
    } else if (static_cast<size_t>(needed) < sizeof small) {
        message.assign(small, static_cast<size_t>(needed));
    } else {
        message.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(message.data(), message.size(), format, again);
        message.resize(static_cast<size_t>(needed));
    }
    va_end(again);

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
