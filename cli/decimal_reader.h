// Reads the integer values of the command line: decimal only, the whole text, saturating at the
// signed 32-bit bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Optional leading white space, an optional sign, one or more decimal digits and nothing after
// them. A number beyond the signed 32-bit range gives the nearest bound. Any other text gives
// nothing.
std::optional<int32_t> ReadDecimal(std::string_view text);
