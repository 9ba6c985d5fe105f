// krsdrive show: both KRS directories of each drive folder side by side.
#pragma once

#include <filesystem>
#include <vector>

// Writes to standard output, for each folder in the order given, its table (json false; with a
// heading line per folder when there are several) or its JSON document on one line. A folder
// that cannot be read is said on standard error (as a JSON error record on standard output with
// json) and the others still show. Returns the exit status: 0, or 1 when a folder failed.
int RunShowCommand(const std::vector<std::filesystem::path>& folders, bool json);
