#include "platform/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool NeedsQuotes(const std::string& word) {
    return word.empty() || word.find_first_of(" \t\n\v\"") != std::string::npos;
}

// Quotes one word so that the usual Windows rules for splitting a command line give it back:
// 2n backslashes and a quote stand for n backslashes and the end of the quotes, 2n+1 backslashes
// and a quote for n backslashes and a quote; backslashes before anything else stand for themselves.
void AppendQuoted(std::string& out, const std::string& word) {
    out += '"';
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes come right before the closing quote.
    out.append(backslashes * 2, '\\');
    out += '"';
}

std::vector<std::string> ReadOwnArguments() {
    std::vector<std::string> words;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return words;
    }
    std::string raw;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        raw.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    // Each argument ends in a zero byte.
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        words.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return words;
}

}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i != 0) {
            line += ' ';
        }
        if (NeedsQuotes(words[i])) {
            AppendQuoted(line, words[i]);
        } else {
            line += words[i];
        }
    }
    return line;
}

const char* GetCommandLineA() {
    static const std::string commandLine = JoinCommandLine(ReadOwnArguments());
    return commandLine.c_str();
}
