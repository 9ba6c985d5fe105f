// Every write of a sync goes through here, so that a corrupted entry can never aim one outside
// the copy it belongs to, nor at a copy whose directory is not where its entry 0 says, nor carry
// data read from outside the source copy.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "check/check_state.h"
#include "krs/boot_drive.h"
#include "krs/drive_calls.h"
#include "krs/krs_entry.h"
#include "krs/sector_run.h"

enum class CopySide { Mirror, Smbr };

class SyncWriter {
public:
    // Takes each copy's bounds from its directory as it stands now, before any sync: the copy's
    // extent from entry 1, the directory's own sectors from entry 0, what the directory buffer
    // holds, and the directory's first sector as it was read. Nothing a sync copies into the
    // entries later moves these bounds.
    SyncWriter(const BootDrive& drive, CheckState& state);

    // Writes the target's whole directory back where its entry 0 now puts it.
    void WriteDirectory(CopySide target);
    // Writes secCount sectors of key-file data, read from sourceSecStart of the other copy, at
    // secStart of the target.
    void WriteKeyFile(CopySide target, const uint8_t* data, uint64_t sourceSecStart, uint64_t secStart,
                      uint32_t secCount);

private:
    // Whether the directory on the disk was found where entry 0 puts it.
    enum class OnDisk { Unread, Confirmed, Refused };

    struct Target {
        uint8_t* dir;
        uint16_t diskId;
        const char* idName;        // how the write logs name diskId
        CopyRead reads;            // how a failed read of this copy is logged
        SectorRun copy;            // entry 1: the whole copy
        SectorRun directory;       // entry 0: the directory itself
        uint64_t bufferSectors;    // what ReadKRDir's buffer holds
        std::array<uint8_t, kSectorSize> firstSector{};  // the directory's first sector as read
        bool directoryRefused = false;
        OnDisk onDisk = OnDisk::Unread;
        std::string whyRefused{};  // when onDisk is Refused
    };

    static Target Bounds(uint8_t* dir, uint16_t diskId, const char* idName, CopyRead reads);
    Target& Of(CopySide side) { return side == CopySide::Mirror ? mirror_ : smbr_; }
    const Target& SourceOf(CopySide target) const { return target == CopySide::Mirror ? smbr_ : mirror_; }
    // Empty when the copy may take a write; else why it may not. The first time it is asked it
    // reads the directory's first sector back from where entry 0 puts it.
    std::string WhyCopyRefused(Target& target);
    // Logs why a write is not made, lists it in the state and counts it as a failed sync write.
    void Refuse(const char* what, const Target& target, SectorRun write, uint32_t status, const std::string& why);

    CheckState& state_;
    Target mirror_;
    Target smbr_;
};
