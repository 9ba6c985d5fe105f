#include "dump/dump_files.h"

#include <functional>

#include "krs/boot_drive.h"
#include "krs/drive_calls.h"
#include "krs/krs_directory.h"
#include "krs/status_codes.h"
#include "platform/drive_access.h"
#include "platform/log_service.h"
#include "platform/ts_byte_array.h"
#include "platform/ts_file.h"
#include "platform/ts_string.h"

using Tessivar::TsByteArray;
using Tessivar::TsFile;
using Tessivar::TsString;

namespace {

// One transfer of at most this many sectors keeps memory bounded whatever the extent.
constexpr uint32_t kChunkSectors = 0x800;
constexpr unsigned kTransferBytes = kChunkSectors * kSectorSize;  // 0x100000
// The DataStore dump is its first 0x100000 bytes, in one read.
constexpr uint32_t kDataStoreSectors = 0x800;

constexpr const char* kPrefix = "dumpKRS_";
constexpr const char* kMirrorSuffix = "Mirror.krs";
constexpr const char* kSmbrSuffix = "SMBR.krs";
constexpr const char* kDataStoreSuffix = "DS.krs";

// Where a KRS copy lies: entry 1 of its directory describes the whole copy. Only whole sectors
// are dumped; a partial last sector is dropped.
struct Extent {
    uint64_t secStart;
    uint32_t secCount;
};

Extent WholeCopyExtent(uint8_t* dir) {
    KrsEntry whole = EntryAt(dir, 1);
    return {whole.SecStart(), whole.Size() >> 9};
}

// Reads secNum sectors from secStart into buffer; logs its own failure; returns the status.
using ChunkRead = std::function<uint32_t(void* buffer, uint64_t secStart, uint32_t secNum)>;

// The mode's status: the first failure met. A dump that lost data must not look like a success.
class FirstFailure {
public:
    void Note(uint32_t status) {
        if (status_ == 0) status_ = status;
    }
    uint32_t Status() const { return status_; }

private:
    uint32_t status_ = 0;
};

// One dump file in the making. Once opening or writing it has failed, it takes no further chunk:
// a later chunk written after a lost one would shift the sectors and make a misleading dump. The
// file counts as written only once it is flushed and closed. A failure is logged once per file,
// with the system's reason.
class DumpFile {
public:
    DumpFile(TsFile& file, const TsString& prefix, const char* suffix, FirstFailure& failures)
        : file_(file), prefix_(prefix), suffix_(suffix), failures_(failures) {}

    void Open() {
        int result = file_.Open(prefix_ + TsString(suffix_), TsFile::ModeCreateWrite);
        if (result != TsFile::Ok) Fail("Open", result);
    }

    void Write(const TsByteArray& array) {
        if (broken_) return;
        int result = file_.Write(array);
        if (result != TsFile::Ok) Fail("Write", result);
    }

    void Close() {
        if (broken_) {
            file_.Close();  // releases a file that failed on a write; already reported
            return;
        }
        int result = file_.Close();
        if (result != TsFile::Ok) Fail("Close", result);
    }

private:
    void Fail(const char* operation, int result) {
        TsLogAudit(2, "TsFile::%s(%s%s) failed with status 0x%x (%s).", operation, prefix_.c_str(), suffix_,
                   static_cast<unsigned>(result), file_.LastReason().c_str());
        failures_.Note(static_cast<uint32_t>(result));
        broken_ = true;
    }

    TsFile& file_;
    const TsString& prefix_;
    const char* suffix_;
    FirstFailure& failures_;
    bool broken_ = false;
};

// Copies secCount sectors from secStart into the file, chunk by chunk through transferArray,
// which arrives at its full size. A failed read ends this file only; what was written stays.
void CopyExtent(Extent extent, const ChunkRead& read, TsByteArray& transferArray, DumpFile& out,
                FirstFailure& failures) {
    uint64_t secStart = extent.secStart;
    uint32_t secCount = extent.secCount;
    uint32_t secNum = kChunkSectors;
    while (secCount != 0) {
        if (secCount < secNum) {
            // Only a short last chunk: each Write must carry exactly the sectors just read.
            secNum = secCount;
            transferArray.SetSize(secNum * kSectorSize);
        }
        uint32_t status = read(transferArray.Buffer(), secStart, secNum);
        if (status != 0) {
            failures.Note(status);
            return;
        }
        out.Write(transferArray);
        secStart += secNum;
        secCount -= secNum;
    }
}

}  // namespace

uint32_t RunDump() {
    BootDrive drive;
    uint32_t status = ProbeBootDrive(drive);
    if (status != 0) return status;

    // Both extents are fixed before any file exists.
    const Extent mirrorExtent = WholeCopyExtent(drive.mirrorDir);
    const Extent smbrExtent = WholeCopyExtent(drive.smbrDir);

    FirstFailure failures;
    // Declared first so it is released last, after the array and the name prefix.
    TsFile file;
    const TsString prefix(kPrefix);

    DumpFile mirrorFile(file, prefix, kMirrorSuffix, failures);
    mirrorFile.Open();
    TsByteArray transferArray;
    transferArray.SetSize(kTransferBytes);
    const uint16_t bootDiskId = drive.bootDiskId;
    CopyExtent(
        mirrorExtent,
        [bootDiskId](void* buffer, uint64_t secStart, uint32_t secNum) {
            return ReadCopySectors(CopyRead::Mirror, bootDiskId, buffer, secStart, secNum);
        },
        transferArray, mirrorFile, failures);
    mirrorFile.Close();

    const uint16_t bootDiskNo = drive.bootDiskNo;
    DumpFile smbrFile(file, prefix, kSmbrSuffix, failures);
    smbrFile.Open();
    transferArray.SetSize(kTransferBytes);
    CopyExtent(
        smbrExtent,
        [bootDiskNo](void* buffer, uint64_t secStart, uint32_t secNum) {
            // The Opal sector service addresses the shadow MBR with 32 bits: a chunk whose first
            // or last sector does not fit is not read, or its bytes would come from elsewhere.
            const bool fits = secStart <= UINT32_MAX && secStart + secNum - 1 <= UINT32_MAX;
            uint32_t result = fits ? OPAL_SectorReadWrite(bootDiskNo, buffer, static_cast<uint32_t>(secStart),
                                                          secNum, nullptr, 0)
                                   : kStatusSmbrSectorBeyond32Bits;
            if (result != 0)
                TsLogAudit(2,
                           "OPAL_SectorReadWrite(bootDiskNo:%x, secStart:0x%llx, secNum:%x) failed with status 0x%x.",
                           bootDiskNo, static_cast<unsigned long long>(secStart), secNum, result);
            return result;
        },
        transferArray, smbrFile, failures);
    smbrFile.Close();

    DumpFile dataStoreFile(file, prefix, kDataStoreSuffix, failures);
    dataStoreFile.Open();
    transferArray.SetSize(kTransferBytes);
    status = OPAL_SectorReadWriteDS(bootDiskNo, transferArray.Buffer(), 0, kDataStoreSectors, nullptr, 0);
    if (status != 0) {
        // The file object's release closes the file, left empty.
        TsLogAudit(2, "OPAL_SectorReadWriteDS(bootSedId:%x, secStart:0, secNum:%x) failed with status 0x%x.",
                   bootDiskNo, kDataStoreSectors, status);
        return status;
    }
    dataStoreFile.Write(transferArray);
    dataStoreFile.Close();
    return failures.Status();
}
