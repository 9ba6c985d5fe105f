// The one drive the services of platform/drive_access.h forward to.
#pragma once

#include "platform/image_drive/image_drive.h"

namespace imagedrive {

// The drive served: unless another one has been put in the slot, the drive of
// ImageDriveFolder(), built at the first call and kept until the process ends (so the
// directory buffers it hands out stay valid as long as the caller may use them).
ImageDrive& ServedDrive();

// The slot behind ServedDrive(); null: the folder's drive.
ImageDrive*& ServedDriveSlot();

}  // namespace imagedrive
