// For tests and fuzzing only: serve a drive of the test's own through the services of
// platform/drive_access.h, and step in between the two reads of a directory.
#pragma once

#include <functional>

#include "platform/image_drive/drive_source.h"
#include "platform/image_drive/image_drive.h"

namespace imagedrive {

// While it lives, the services of platform/drive_access.h forward to drive; then to the drive
// they forwarded to before.
class ServeDrive {
public:
    explicit ServeDrive(ImageDrive& drive);
    ~ServeDrive();
    ServeDrive(const ServeDrive&) = delete;
    ServeDrive& operator=(const ServeDrive&) = delete;

private:
    ImageDrive* previous_;
};

// source, with hook called between the two reads of a directory: after ReadKRDir has read the
// directory's first sector and sized its buffer, before it reads the whole directory (that is,
// before any read at the offset where an image's previous read, of one sector, started). Lets a
// test change the image in between.
DriveSource WithDirectoryReadHook(DriveSource source, std::function<void()> hook);

}  // namespace imagedrive
