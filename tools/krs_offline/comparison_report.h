// The side-by-side comparison written for people (an aligned table that fits an 80-column
// terminal for the usual sector numbers) and for scripts (one JSON document on one line, so that
// several drives make JSON Lines). Both are written row by row: memory stays that of the rows.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/krs_offline/drive_comparison.h"

namespace krsoffline {

// Bumped when a member changes meaning or goes away; new members do not bump it.
inline constexpr int kComparisonJsonVersion = 1;

void WriteComparisonTable(const DriveComparison& comparison, std::ostream& out);

// The document's members before its rows: version, drive (the folder as given), both directories
// and the summaries. A caller may add members before writing.
nlohmann::ordered_json ComparisonJsonHead(const DriveComparison& comparison, const std::string& drive);
// Writes head with a "rows" member appended, row by row, as one line.
void WriteComparisonJson(const nlohmann::ordered_json& head, const DriveComparison& comparison, std::ostream& out);

// A drive that could not be compared, as one line of the same stream.
void WriteComparisonErrorJson(const std::string& drive, const std::string& reason, std::ostream& out);

// JSON text that is plain ASCII whatever the strings hold: bytes that are not UTF-8 become
// U+FFFD and every other character past 0x7E an escape, so no terminal acts on it.
std::string JsonLineText(const nlohmann::ordered_json& value);

}  // namespace krsoffline
