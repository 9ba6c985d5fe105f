// For tests and fuzzing only: step in between the two reads of a directory. (A drive of the test's
// own is served through platform/image_drive/serve_drive.h.)
#pragma once

#include <functional>

#include "platform/image_drive/drive_source.h"

namespace imagedrive {

// source, with hook called between the two reads of a directory: after ReadKRDir has read the
// directory's first sector and sized its buffer, before it reads the whole directory (that is,
// before any read at the offset where an image's previous read, of one sector, started). Lets a
// test change the image in between.
DriveSource WithDirectoryReadHook(DriveSource source, std::function<void()> hook);

}  // namespace imagedrive
