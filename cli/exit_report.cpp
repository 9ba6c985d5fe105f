/*
 * Formats the exit line with snprintf into a fixed 32-char array, writing a non-zero status in
 * upper-case hex.
 */
#include "cli/exit_report.h"

#include <cstdio>

ExitReportText ExitReportLine(uint32_t status) noexcept {
    ExitReportText line{};
    if (status != 0)
        std::snprintf(line.data(), line.size(), "Exit error status: 0x%X", status);
    else
        std::snprintf(line.data(), line.size(), "Exit with no error!");
    return line;
}
