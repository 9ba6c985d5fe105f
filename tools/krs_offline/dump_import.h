// Makes an image drive from the dump files that CheckKRS --dumpKRS writes on a customer's machine,
// so the check can be run, and a sync tried, on a copy of that machine's KRS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tools/krs_offline/dumped_copy.h"

namespace krsoffline {

struct ImportRequest {
    std::filesystem::path folder;                    // the new drive; must not exist, or be empty
    std::filesystem::path mirrorDump;                // dumpKRS_Mirror.krs
    std::filesystem::path smbrDump;                  // dumpKRS_SMBR.krs
    std::optional<std::filesystem::path> dataStoreDump;  // dumpKRS_DS.krs
    // Where the directory lies, in sectors from the copy's first (the dump file's sector), for a
    // copy whose entry 0 is wrong; no search is made then.
    std::optional<uint64_t> mirrorDirSector;
    std::optional<uint64_t> smbrDirSector;
};

struct ImportedDrive {
    DumpedCopy mirror;
    DumpedCopy smbr;
    bool dataStore = false;
    bool sameDumps = false;  // both dumps hold the same bytes: likely one copy dumped twice
};

// An image may not reach past this many bytes: 8 TiB, beyond any boot disk's KRS placement and
// within what common file systems allow for one sparse file.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 43;
// What the dump takes of the DataStore.
constexpr uint64_t kDataStoreDumpBytes = 0x100000;

// Checks both dumps (and the DataStore dump), then writes drive.json, disk.img, smbr.img and
// datastore.img into a temporary folder next to request.folder and renames it into place, so the
// drive appears whole or not at all. Each copy sits at its own sectors of a sparse image just
// long enough to hold it. The folder and its files are owner-only: they hold key material.
// Each dump is opened once: what is copied is what was checked, and a file whose size changed
// meanwhile is refused. A mirror dump named like the SMBR dump, or the other way round, is refused
// before anything is read. Throws ImportRefused (bad input, with the file and the reason),
// krsdrive::StoppedBySignal (SIGINT, SIGTERM or SIGHUP arrived) or std::runtime_error (the system
// failed); nothing is left behind in any case.
ImportedDrive ImportDumps(const ImportRequest& request);

}  // namespace krsoffline
