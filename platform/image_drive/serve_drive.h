// Serving a drive of one's own through the services of platform/drive_access.h, so the tool's
// modes run on it: for tests, fuzz targets and krsdrive's dry runs, never the tool itself.
#pragma once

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

}  // namespace imagedrive
