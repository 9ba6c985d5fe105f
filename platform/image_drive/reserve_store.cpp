/*
 * Reads and writes signed 32-bit attributes, keyed by unsigned 32-bit numbers, held as JSON text
 * of the form {"attributes": {...}}. Every read or write first parses the whole text into a map
 * from number to value. Parsing rejects unknown keys, keys that are not plain decimal text, and
 * values out of range, so an invalid text is reported and never rewritten. A write adds or
 * replaces one entry and builds the text again from the map. The file-based calls load the text,
 * treating a missing file as no text, and pass it to the text-based calls; the file write then
 * replaces the file with a flushed temporary and a rename.
 */
#include "platform/image_drive/reserve_store.h"
#include "platform/system_error_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <utility>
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
    // Ten digits at most, because 4294967295 has ten; a lone "0" passes, but any longer text
    // starting with '0' does not. "4294967296" also passes here and is refused by the range check
    // below.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // At most ten digits reach this line, so value stays under 10^10 and cannot overflow 64
        // bits.
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    number = static_cast<uint32_t>(value);
    return true;
}

bool ParseAttributes(const std::string& text, Attributes& attributes, std::string& problem) {
    json root;
    if (!ParseJsonObject(text, root, problem)) return false;
    // Any top-level key other than "attributes" fails the whole text, even when "attributes"
    // itself is valid.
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
        // get_ptr cannot throw, whatever the value holds.
        const json& value = item.value();
        // INT64_MIN marks "not an accepted integer". A float, string, bool or null leaves it
        // unchanged, as does an unsigned value above INT32_MAX (3000000000, say), and each then
        // fails the range check below. A value of -5 is stored as a signed integer and passes.
        int64_t number64 = INT64_MIN;
        if (const auto* unsignedValue = value.get_ptr<const json::number_unsigned_t*>()) {
            if (*unsignedValue <= INT32_MAX) number64 = static_cast<int64_t>(*unsignedValue);
        } else if (const auto* signedValue = value.get_ptr<const json::number_integer_t*>()) {
            number64 = *signedValue;
        }
        if (number64 < INT32_MIN || number64 > INT32_MAX) {
            problem = "attribute \"" + item.key() +
                      "\" must be an integer from -2147483648 to 2147483647";
            return false;
        }
        // The key text has a single canonical form, so two keys can never name the same number and
        // this never overwrites an earlier entry.
        attributes[number] = static_cast<int32_t>(number64);
    }
    return true;
}

// No text (no file): no attributes. Returns 0 or kDriveReserveInvalid.
uint32_t ParseReserveText(const std::optional<std::string>& text, Attributes& attributes,
                          std::string& problem) {
    // A missing file counts as zero attributes and status 0, so a read then ends in
    // kDriveAttributeNotSet rather than an error.
    if (!text) return 0;
    return ParseAttributes(*text, attributes, problem) ? 0 : kDriveReserveInvalid;
}

// The file's text, or no text when it does not exist. Returns 0 or kDriveReserveInvalid.
uint32_t LoadReserveText(const std::filesystem::path& file, std::optional<std::string>& text,
                         std::string& problem) {
    std::string read;
    // A read failure gets the same status as invalid text, kDriveReserveInvalid.
    switch (ReadSmallTextFile(file, read, problem)) {
        case TextFileResult::Missing:
            text.reset();
            return 0;
        case TextFileResult::Failed:
            return kDriveReserveInvalid;
        case TextFileResult::Ok:
            break;
    }
    text = std::move(read);
    return 0;
}

}  // namespace

uint32_t ReadReserveAttributeText(const std::optional<std::string>& text, uint32_t attr,
                                  int32_t& value, std::string& problem) {
    Attributes attributes;
    // A nonzero parse status is passed back unchanged, and value is left untouched.
    if (const uint32_t status = ParseReserveText(text, attributes, problem)) return status;
    const auto found = attributes.find(attr);
    if (found == attributes.end()) return kDriveAttributeNotSet;
    value = found->second;
    return 0;
}

uint32_t WriteReserveAttributeText(std::optional<std::string>& text, uint32_t attr, int32_t value,
                                   std::string& problem) {
    Attributes attributes;
    // text is assigned only after the parse succeeds, so an invalid text stays exactly as it was.
    if (const uint32_t status = ParseReserveText(text, attributes, problem)) return status;
    attributes[attr] = value;

    json table = json::object();
    // Every stored value is written back with the new one included, keyed by decimal text in the
    // same form the parser accepts.
    for (const auto& [number, stored] : attributes) table[std::to_string(number)] = stored;
    text = json{{"attributes", table}}.dump(2) + "\n";
    return 0;
}

uint32_t ReadReserveAttribute(const std::filesystem::path& file, uint32_t attr, int32_t& value,
                              std::string& problem) {
    std::optional<std::string> text;
    if (const uint32_t status = LoadReserveText(file, text, problem)) return status;
    return ReadReserveAttributeText(text, attr, value, problem);
}

uint32_t WriteReserveAttribute(const std::filesystem::path& file, uint32_t attr, int32_t value,
                               std::string& problem) {
    std::optional<std::string> contents;
    // When the file is missing, contents becomes a text holding only this attribute.
    if (const uint32_t status = LoadReserveText(file, contents, problem)) return status;
    if (const uint32_t status = WriteReserveAttributeText(contents, attr, value, problem)) {
        return status;
    }
    // contents always holds text here, because the successful write above assigned it.
    const std::string& text = *contents;

    // mkostemp replaces the six X's with a unique suffix. The temporary sits in the file's own
    // folder, so the rename below stays within one file system.
    std::string temp = file.string() + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = SystemErrorText("cannot create a temporary file", errno);
        return kDriveIoError;
    }
    // Each step runs only if the earlier ones succeeded, so problem keeps the errno of the first
    // failure.
    bool written = WriteAll(fd, text.data(), text.size());
    if (!written) problem = SystemErrorText("cannot be written", errno);
    if (written && fsync(fd) != 0) {
        problem = SystemErrorText("cannot be flushed", errno);
        written = false;
    }
    if (close(fd) != 0 && written) {
        problem = SystemErrorText("cannot be written", errno);
        written = false;
    }
    // rename swaps the whole file in one step, so readers see either the old content or the new.
    if (written && rename(temp.c_str(), file.c_str()) != 0) {
        problem = SystemErrorText("cannot be replaced", errno);
        written = false;
    }
    // On any failure the temporary is removed and the original file is left untouched.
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
