/*
 * Reads a small text file whole and tests whether a sector range lies inside an image file.
 * ReadSmallTextFile opens the file with OpenInputFile and keeps a missing file apart from every
 * other failure. It refuses anything over kMaxTextFile, and after a successful open it closes the
 * descriptor on every path. SectorsFit counts in whole sectors, so no product is formed that could
 * wrap.
 */
#include "platform/image_drive/image_file_io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/input_file.h"
#include "platform/read_all.h"
#include "platform/system_error_text.h"

namespace imagedrive {
namespace {

constexpr uint64_t kMaxTextFile = 1024 * 1024;

}  // namespace

TextFileResult ReadSmallTextFile(const std::filesystem::path& file, std::string& text,
                                 std::string& problem) {
    InputFile input = OpenInputFile(file.c_str(), InputAccess::kReadOnly);
    if (input.fd < 0) {
        if (input.error == ENOENT) return TextFileResult::Missing;
        problem = std::move(input.problem);
        return TextFileResult::Failed;
    }
    TextFileResult result = TextFileResult::Failed;
    // Checked before the buffer is sized, so an oversized file never causes an allocation of its
    // size.
    if (input.size > kMaxTextFile) {
        problem = "is larger than 1 MiB";
    } else {
        text.assign(static_cast<size_t>(input.size), '\0');
        if (ReadAll(input.fd, text.data(), text.size(), 0)) {
            result = TextFileResult::Ok;
        } else {
            problem = SystemErrorText("cannot be read", errno);
        }
    }
    close(input.fd);
    return result;
}

bool SectorsFit(uint64_t fileSize, uint64_t sector, uint64_t count) {
    // A trailing partial sector cannot be addressed: a transfer of it would reach past the end.
    const uint64_t sectorsInFile = fileSize / 512;
    // Count is compared first, so the subtraction cannot underflow. For example, fileSize 1100
    // gives 2 sectors: sector 1 count 1 fits because 1 <= 2 - 1, while sector 2 count 1 does not.
    return count <= sectorsInFile && sector <= sectorsInFile - count;
}

}  // namespace imagedrive
