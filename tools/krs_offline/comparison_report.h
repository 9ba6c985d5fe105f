// The side-by-side comparison printed for people (an aligned table that fits an 80-column
// terminal for the usual sector numbers) and for scripts (one JSON document with the same rows).
#pragma once

#include <string>

#include "tools/krs_offline/drive_comparison.h"

namespace krsoffline {

std::string ComparisonTable(const DriveComparison& comparison);
std::string ComparisonJson(const DriveComparison& comparison);

}  // namespace krsoffline
