// For tests and fuzzing only: lets one process serve several image drives in turn, hold a drive in
// memory instead of a folder, and step in between the two reads of a directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Forgets the loaded folder, the inits, the open sessions, the fault counts and the directory read
// hook. Directory buffers already handed out stay valid. The drive stays in memory or on files.
void ResetImageDriveForTests();

// Frees every directory buffer that ReadKRDir has handed out: all earlier pointers become invalid.
// A process that runs many drives in turn (a fuzzer) calls it between runs so memory stays bounded.
void ReleaseDirectoryBuffersForTests();

// Called by ReadKRDir after it has read the directory's first sector and sized the buffer, before
// it reads the whole directory (empty: nothing is called). Lets a test change the image in between.
void SetDirectoryReadHookForTests(std::function<void()> hook);

// A drive held in memory: the contents of the folder's files. Everything but the file I/O is
// shared with a drive on files: drive.json is parsed and checked the same way, faults and the
// trace work the same, log lines name the files of ImageDriveFolder() as if they were there.
struct InMemoryDrive {
    std::string config;                              // drive.json
    std::vector<uint8_t> disk;                       // disk.img
    std::vector<uint8_t> smbr;                       // smbr.img
    std::optional<std::vector<uint8_t>> datastore;   // datastore.img; absent: no file
    std::optional<std::string> reserve;              // reserve.json; absent: no file
};

enum class InMemoryFile { Disk, Smbr, DataStore };

// Serves the drive services from drive (loaded at the next service call) until the next
// UseInMemoryDrive or UseFileDrive; resets the drive state and empties the in-memory trace.
// Writes change the images held here, which keep their sizes.
void UseInMemoryDrive(InMemoryDrive drive);
// Back to the folder (the default); resets the drive state and drops the in-memory drive.
void UseFileDrive();

// The in-memory drive's current contents: an image (empty when the drive is on files or has no
// such image), reserve.json, and the trace lines (no line ends) recorded since UseInMemoryDrive
// when drive.json asks for a trace.
const std::vector<uint8_t>& InMemoryImage(InMemoryFile which);
const std::optional<std::string>& InMemoryReserve();
const std::vector<std::string>& InMemoryTrace();
