#include "platform/image_drive/json_object_text.h"

namespace imagedrive {

bool ParseJsonObject(std::string_view text, nlohmann::json& root, std::string& problem) {
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        problem = "is not valid JSON (error at byte " + std::to_string(error.byte) + ")";
        return false;
    }
    if (!root.is_object()) {
        problem = "must be a JSON object";
        return false;
    }
    return true;
}

}  // namespace imagedrive
