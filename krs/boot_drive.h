// Finds the boot disk, its identifiers and both copies of the KRS directory.
#pragma once

#include <cstdint>

struct BootDrive {
    uint16_t bootDiskId = 0;   // addresses the mirror copy
    uint16_t bootDiskNo = 0;   // zero-based drive number, for identify and the Opal reads
    uint16_t bootSedId = 0;    // bootDiskNo | 0xC0, addresses the SMBR copy
    uint32_t HWEDevice = 0;
    uint32_t HWEStatus = 0;
    uint8_t* mirrorDir = nullptr;  // owned by the drive services, never released
    uint8_t* smbrDir = nullptr;
};

// Runs the probe; returns 0 and fills drive, or the status that ends the mode (already logged).
uint32_t ProbeBootDrive(BootDrive& drive);
