// What an image drive is built from: the text of drive.json, the two images, the DataStore,
// reserve.json and somewhere for the call trace to go. A folder supplies them from its files
// (folder_source.h); tests, fuzzers and krsdrive's dry runs hold them in memory instead
// (memory_source.h). The drive's rules (checks of drive.json, ranges, faults, trace) are the same
// whichever source serves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/image_drive/image_store.h"

namespace imagedrive {

// Why the drive cannot be used: the status both inits return, and the file and what is wrong with
// it for their log line.
struct LoadFailure {
    uint32_t status = 0;
    std::filesystem::path file;
    std::string problem;
};

struct DriveImages {
    std::unique_ptr<ImageStore> disk;  // disk.img
    std::unique_ptr<ImageStore> smbr;  // smbr.img
};

struct DriveSource {
    // The folder whose files the log lines name, even when the files are held elsewhere.
    std::filesystem::path folder;
    // drive.json's text. false: the folder or the file cannot be used.
    std::function<bool(std::string& text, LoadFailure& failure)> readConfig;
    // Called once drive.json has been accepted. false: an image cannot be used.
    std::function<bool(DriveImages& images, LoadFailure& failure)> openImages;
    // Reads count sectors of datastore.img from sector: 0 or one of the drive's status words.
    // problem, when set, says what the system failed (for the log).
    std::function<uint32_t(void* buffer, uint64_t sector, uint64_t count, std::string& problem)>
        readDataStore;
    // The attribute rules of reserve_store.h on the source's reserve.json.
    std::function<uint32_t(uint32_t attr, int32_t& value, std::string& problem)> readReserve;
    std::function<uint32_t(uint32_t attr, int32_t value, std::string& problem)> writeReserve;
    // Takes one trace line (no line end); called only when drive.json asks for a trace.
    std::function<void(const std::string& line)> trace;
};

}  // namespace imagedrive
