// A drive folder that appears whole or not at all: its files are written into a private temporary
// folder beside the target, which is renamed into place at the end. Shared by the demo and the
// import, whose drives may hold a customer's key material.
#pragma once

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace krsdrive {

// The folder a path names, also when given with a trailing slash ("new/" is "new", not a folder
// inside it).
std::filesystem::path WithoutTrailingSlash(const std::filesystem::path& folder);

// Why folder may not become a new drive, or empty when it may: it must not exist, or be an empty
// folder of this user's own (not a link). Another user's empty folder is refused, since that user
// could put links into it while the drive is written.
std::string NewDriveTargetProblem(const std::filesystem::path& folder);

// Thrown when SIGINT, SIGTERM or SIGHUP arrived while a drive was being written; the temporary
// folder is gone by the time it reaches the caller, who should then end by that signal.
class StoppedBySignal : public std::runtime_error {
public:
    explicit StoppedBySignal(int signal);
    int Signal() const { return signal_; }

private:
    int signal_;
};

// While it lives, SIGINT, SIGTERM and SIGHUP only record that the run is to stop (the writer
// checks between chunks and cleans up), and SIGXFSZ is ignored so a file size limit becomes a
// failed write. The earlier handlers come back when it ends; a signal that arrived after the last
// check is delivered then.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Throws StoppedBySignal when one of the stop signals has arrived.
    void ThrowIfStopped();

private:
    struct sigaction saved_[4];
    bool reported_ = false;
};

class NewDriveFolder {
public:
    // Makes the temporary folder ".NAME.KIND-PID-XXXXXX" beside target (owner-only) and holds a
    // lock on it while this object lives. Temporary folders of earlier runs in the same place
    // whose process is gone (the lock is free) are removed first: a killed run leaves nothing
    // for long. Throws std::runtime_error when the folder cannot be made.
    NewDriveFolder(const std::filesystem::path& target, const std::string& kind);
    // Removes the temporary folder unless it was moved into place.
    ~NewDriveFolder();
    NewDriveFolder(const NewDriveFolder&) = delete;
    NewDriveFolder& operator=(const NewDriveFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Renames the finished folder to target. rename never follows a link at target and fails on
    // anything but an absent name or an empty folder, so nothing put there meanwhile is written.
    void MoveIntoPlace();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int lock_ = -1;
};

// Removes the temporary folders of runs that no longer live from folder (those of this user,
// named as NewDriveFolder names them, whose lock can be taken). Failures are ignored: clearing is
// a courtesy, not part of the run.
void RemoveStaleDriveFolders(const std::filesystem::path& folder);

}  // namespace krsdrive
