/*
 * Runs the check-and-sync mode. After a token session opens and the boot drive is probed,
 * DirectoryCheck walks the mirror directory. For each entry with a DBK extension it finds the SMBR
 * twin by name, compares flags and size and then the key-file data, and on request copies one side
 * over the other through a SyncWriter. All parts share one CheckState: its status ends the walk,
 * while its ret and AutoBoot flag feed the final report. PrintFinalReport runs on every path and
 * first closes any open session.
 */
#include "check/check_and_sync.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "check/check_state.h"
#include "check/key_file_check.h"
#include "check/mismatch_report.h"
#include "check/sync_writer.h"
#include "krs/boot_drive.h"
#include "krs/entry_comparison.h"
#include "krs/krs_directory.h"
#include "krs/smbr_name_index.h"
#include "krs/status_codes.h"
#include "platform/drive_access.h"
#include "platform/log_service.h"

namespace {

constexpr uint32_t kTokenCode = 0x81;
// Each dump shows at least 512 bytes even when entry 0 gives a shorter length. For example, a
// length of 0x40 still dumps 0x200 bytes.
constexpr uint32_t kDirectoryLogMinimum = 512;

// One directory copy as the check sees it. Its length is taken once, before the walk: a sync may
// change entry 0 later, but the walk's bounds do not move with it.
struct DirectoryCopy {
    uint8_t* dir;
    uint32_t length;    // entry 0's size as first read
    const char* label;  // how the directory log names the copy
};

DirectoryCopy DescribeCopy(uint8_t* dir, const char* label) { return DirectoryCopy{dir, DirectoryLength(dir), label}; }

void LogDirectory(const DirectoryCopy& copy) {
    TsLogAudit(8, "%s(DIR): 0x%x bytes", copy.label, copy.length);
    TsLogHexdump(8, copy.dir, std::max(copy.length, kDirectoryLogMinimum));
}

// Only flags and size travel; secStart and the uninterpreted tail stay with their own copy.
void CopyDirectoryFields(const KrsEntry& from, const KrsEntry& to) {
    to.SetFlags(from.Flags());
    to.SetSize(from.Size());
}

class DirectoryCheck {
public:
    // Members are built in declaration order, so smbr_ is set before smbrNames_ indexes it.
    // writer_ also takes its bounds here, before any sync changes an entry.
    DirectoryCheck(const BootDrive& drive, const SyncRequest& request, CheckState& state)
        : drive_(drive),
          request_(request),
          state_(state),
          mirror_(DescribeCopy(drive.mirrorDir, "KRS_mirror")),
          smbr_(DescribeCopy(drive.smbrDir, "KRS_SMBR")),
          writer_(drive, state),
          smbrNames_(smbr_.dir, smbr_.length) {}

    void Run() {
        LogDirectory(mirror_);
        LogDirectory(smbr_);
        // The drive hands out the whole length in whole sectors, so the walk reaches all of it.
        WalkDirectory(mirror_.dir, mirror_.length, [this](KrsEntry entry) { return CheckEntry(entry); });
        // Mismatches are findings, not errors; a sync write that failed is one.
        if (state_.status == 0 && state_.syncWriteFailed) state_.status = state_.syncStatus;
    }

private:
    // Entries without a DBK extension are passed over. A mirror entry whose twin the SMBR index
    // cannot find sets kStatusNoDirectory and stops the walk.
    WalkStep CheckEntry(const KrsEntry& mirrorEntry) {
        if (!mirrorEntry.HasDbkExtension()) return WalkStep::Continue;

        const std::optional<KrsEntry> found = smbrNames_.Find(mirrorEntry);
        if (!found) {
            TsLogAudit(8, "Fail to find entry in KRS in SMBR:");
            TsLogHexdump(8, mirrorEntry.Bytes(), kKrsEntrySize);
            state_.status = kStatusNoDirectory;
            return WalkStep::Stop;
        }
        const KrsEntry& smbrEntry = *found;

        if (DirectoryFieldsDiffer(mirrorEntry.Flags(), mirrorEntry.Size(), smbrEntry.Flags(), smbrEntry.Size()))
            HandleDirectoryMismatch(mirrorEntry, smbrEntry);

        // Only a failing key-file step, such as a read or an allocation, returns non-zero here. A
        // data mismatch returns 0 and the walk goes on.
        const uint32_t keyFileStatus = CheckKeyFileData(mirrorEntry, smbrEntry, drive_, request_, state_, writer_);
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
        // CheckAndSync has already reduced the direction to 0 or 1. With 0 the mirror's fields go
        // into the SMBR entry and the SMBR directory is written.
        if (request_.syncDirection == 0) {
            CopyDirectoryFields(mirrorEntry, smbrEntry);
            writer_.WriteDirectory(CopySide::Smbr);
        } else {
            CopyDirectoryFields(smbrEntry, mirrorEntry);
            writer_.WriteDirectory(CopySide::Mirror);
        }
    }

    const BootDrive& drive_;
    const SyncRequest& request_;
    CheckState& state_;
    const DirectoryCopy mirror_;
    const DirectoryCopy smbr_;
    SyncWriter writer_;
    const SmbrNameIndex smbrNames_;  // built once: a search per entry from the start is quadratic
};

// ret chooses the first line. The sync line appears only when a mismatch was found and a sync was
// asked for. It shows syncStatus: the first failed write's result, or else the last result.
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

// A failed token init skips the probe and the check but still reaches the report. A failed probe
// skips only the check.
CheckOutcome CheckAndSync(bool syncRequested, int32_t syncValue, bool consoleVerbose) {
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
    // refusedWrites is moved out because state is not read after this.
    return CheckOutcome{state.status, state.ret, state.autoBootMismatch, std::move(state.refusedWrites)};
}

uint32_t RunCheckAndSync(bool syncRequested, int32_t syncValue, bool consoleVerbose) {
    return CheckAndSync(syncRequested, syncValue, consoleVerbose).status;
}
