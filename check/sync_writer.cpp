#include "check/sync_writer.h"

#include <cstring>

#include "krs/drive_calls.h"
#include "krs/krs_directory.h"
#include "krs/status_codes.h"
#include "platform/drive_access.h"
#include "platform/format_text.h"
#include "platform/log_service.h"

namespace {

// Entry 1 lies inside a directory only from this length on.
constexpr uint32_t kLengthWithEntryOne = kKrsEntrySize + 1;

std::string Where(SectorRun run) {
    return FormatText("secStart:0x%llx secCount:0x%llx", static_cast<unsigned long long>(run.start),
                  static_cast<unsigned long long>(run.count));
}

}  // namespace

SyncWriter::SyncWriter(const BootDrive& drive, CheckState& state)
    : state_(state),
      mirror_(Bounds(drive.mirrorDir, drive.bootDiskId, "bootDiskId", CopyRead::Mirror)),
      smbr_(Bounds(drive.smbrDir, drive.bootSedId, "bootSedId", CopyRead::Smbr)) {}

SyncWriter::Target SyncWriter::Bounds(uint8_t* dir, uint16_t diskId, const char* idName, CopyRead reads) {
    const KrsEntry self = EntryAt(dir, 0);
    const KrsEntry whole = EntryAt(dir, 1);
    const uint32_t length = self.Size();
    // Entry 1 speaks for the copy only when it is part of the directory's used part; otherwise
    // the copy has no known extent and no sync write may land in it.
    SectorRun copy;
    if (length >= kLengthWithEntryOne && self.InUse() && whole.InUse())
        copy = SectorRun{whole.SecStart(), SectorsCovering(whole.Size())};
    // A directory holds at least the sector of its entry 0.
    Target target{dir, diskId, idName, reads, copy, SectorRun{self.SecStart(), DirectoryBufferSectors(length)},
                  DirectoryBufferSectors(length)};
    // The buffer holds at least one sector.
    std::memcpy(target.firstSector.data(), dir, kSectorSize);
    return target;
}

std::string SyncWriter::WhyCopyRefused(Target& target) {
    if (target.onDisk == OnDisk::Unread) {
        // Entry 0 may name another sector than the one the directory was read from; a write
        // aimed by it would land on whatever lies there. So the directory must be found there.
        target.onDisk = OnDisk::Refused;
        if (!Inside(target.directory, target.copy)) {
            target.whyRefused =
                "its directory (" + Where(target.directory) + ") is not inside the KRS copy (" + Where(target.copy) + ").";
            return target.whyRefused;
        }
        std::array<uint8_t, kSectorSize> onDisk{};
        const uint64_t secStart = target.directory.start;
        if (ReadCopySectors(target.reads, target.diskId, onDisk.data(), secStart, 1) != 0) {
            target.whyRefused = "its directory could not be read back.";
        } else if (onDisk != target.firstSector) {
            target.whyRefused = FormatText("sector 0x%llx does not hold the directory that was read.",
                                       static_cast<unsigned long long>(secStart));
        } else {
            target.onDisk = OnDisk::Confirmed;
        }
    }
    return target.onDisk == OnDisk::Confirmed ? std::string() : target.whyRefused;
}

void SyncWriter::Refuse(const char* what, const Target& target, SectorRun write, uint32_t status,
                        const std::string& why) {
    TsLogAudit(2, "%s(%s:%x, %s) not made: %s", what, target.idName, static_cast<unsigned>(target.diskId),
               Where(write).c_str(), why.c_str());
    state_.refusedWrites.push_back({target.diskId, write.start, write.count, why});
    state_.RecordSyncWrite(status);
}

void SyncWriter::WriteDirectory(CopySide side) {
    Target& target = Of(side);
    const KrsEntry self = EntryAt(target.dir, 0);
    // secStart from entry 0 as it stands now (a sync never changes it), the count from its size,
    // which a sync may have changed.
    const SectorRun write{self.SecStart(), SectorsCovering(self.Size())};
    const char* what = "SectorWrite";

    if (target.directoryRefused) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy, "a directory write of this copy was refused.");
        return;
    }
    if (write.count == 0) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy, "it would write no sector.");
    } else if (write.count > target.bufferSectors) {
        // The sectors past the buffer are not the directory's: they would be memory put on the disk.
        Refuse(what, target, write, kStatusDirWriteTooLong,
               FormatText("directory buffer holds 0x%llx sectors.", static_cast<unsigned long long>(target.bufferSectors)));
    } else if (!Inside(write, target.copy)) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy,
               "outside the KRS copy (" + Where(target.copy) + ").");
    } else if (const std::string why = WhyCopyRefused(target); !why.empty()) {
        // Every later write to this copy is refused for the same reason.
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy, why);
        return;
    } else {
        const uint32_t secCount = static_cast<uint32_t>(write.count);  // at most the buffer's sectors
        const uint32_t result = SectorWrite(target.diskId, target.dir, write.start, secCount);
        TsLogAudit(5, "SectorWrite(%s:%x, secStart:0x%llx secCount:0x%x) status 0x%x", target.idName,
                   static_cast<unsigned>(target.diskId), static_cast<unsigned long long>(write.start), secCount,
                   result);
        state_.RecordSyncWrite(result);
        return;
    }
    // What the disk holds of this directory no longer matches what is in memory; writing key-file
    // data under it, or a later directory with this change in it, would only spread the damage.
    target.directoryRefused = true;
}

void SyncWriter::WriteKeyFile(CopySide side, const uint8_t* data, uint64_t sourceSecStart, uint64_t secStart,
                              uint32_t secCount) {
    Target& target = Of(side);
    const Target& source = SourceOf(side);
    const SectorRun write{secStart, secCount};
    // What was read from the source: the data to be written are only as good as where they came from.
    const SectorRun read{sourceSecStart, secCount};
    const char* what = "SectorWrite_KF";

    if (target.directoryRefused) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy, "a directory write of this copy was refused.");
    } else if (write.count == 0) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy, "it would write no sector.");
    } else if (!Inside(write, target.copy)) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy,
               "outside the KRS copy (" + Where(target.copy) + ").");
    } else if (Overlap(write, target.directory)) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy,
               "overlaps the directory (" + Where(target.directory) + ").");
    } else if (!Inside(read, source.copy)) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy,
               "its data (" + Where(read) + ") come from outside the source KRS copy (" + Where(source.copy) + ").");
    } else if (Overlap(read, source.directory)) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy,
               "its data (" + Where(read) + ") come from the source's directory (" + Where(source.directory) + ").");
    } else if (const std::string why = WhyCopyRefused(target); !why.empty()) {
        Refuse(what, target, write, kStatusSyncWriteOutsideCopy, why);
    } else {
        const uint32_t result = SectorWrite(target.diskId, data, secStart, secCount);
        TsLogAudit(5, "SectorWrite_KF(%s:%x, secStart:0x%llx secCount:0x%x) status 0x%x", target.idName,
                   static_cast<unsigned>(target.diskId), static_cast<unsigned long long>(secStart), secCount, result);
        state_.RecordSyncWrite(result);
    }
}
