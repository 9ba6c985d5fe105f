// Status words of the image drive, the layer that serves the drive services from a folder of
// files. They live in their own range (0xD0xx) so they never take one of the tool's own codes.
#pragma once

#include <cstdint>

// The service was called before the init it needs succeeded (InitKRDiskDLL for the disk
// services, InitKRTokiDLL as well for identify, the Opal reads and the reserve attributes).
constexpr uint32_t kDriveNotInitialised = 0xD001;
// The drive folder is missing or is not a folder.
constexpr uint32_t kDriveFolderInvalid = 0xD002;
// drive.json is missing, unreadable or invalid (bad JSON, a number past a double, a key twice in
// one object, wrong key, type or range).
constexpr uint32_t kDriveConfigInvalid = 0xD003;
// disk.img or smbr.img is missing, unreadable or not a regular file, or datastore.img is there
// but is not a regular file.
constexpr uint32_t kDriveImageInvalid = 0xD004;
// The disk id or drive number addresses none of the drive's images.
constexpr uint32_t kDriveUnknownDisk = 0xD005;
// A read or write reaches past the end of its image, or a directory does not fit in it (or grew
// while it was read).
constexpr uint32_t kDriveOutOfRange = 0xD006;
// The operating system failed a read, write or flush of an image or of reserve.json, or found no
// room for a write (which then changed no byte).
constexpr uint32_t kDriveIoError = 0xD007;
// A required pointer is null, the attribute size is not 4, or the direction is neither 0 nor 1.
constexpr uint32_t kDriveBadArgument = 0xD008;
// An Opal sector service was asked to write; only reads are served.
constexpr uint32_t kDriveWriteNotSupported = 0xD009;
// A DataStore read on a drive without datastore.img.
constexpr uint32_t kDriveNoDataStore = 0xD00A;
// A reserve attribute was read that has never been written (or reserve.json does not exist).
constexpr uint32_t kDriveAttributeNotSet = 0xD00B;
// reserve.json exists but is unreadable or invalid; it is left as it is.
constexpr uint32_t kDriveReserveInvalid = 0xD00C;
// A directory buffer could not be allocated.
constexpr uint32_t kDriveNoMemory = 0xD00D;
// KRC_C_CloseSession was given a handle that is not an open session.
constexpr uint32_t kDriveNoSession = 0xD00E;
