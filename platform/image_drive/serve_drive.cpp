/*
 * Puts a drive in the served slot for the object's lifetime, then restores the previous one.
 */
#include "platform/image_drive/serve_drive.h"

#include "platform/image_drive/served_drive.h"

namespace imagedrive {

ServeDrive::ServeDrive(ImageDrive& drive) : previous_(ServedDriveSlot()) { ServedDriveSlot() = &drive; }

ServeDrive::~ServeDrive() { ServedDriveSlot() = previous_; }

}  // namespace imagedrive
