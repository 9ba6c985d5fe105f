/*
 * Parses one line of the drive's call trace into a TraceCall. The first word is the service, each
 * later word is key=hex, and a lone "->" must be followed by exactly one hex result. ReadHex
 * checks the digits, and ParseTraceLine drops ReadTraceLine's verdict.
 */
#include "tests/support/call_trace.h"

#include <sstream>

namespace e2e {
namespace {

// "0x" and one to sixteen lower-case hexadecimal digits, as the drive writes its values.
bool ReadHex(const std::string& text, uint64_t& value) {
    // Three to eighteen characters means "0x" plus 1 to 16 digits, so the value never overflows 64
    // bits; upper-case digits and "0X" are refused.
    if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0) return false;
    value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return true;
}

}  // namespace

bool ReadTraceLine(const std::string& line, TraceCall& call) {
    std::istringstream in(line);
    if (!(in >> call.service)) return false;
    std::string word;
    while (in >> word) {
        if (word == "->") {
            std::string rest;
            // Succeeds only when a valid hex word follows and no further word does, so "read ->
            // 0x0 x" fails.
            return in >> word && ReadHex(word, call.result) && !(in >> rest);
        }
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = word.substr(0, eq);
        uint64_t value = 0;
        if (!ReadHex(word.substr(eq + 1), value)) return false;
        // Any other key still needs a valid hex value but is otherwise ignored; count sets no
        // has-flag.
        if (key == "disk") {
            call.disk = value;
            call.hasDisk = true;
        }
        if (key == "sector") {
            call.sector = value;
            call.hasRange = true;
        }
        if (key == "count") call.count = value;
    }
    return false;  // no result
}

TraceCall ParseTraceLine(const std::string& line) {
    TraceCall call;
    ReadTraceLine(line, call);
    return call;
}

}  // namespace e2e
