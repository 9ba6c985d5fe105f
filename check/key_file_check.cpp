#include "check/key_file_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "check/mismatch_report.h"
#include "krs/drive_calls.h"
#include "krs/entry_comparison.h"
#include "krs/status_codes.h"
#include "platform/drive_access.h"
#include "platform/log_service.h"

namespace {

struct FreeDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using DataBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Zero-filled heap buffer, or null when it cannot be had. calloc leaves untouched pages unmapped,
// so a large buffer costs nothing until it is read into.
DataBuffer AllocateZeroed(uint64_t bytes) {
    return DataBuffer(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes), 1)));
}

}  // namespace

uint32_t CheckKeyFileData(const KrsEntry& mirrorEntry, const KrsEntry& smbrEntry, const BootDrive& drive,
                          const SyncRequest& request, CheckState& state, SyncWriter& writer) {
    // Only the SMBR side decides whether there is key-file data to compare, and how much.
    if (!HasKeyFileData(smbrEntry.Flags(), smbrEntry.Size())) return 0;

    const uint32_t size = smbrEntry.Size();
    // A 4 GiB buffer is refused as one that cannot be had; unlike a failed allocation it says so,
    // since it comes from the entry and not from the machine.
    if (size > kLargestKeyFileSize) {
        TsLogAudit(2, "Allocate KF buffer(name:%s, size:0x%x) failed with status 0x%x.", PrintableName(smbrEntry.Name()).c_str(),
                   size, kStatusNoMemory);
        return kStatusNoMemory;
    }
    const uint32_t secNum = static_cast<uint32_t>(SectorsCovering(size));  // at most 0x7FFFFF
    const uint64_t bufferBytes = uint64_t{secNum} * kSectorSize;

    // Both are taken before either is tested; each releases itself on every path.
    DataBuffer mirrorData = AllocateZeroed(bufferBytes);
    DataBuffer smbrData = AllocateZeroed(bufferBytes);
    if (!mirrorData || !smbrData) return kStatusNoMemory;

    const uint64_t mirrorStart = mirrorEntry.SecStart();
    const uint64_t smbrStart = smbrEntry.SecStart();

    uint32_t result = ReadCopySectors(CopyRead::Mirror, drive.bootDiskId, mirrorData.get(), mirrorStart, secNum);
    if (result != 0) return result;
    result = ReadCopySectors(CopyRead::Smbr, drive.bootSedId, smbrData.get(), smbrStart, secNum);
    if (result != 0) return result;

    if (std::memcmp(mirrorData.get(), smbrData.get(), size) == 0) return 0;

    TsLogAudit(8, "Mis-match found in DATA:");
    TsLogAudit(8, "KF from KRS-mirror: 0x%x bytes", mirrorEntry.Size());
    // The mirror's own size may exceed what was read for it; the dump stays inside the buffer.
    TsLogHexdump(8, mirrorData.get(), static_cast<uint32_t>(std::min<uint64_t>(mirrorEntry.Size(), bufferBytes)));
    TsLogAudit(8, "KF from KRS-SMBR: 0x%x bytes", size);
    TsLogHexdump(8, smbrData.get(), size);

    ReportMismatch(kKeyFileMismatch, "mis-match in DATA:\n", mirrorEntry, smbrEntry, request, state);

    // The data go to the sectors the target's own entry names; no data are ever moved.
    if (request.syncRequested) {
        if (request.syncDirection == 0)
            writer.WriteKeyFile(CopySide::Smbr, mirrorData.get(), mirrorStart, smbrStart, secNum);
        else
            writer.WriteKeyFile(CopySide::Mirror, smbrData.get(), smbrStart, mirrorStart, secNum);
    }
    return 0;
}
