// Reading the image drive's call trace back (calls.log, or the lines of a drive held in memory):
// the one reader shared by the tests and the fuzz targets.
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

// One line of the trace.
struct TraceCall {
    std::string service;
    uint64_t disk = 0, sector = 0, count = 0;  // when the service has them
    uint64_t result = 0;
    bool hasRange = false;
    bool hasDisk = false;
};

// Reads one line: the service's name, its arguments as name=0x..., then "-> 0x...". false when
// the line has another shape; call then holds what could be read.
bool ReadTraceLine(const std::string& line, TraceCall& call);

// The same, for lines the test knows to be well formed.
TraceCall ParseTraceLine(const std::string& line);

}  // namespace e2e
