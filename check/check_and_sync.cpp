#include "check/check_and_sync.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "check/check_state.h"
#include "check/key_file_check.h"
#include "check/mismatch_report.h"
#include "krs/boot_drive.h"
#include "krs/krs_directory.h"
#include "krs/status_codes.h"
#include "platform/drive_access.h"
#include "platform/log_service.h"

namespace {

constexpr uint32_t kTokenCode = 0x81;
constexpr uint32_t kDirectoryLogMinimum = 512;

// One directory copy as the check sees it. Its length and the sectors its buffer holds are taken
// once, before the walk: a sync may change entry 0 later, but neither the walk's bounds nor the
// buffer grow with it.
struct DirectoryCopy {
    uint8_t* dir;
    uint32_t length;           // entry 0's size as first read
    uint32_t capacitySectors;  // sectors the buffer from ReadKRDir is known to hold
    uint16_t diskId;
    const char* idName;  // how the write-back log names diskId
    const char* label;   // how the directory log names the copy
};

DirectoryCopy DescribeCopy(uint8_t* dir, uint16_t diskId, const char* idName, const char* label) {
    const uint32_t length = DirectoryLength(dir);
    return DirectoryCopy{dir, length, std::max<uint32_t>(1, SectorsCovering(length)), diskId, idName, label};
}

// Bytes of the buffer that may be read: the length, but never past what the buffer is known to
// hold (a length near 2^32 rounds to a single sector).
uint32_t ReadableBytes(const DirectoryCopy& copy) {
    const uint64_t capacityBytes = uint64_t{copy.capacitySectors} * kSectorSize;
    return static_cast<uint32_t>(std::min<uint64_t>(copy.length, capacityBytes));
}

void LogDirectory(const DirectoryCopy& copy) {
    TsLogAudit(8, "%s(DIR): 0x%x bytes", copy.label, copy.length);
    TsLogHexdump(8, copy.dir, std::max(ReadableBytes(copy), kDirectoryLogMinimum));
}

// Writes the whole target directory back, its extent read from its entry 0 now. A count beyond
// the buffer is never written: it would put memory past the buffer on the disk.
void WriteBackDirectory(const DirectoryCopy& target, CheckState& state) {
    const KrsEntry self = EntryAt(target.dir, 0);
    const unsigned long long secStart = self.SecStart();
    const uint32_t secCount = SectorsCovering(self.Size());
    uint32_t result = 0;
    if (secCount > target.capacitySectors) {
        TsLogAudit(2,
                   "SectorWrite(%s:%x, secStart:0x%llx secCount:0x%x) not made: directory buffer holds 0x%x sectors.",
                   target.idName, static_cast<unsigned>(target.diskId), secStart, secCount, target.capacitySectors);
        result = kStatusDirWriteTooLong;
    } else {
        result = SectorWrite(target.diskId, target.dir, secStart, secCount);
        TsLogAudit(5, "SectorWrite(%s:%x, secStart:0x%llx secCount:0x%x) status 0x%x", target.idName,
                   static_cast<unsigned>(target.diskId), secStart, secCount, result);
    }
    state.RecordSyncWrite(result);
}

// Only flags and size travel; secStart and the uninterpreted tail stay with their own copy.
void CopyDirectoryFields(const KrsEntry& from, const KrsEntry& to) {
    to.SetFlags(from.Flags());
    to.SetSize(from.Size());
}

class DirectoryCheck {
public:
    DirectoryCheck(const BootDrive& drive, const SyncRequest& request, CheckState& state)
        : drive_(drive),
          request_(request),
          state_(state),
          mirror_(DescribeCopy(drive.mirrorDir, drive.bootDiskId, "bootDiskId", "KRS_mirror")),
          smbr_(DescribeCopy(drive.smbrDir, drive.bootSedId, "bootSedId", "KRS_SMBR")) {}

    void Run() {
        LogDirectory(mirror_);
        LogDirectory(smbr_);
        WalkDirectory(mirror_.dir, ReadableBytes(mirror_), [this](KrsEntry entry) { return CheckEntry(entry); });
        // Mismatches are findings, not errors; a sync write that failed is one.
        if (state_.status == 0 && state_.syncWriteFailed) state_.status = state_.syncStatus;
    }

private:
    WalkStep CheckEntry(const KrsEntry& mirrorEntry) {
        if (!mirrorEntry.HasDbkExtension()) return WalkStep::Continue;

        const std::optional<KrsEntry> found = FindSmbrEntry(smbr_.dir, ReadableBytes(smbr_), mirrorEntry);
        if (!found) {
            TsLogAudit(8, "Fail to find entry in KRS in SMBR:");
            TsLogHexdump(8, mirrorEntry.Bytes(), kKrsEntrySize);
            state_.status = kStatusNoDirectory;
            return WalkStep::Stop;
        }
        const KrsEntry& smbrEntry = *found;

        if (mirrorEntry.Flags() != smbrEntry.Flags() || mirrorEntry.Size() != smbrEntry.Size())
            HandleDirectoryMismatch(mirrorEntry, smbrEntry);

        const uint32_t keyFileStatus = CheckKeyFileData(mirrorEntry, smbrEntry, drive_, request_, state_);
        if (keyFileStatus != 0) {
            state_.status = keyFileStatus;
            return WalkStep::Stop;
        }
        return WalkStep::Continue;
    }

    void HandleDirectoryMismatch(const KrsEntry& mirrorEntry, const KrsEntry& smbrEntry) {
        TsLogAudit(8, "Mis-match found in DIR:");
        TsLogHexdump(8, mirrorEntry.Bytes(), kKrsEntrySize);
        TsLogHexdump(8, smbrEntry.Bytes(), kKrsEntrySize);

        ReportMismatch(kDirectoryMismatch, "mis-match in DIR:\n", mirrorEntry, smbrEntry, request_, state_);

        if (!request_.syncRequested) return;
        if (request_.syncDirection == 0) {
            CopyDirectoryFields(mirrorEntry, smbrEntry);
            WriteBackDirectory(smbr_, state_);
        } else {
            CopyDirectoryFields(smbrEntry, mirrorEntry);
            WriteBackDirectory(mirror_, state_);
        }
    }

    const BootDrive& drive_;
    const SyncRequest& request_;
    CheckState& state_;
    const DirectoryCopy mirror_;
    const DirectoryCopy smbr_;
};

void PrintFinalReport(CheckState& state, const SyncRequest& request) {
    if (state.session != -1) KRC_C_CloseSession(state.session);

    if (state.ret != 0)
        std::printf("Alert - KRS mis-match has been found, ret = %d\n", state.ret);
    else
        std::printf("KRS matches, sync is not needed!\n");

    if (state.autoBootMismatch)
        std::printf("Alert - AutoBoot Slots do not match!\n");
    else
        std::printf("AutoBoot Slots match!\n");

    if (state.ret != 0 && request.syncRequested) {
        const bool toSmbr = request.syncDirection == 0;
        std::printf("KRS has been synced from %s to %s, status 0x%x\n", toSmbr ? "mirror" : "SMBR",
                    toSmbr ? "SMBR" : "mirror", state.syncStatus);
    }
}

}  // namespace

uint32_t RunCheckAndSync(bool syncRequested, int32_t syncValue, bool consoleVerbose) {
    // Any non-zero value asks for SMBR=>Mirror.
    if (syncValue != 0) syncValue = 1;
    const SyncRequest request{syncRequested, syncValue, consoleVerbose};

    CheckState state;
    state.session = -1;
    uint8_t context[8] = {};
    const uint32_t tokenStatus = InitTTOKI(kTokenCode, &state.session, context);
    if (tokenStatus != 0) {
        TsLogAudit(2, "InitTTOKI(%x) failed with status 0x%x, exits.", kTokenCode, tokenStatus);
        state.status = tokenStatus;
    } else {
        BootDrive drive;
        state.status = ProbeBootDrive(drive);
        if (state.status == 0) DirectoryCheck(drive, request, state).Run();
    }

    PrintFinalReport(state, request);
    return state.status;
}
