// krsdrive plan: what `CheckKRS --sync=N` would do to a drive folder, without touching it.
#pragma once

#include <filesystem>
#include <optional>

// With sync, the plan of that direction; without, both and the direction to take. Prints the
// plan (JSON when json) on standard output and returns the exit code; throws std::runtime_error
// when the folder cannot be read.
int RunPlanCommand(const std::filesystem::path& folder, std::optional<int> sync, bool json);
