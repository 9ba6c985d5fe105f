// The line every CheckKRS run ends with, from the run's status.
#pragma once

#include <array>
#include <cstdint>

// Room for the longest exit report line and its terminating zero.
using ExitReportText = std::array<char, 32>;

// "Exit with no error!" or "Exit error status: 0x..." (no line end). Allocates nothing, so the
// line still comes after the run ran out of memory.
ExitReportText ExitReportLine(uint32_t status) noexcept;
