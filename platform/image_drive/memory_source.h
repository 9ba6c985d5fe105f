// An image drive held in memory: the contents of a drive folder's files, served with the same
// rules as the folder itself (drive.json checked the same way, faults and the trace alike, log
// lines naming the folder's files as if they were there). For tests, fuzzers and dry runs, which
// hand such a drive to the tool's modes with serve_drive.h; the shipped tool never holds a drive
// in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/image_drive/drive_source.h"

namespace imagedrive {

struct DriveFiles {
    std::string config;                              // drive.json
    std::vector<uint8_t> disk;                       // disk.img
    std::vector<uint8_t> smbr;                       // smbr.img
    std::optional<std::vector<uint8_t>> datastore;   // datastore.img; absent: no file
    std::optional<std::string> reserve;              // reserve.json; absent: no file
    std::vector<std::string> trace;                  // calls.log's lines, when drive.json asks
    // An image the folder drive could open for reading only: why it could not write it (errno),
    // else 0. Each write to it then fails with that reason, as on the folder.
    int diskWriteError = 0;
    int smbrWriteError = 0;
};

// A drive served from files, which the caller keeps alive as long as the drive: writes change the
// images held there (which keep their sizes), reserve.json and the trace lines. folder is the
// folder the log lines name.
DriveSource MemorySource(DriveFiles& files, std::filesystem::path folder);

// Reads the files of a drive folder into memory, as they stand; the drive built on them then
// judges them as it would the folder, an image it could not open for writing included. Returns 0, or the status the inits of a drive on that
// folder would give, with problem set to the file and what is wrong with it.
uint32_t ReadDriveFiles(const std::filesystem::path& folder, DriveFiles& files, std::string& problem);

}  // namespace imagedrive
