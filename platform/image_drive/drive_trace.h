// The image drive's call trace: with drive.json "trace": true, one line per service call, for
// instance "SectorWrite disk=0xc0 sector=0x0 count=0x1 -> 0x0". A drive on files appends them to
// calls.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace imagedrive {

using TraceArgs = std::vector<std::pair<const char*, uint64_t>>;

// The line for one call: the service's name, its arguments as name=value and "-> result", all
// values in lower-case hexadecimal with 0x (no line end).
std::string TraceLine(const char* service, const TraceArgs& args, uint64_t result);

// Lines appended to a file, which is opened at the first line.
class TraceFile {
public:
    explicit TraceFile(std::filesystem::path file) : file_(std::move(file)) {}
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Appends line and a line end. A file that cannot be opened or written is reported once in
    // the log and the trace goes quiet; the service call itself is unaffected.
    void Append(const std::string& line);

private:
    std::filesystem::path file_;
    bool quiet_ = false;
    int fd_ = -1;
};

}  // namespace imagedrive
