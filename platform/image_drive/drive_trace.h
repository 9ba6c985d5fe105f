// The image drive's call trace: with drive.json "trace": true, one line per service call is
// appended to calls.log, for instance "SectorWrite disk=0xc0 sector=0x0 count=0x1 -> 0x0".
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace imagedrive {

using TraceArgs = std::initializer_list<std::pair<const char*, uint64_t>>;

// The line for one call: the service's name, its arguments as name=value and "-> result", all
// values in lower-case hexadecimal with 0x (no line end).
std::string TraceLine(const char* service, TraceArgs args, uint64_t result);

class CallTrace {
public:
    CallTrace() = default;
    ~CallTrace() { Stop(); }
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    // Turns the trace on; the file is opened at the first line.
    void Start(std::filesystem::path file);
    // Turns the trace on into lines (no line ends), which the caller keeps alive while it is on.
    void StartInMemory(std::vector<std::string>& lines);
    void Stop();
    // Appends one line (when the trace is on). A file that cannot be opened or written is
    // reported once in the log and the trace goes quiet; the service call itself is unaffected.
    void Record(const char* service, TraceArgs args, uint64_t result);

private:
    std::filesystem::path file_;
    bool on_ = false;
    int fd_ = -1;
    std::vector<std::string>* lines_ = nullptr;
};

}  // namespace imagedrive
