// drive.json and reserve.json are each one JSON object; both are read by the same rule.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace imagedrive {

// Parses text that must hold one JSON object in which no object has a key twice. Never throws:
// on failure problem says what is wrong with the text.
bool ParseJsonObject(std::string_view text, nlohmann::json& root, std::string& problem);

}  // namespace imagedrive
