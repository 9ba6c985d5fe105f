#include "platform/image_drive/reserve_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/image_file_io.h"
#include "platform/image_drive/json_object_text.h"
#include "platform/output_file.h"

namespace imagedrive {
namespace {

using nlohmann::json;
using Attributes = std::map<uint32_t, int32_t>;

// Only plain decimal text: "07" or "+7" would let two keys name one attribute.
bool ParseAttributeNumber(const std::string& text, uint32_t& number) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    number = static_cast<uint32_t>(value);
    return true;
}

bool ParseAttributes(const std::string& text, Attributes& attributes, std::string& problem) {
    json root;
    if (!ParseJsonObject(text, root, problem)) return false;
    for (const auto& item : root.items()) {
        if (item.key() != "attributes") {
            problem = "unknown key \"" + item.key() + "\"";
            return false;
        }
    }
    const auto found = root.find("attributes");
    if (found == root.end()) {
        problem = "required key \"attributes\" is missing";
        return false;
    }
    if (!found->is_object()) {
        problem = "key \"attributes\" must be a JSON object";
        return false;
    }
    for (const auto& item : found->items()) {
        uint32_t number = 0;
        if (!ParseAttributeNumber(item.key(), number)) {
            problem = "attribute key \"" + item.key() +
                      "\" must be a decimal number from 0 to 4294967295";
            return false;
        }
        const json& value = item.value();
        bool fits = false;
        if (value.is_number_unsigned()) {
            fits = value.get<uint64_t>() <= INT32_MAX;
        } else if (value.is_number_integer()) {
            const int64_t signedValue = value.get<int64_t>();
            fits = signedValue >= INT32_MIN && signedValue <= INT32_MAX;
        }
        if (!fits) {
            problem = "attribute \"" + item.key() +
                      "\" must be an integer from -2147483648 to 2147483647";
            return false;
        }
        attributes[number] = static_cast<int32_t>(value.get<int64_t>());
    }
    return true;
}

// Missing file: no attributes. Returns 0 or kDriveReserveInvalid.
uint32_t LoadAttributes(const std::filesystem::path& file, Attributes& attributes,
                        std::string& problem) {
    std::string text;
    switch (ReadSmallTextFile(file, text, problem)) {
        case TextFileResult::Missing:
            return 0;
        case TextFileResult::Failed:
            return kDriveReserveInvalid;
        case TextFileResult::Ok:
            break;
    }
    return ParseAttributes(text, attributes, problem) ? 0 : kDriveReserveInvalid;
}

}  // namespace

uint32_t ReadReserveAttribute(const std::filesystem::path& file, uint32_t attr, int32_t& value,
                              std::string& problem) {
    Attributes attributes;
    if (const uint32_t status = LoadAttributes(file, attributes, problem)) return status;
    const auto found = attributes.find(attr);
    if (found == attributes.end()) return kDriveAttributeNotSet;
    value = found->second;
    return 0;
}

uint32_t WriteReserveAttribute(const std::filesystem::path& file, uint32_t attr, int32_t value,
                               std::string& problem) {
    Attributes attributes;
    if (const uint32_t status = LoadAttributes(file, attributes, problem)) return status;
    attributes[attr] = value;

    json table = json::object();
    for (const auto& [number, stored] : attributes) table[std::to_string(number)] = stored;
    const std::string text = json{{"attributes", table}}.dump(2) + "\n";

    std::string temp = file.string() + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = SystemProblem("cannot create a temporary file");
        return kDriveIoError;
    }
    bool written = WriteAll(fd, text.data(), text.size());
    if (!written) problem = SystemProblem("cannot be written");
    if (written && fsync(fd) != 0) {
        problem = SystemProblem("cannot be flushed");
        written = false;
    }
    if (close(fd) != 0 && written) {
        problem = SystemProblem("cannot be written");
        written = false;
    }
    if (written && rename(temp.c_str(), file.c_str()) != 0) {
        problem = SystemProblem("cannot be replaced");
        written = false;
    }
    if (!written) {
        unlink(temp.c_str());
        return kDriveIoError;
    }
    // The rename itself must reach the disk too.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    return 0;
}

}  // namespace imagedrive
