#include "platform/image_drive/json_object_text.h"

#include <exception>
#include <set>
#include <vector>

namespace imagedrive {

bool ParseJsonObject(std::string_view text, nlohmann::json& root, std::string& problem) {
    using nlohmann::json;
    // The library keeps the last of two equal keys; a hand-edited file with a key twice is far
    // more likely a mistake than a wish, so the keys of every object are tracked.
    std::vector<std::set<std::string>> keysByObject;
    std::string duplicate;
    bool hasDuplicate = false;
    const json::parser_callback_t noteKeys = [&](int /*depth*/, json::parse_event_t event,
                                                 json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                keysByObject.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!keysByObject.empty()) keysByObject.pop_back();
                break;
            case json::parse_event_t::key:
                if (const auto* key = parsed.get_ptr<const json::string_t*>();
                    key && !keysByObject.empty() && !keysByObject.back().insert(*key).second &&
                    !hasDuplicate) {
                    hasDuplicate = true;
                    duplicate = *key;
                }
                break;
            default:
                break;
        }
        return true;
    };

    // Whatever the library throws (a syntax error, a number beyond a double such as 1e400, an
    // allocation failure) becomes the file's problem, never an exception that ends the tool.
    try {
        root = json::parse(text, noteKeys);
    } catch (const json::parse_error& error) {
        problem = "is not valid JSON (error at byte " + std::to_string(error.byte) + ")";
        return false;
    } catch (const json::out_of_range&) {
        problem = "holds a number out of range";
        return false;
    } catch (const json::exception& error) {
        problem = std::string("is not valid JSON (") + error.what() + ")";
        return false;
    } catch (const std::exception& error) {
        problem = std::string("cannot be parsed (") + error.what() + ")";
        return false;
    }
    if (hasDuplicate) {
        problem = "key \"" + duplicate + "\" appears twice";
        return false;
    }
    if (!root.is_object()) {
        problem = "must be a JSON object";
        return false;
    }
    return true;
}

}  // namespace imagedrive
