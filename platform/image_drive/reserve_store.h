// The reserve-area attributes of an image drive, kept in reserve.json as
// {"attributes": {"7": 5}}: keys are attribute numbers (unsigned 32-bit decimal text), values
// signed 32-bit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace imagedrive {

// The rules on the text of reserve.json (no text: the file does not exist), shared by the file
// and by the in-memory drive of the tests.
// Returns 0 and sets value; kDriveAttributeNotSet when there is no text or no such attribute;
// kDriveReserveInvalid with problem set when the text is invalid.
uint32_t ReadReserveAttributeText(const std::optional<std::string>& text, uint32_t attr,
                                  int32_t& value, std::string& problem);
// Returns 0 and replaces text by one that also holds attr = value; kDriveReserveInvalid (text
// unchanged) when the text is invalid.
uint32_t WriteReserveAttributeText(std::optional<std::string>& text, uint32_t attr, int32_t value,
                                   std::string& problem);

// Returns 0 and sets value; kDriveAttributeNotSet when the file or the attribute does not exist
// (value untouched); kDriveReserveInvalid with problem set when the file is unreadable or invalid.
uint32_t ReadReserveAttribute(const std::filesystem::path& file, uint32_t attr, int32_t& value,
                              std::string& problem);

// Stores value, keeping the other attributes, by replacing the file whole (a temporary file in the
// same folder, flushed, then renamed over it), so a crash leaves either the old or the new file.
// An invalid existing file is never overwritten: kDriveReserveInvalid. A failure of the system:
// kDriveIoError. problem says what went wrong.
uint32_t WriteReserveAttribute(const std::filesystem::path& file, uint32_t attr, int32_t value,
                               std::string& problem);

}  // namespace imagedrive
