#include "tools/krs_offline/sync_plan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "check/check_and_sync.h"
#include "cli/exit_report.h"
#include "krs/krs_sectors.h"
#include "platform/format_text.h"
#include "platform/image_drive/image_drive.h"
#include "platform/image_drive/image_drive_config.h"
#include "platform/image_drive/json_object_text.h"
#include "platform/image_drive/memory_source.h"
#include "platform/image_drive/serve_drive.h"
#include "platform/read_all.h"
#include "tools/krs_offline/copy_soundness.h"

namespace krsoffline {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void SystemFailure(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// While it lives, what the process prints to standard output goes to memory; Take() hands it
// over. The mode prints its report itself; this keeps that text off the terminal.
class ConsoleCapture {
public:
    ConsoleCapture() {
        std::fflush(stdout);
        memory_ = memfd_create("krsdrive-console", MFD_CLOEXEC);
        if (memory_ < 0) SystemFailure("cannot hold the console text");
        saved_ = dup(STDOUT_FILENO);  // -1 when standard output is closed: closed again after
        if (dup2(memory_, STDOUT_FILENO) < 0) {
            const int error = errno;
            Release();
            errno = error;
            SystemFailure("cannot capture the console text");
        }
    }
    ~ConsoleCapture() { Restore(); Release(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string Take() {
        Restore();
        const off_t size = lseek(memory_, 0, SEEK_END);
        if (size < 0) SystemFailure("cannot read the console text");
        std::string text(static_cast<size_t>(size), '\0');
        if (!ReadAll(memory_, text.data(), text.size(), 0)) SystemFailure("cannot read the console text");
        return text;
    }

private:
    void Restore() {
        if (restored_) return;
        restored_ = true;
        std::fflush(stdout);
        std::clearerr(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
        } else {
            close(STDOUT_FILENO);
        }
    }
    void Release() {
        if (saved_ >= 0) close(saved_);
        if (memory_ >= 0) close(memory_);
        saved_ = memory_ = -1;
    }

    int memory_ = -1;
    int saved_ = -1;
    bool restored_ = false;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// drive.json (accepted by the drive as config) with the call trace on: the plan takes the writes
// from the trace.
std::string WithTrace(const std::string& text, const imagedrive::DriveConfig& config) {
    if (config.trace) return text;
    std::string problem;
    nlohmann::json root;
    if (!imagedrive::ParseJsonObject(text, root, problem)) return text;
    root["trace"] = true;
    return root.dump(2) + "\n";
}

// The folder's files in memory, as the drive would read them.
struct HeldDrive {
    fs::path folder;
    imagedrive::DriveFiles files;
    imagedrive::DriveConfig config;  // drive.json as the drive reads it
};

HeldDrive Hold(const fs::path& folder) {
    HeldDrive held{folder, {}, {}};
    std::string problem;
    if (imagedrive::ReadDriveFiles(folder, held.files, problem) != 0) throw std::runtime_error(problem);
    // A drive.json the drive refuses is refused here as show refuses it: there is no sync to plan.
    if (!imagedrive::ParseDriveConfig(held.files.config, held.config, problem)) {
        throw std::runtime_error((folder / "drive.json").string() + ": " + problem);
    }
    held.files.config = WithTrace(held.files.config, held.config);
    return held;
}

struct ModeRun {
    CheckOutcome outcome;
    std::vector<std::string> console;
    std::vector<std::string> trace;  // the lines of this run alone
};

// One run of the check mode, as a new process of the tool would make it: a new drive object over
// the files as they stand (its fault counters start again), served to the mode alone.
ModeRun RunMode(HeldDrive& held, bool syncRequested, int sync) {
    const size_t traced = held.files.trace.size();
    ModeRun run;
    {
        imagedrive::ImageDrive drive(imagedrive::MemorySource(held.files, held.folder));
        imagedrive::ServeDrive serve(drive);
        ConsoleCapture capture;
        run.outcome = CheckAndSync(syncRequested, sync, false);
        run.console = Lines(capture.Take());
    }
    run.console.push_back(ExitReportLine(run.outcome.status).data());
    run.trace.assign(held.files.trace.begin() + static_cast<std::ptrdiff_t>(traced), held.files.trace.end());
    return run;
}

CheckVerdict VerdictOf(const CheckOutcome& outcome) {
    return CheckVerdict{outcome.ret, !outcome.autoBootMismatch, outcome.status};
}

std::vector<PlannedWrite> WritesIn(const std::vector<std::string>& trace) {
    std::vector<PlannedWrite> writes;
    for (const std::string& line : trace) {
        uint64_t disk = 0, sector = 0, count = 0, status = 0;
        if (std::sscanf(line.c_str(), "SectorWrite disk=0x%" SCNx64 " sector=0x%" SCNx64 " count=0x%" SCNx64
                                      " -> 0x%" SCNx64,
                        &disk, &sector, &count, &status) == 4) {
            writes.push_back({static_cast<uint16_t>(disk), sector, count, static_cast<uint32_t>(status)});
        }
    }
    return writes;
}

SyncPlan Plan(HeldDrive held, int sync) {
    SyncPlan plan;
    plan.sync = sync;
    ModeRun run = RunMode(held, true, sync);
    plan.writes = WritesIn(run.trace);
    plan.refused = std::move(run.outcome.refusedWrites);
    plan.report = std::move(run.console);
    plan.run = VerdictOf(run.outcome);
    plan.after = VerdictOf(RunMode(held, false, 0).outcome);
    return plan;
}

// The first fault of the copy at dirSector of an image held open, read as the drive reads it.
std::string CopyFault(const imagedrive::HeldImageFile& image, uint64_t dirSector) {
    uint64_t size = 0;
    if (!image.Size(size)) return "its image cannot be examined";
    return FirstCopyFault(
        size / kSectorSize,
        [&image](uint64_t sector, uint64_t count, uint8_t* bytes) {
            return image.Read(bytes, count * kSectorSize, sector * kSectorSize);
        },
        dirSector);
}

const char* CopyName(int sourceOf) { return sourceOf == 0 ? "mirror" : "SMBR"; }

// Why the direction is not the one to take; empty when it is. sourceFault: the source copy's.
std::string Objection(const SyncPlan& plan, const std::string& sourceFault) {
    if (!sourceFault.empty()) return std::string("the ") + CopyName(plan.sync) + " copy is not sound: " + sourceFault;
    if (!plan.refused.empty()) {
        return std::to_string(plan.refused.size()) + (plan.refused.size() == 1 ? " write" : " writes") +
               " refused: " + plan.refused.front().reason;
    }
    for (const PlannedWrite& write : plan.writes) {
        if (write.status != 0) return FormatText("a write fails with status 0x%x", write.status);
    }
    if (plan.run.status != 0) return FormatText("the sync ends with status 0x%x", plan.run.status);
    if (plan.after.status != 0 || plan.after.ret != 0 || !plan.after.autoBootMatch) {
        return FormatText("the check after it does not match (ret = %d, status 0x%x)", plan.after.ret,
                          plan.after.status);
    }
    return "";
}

}  // namespace

SyncPlan PlanSync(const fs::path& folder, int sync) { return Plan(Hold(folder), sync); }

CheckVerdict CheckFolder(const fs::path& folder) {
    HeldDrive held = Hold(folder);
    return VerdictOf(RunMode(held, false, 0).outcome);
}

SyncAdvice AdviseSync(const fs::path& folder) {
    const HeldDrive held = Hold(folder);
    // The copies as they stand before any sync, at the sectors drive.json gives: judged first,
    // since the images are read where needed and not copied.
    const std::array<std::string, 2> faults = {CopyFault(*held.files.diskFile, held.config.mirrorDirSector),
                                               CopyFault(*held.files.smbrFile, held.config.smbrDirSector)};
    SyncAdvice advice;
    advice.plans = {Plan(held, 0), Plan(held, 1)};
    const std::array<std::string, 2> objections = {Objection(advice.plans[0], faults[0]),
                                                   Objection(advice.plans[1], faults[1])};

    const bool bothMatchAlready = advice.plans[0].run.ret == 0 && advice.plans[1].run.ret == 0 &&
                                  advice.plans[0].writes.empty() && advice.plans[1].writes.empty() &&
                                  advice.plans[0].run.status == 0 && advice.plans[1].run.status == 0;
    if (bothMatchAlready) {
        advice.why = "the copies match: no sync is needed";
    } else if (objections[0].empty() && objections[1].empty()) {
        advice.why = "both copies are sound and either sync converges: the drive cannot tell which copy is right";
    } else if (objections[0].empty() || objections[1].empty()) {
        const int take = objections[0].empty() ? 0 : 1;
        advice.recommend = take;
        advice.why = FormatText("--sync=%d copies the sound %s copy and the check then matches; --sync=%d: %s", take,
                                CopyName(take), 1 - take, objections[1 - take].c_str());
    } else {
        advice.why = "neither sync is safe: --sync=0: " + objections[0] + "; --sync=1: " + objections[1];
    }
    return advice;
}

}  // namespace krsoffline
