// krsdrive: image drives for trying CheckKRS out and for looking at a customer's KRS offline.
//   krsdrive demo DIR                                         writes the demo drive to DIR
//   krsdrive import DIR --mirror FILE --smbr FILE [--ds FILE] makes a drive from dump files
//   krsdrive show DIR [--json]                                both directories side by side
// Errors go to standard error, with a non-zero exit code.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/printable_text.h"
#include "tools/drive_builder/drive_builder.h"
#include "tools/drive_builder/new_drive_folder.h"
#include "tools/krs_offline/comparison_report.h"
#include "tools/krs_offline/drive_comparison.h"
#include "tools/krs_offline/dump_import.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

int Usage() {
    std::fprintf(stderr,
                 "usage: krsdrive demo DIR\n"
                 "       krsdrive import DIR --mirror FILE --smbr FILE [--ds FILE]\n"
                 "                       [--mirror-dir-sector N] [--smbr-dir-sector N]\n"
                 "       krsdrive show DIR [--json]\n");
    return 2;
}

// Messages quote file names and file contents: nothing in them may reach the terminal as a control.
int Fail(const std::string& message) {
    std::fprintf(stderr, "krsdrive: %s\n", EscapeControls(message).c_str());
    return 1;
}

int Demo(const Args& args) {
    if (args.size() != 1 || args[0].empty()) return Usage();
    const fs::path folder = args[0];
    // Never write over anything: only a new folder or an empty one of the user's own is accepted.
    krsdrive::WriteNewDrive(folder, krsdrive::DemoDrive());
    std::printf("demo drive written to %s (drive.json, disk.img, smbr.img, datastore.img, reserve.json)\n",
                EscapeControls(folder.string()).c_str());
    return 0;
}

int Import(const Args& args) {
    krsoffline::ImportRequest request;
    std::optional<fs::path> mirror, smbr;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        auto value = [&](std::optional<fs::path>& into) {
            if (into || i + 1 >= args.size() || args[i + 1].empty()) return false;
            into = args[++i];
            return true;
        };
        // A decimal sector number, as drive.json holds it.
        auto sector = [&](std::optional<uint64_t>& into) {
            if (into || i + 1 >= args.size()) return false;
            const std::string& text = args[++i];
            char* end = nullptr;
            errno = 0;
            const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE) return false;
            into = number;
            return true;
        };
        bool ok = true;
        if (word == "--mirror") {
            ok = value(mirror);
        } else if (word == "--smbr") {
            ok = value(smbr);
        } else if (word == "--ds") {
            ok = value(request.dataStoreDump);
        } else if (word == "--mirror-dir-sector") {
            ok = sector(request.mirrorDirSector);
        } else if (word == "--smbr-dir-sector") {
            ok = sector(request.smbrDirSector);
        } else if (!word.empty() && word[0] != '-' && request.folder.empty()) {
            request.folder = word;
        } else {
            ok = false;
        }
        if (!ok) return Usage();
    }
    if (request.folder.empty() || !mirror || !smbr) return Usage();
    request.mirrorDump = *mirror;
    request.smbrDump = *smbr;

    const krsoffline::ImportedDrive drive = krsoffline::ImportDumps(request);
    if (drive.sameDumps) {
        std::fprintf(stderr, "krsdrive: warning: the mirror and SMBR dumps hold the same bytes; were both taken from "
                             "one copy?\n");
    }
    std::printf("drive written to %s: mirror directory at sector %llu (disk.img), SMBR directory at sector %llu "
                "(smbr.img)%s\n",
                EscapeControls(request.folder.string()).c_str(), static_cast<unsigned long long>(drive.mirror.dirSector),
                static_cast<unsigned long long>(drive.smbr.dirSector), drive.dataStore ? ", datastore.img" : "");
    return 0;
}

int Show(const Args& args) {
    bool json = false;
    std::optional<fs::path> folder;
    for (const std::string& word : args) {
        if (word == "--json" && !json) {
            json = true;
        } else if (!word.empty() && word[0] != '-' && !folder) {
            folder = word;
        } else {
            return Usage();
        }
    }
    if (!folder) return Usage();
    const krsoffline::DriveComparison comparison = krsoffline::CompareDrive(*folder);
    const std::string text = json ? krsoffline::ComparisonJson(comparison) : krsoffline::ComparisonTable(comparison);
    std::fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    const Args args(argv + 2, argv + argc);
    try {
        if (command == "demo") return Demo(args);
        if (command == "import") return Import(args);
        if (command == "show") return Show(args);
    } catch (const krsdrive::StoppedBySignal& e) {
        // The temporary folder is gone; end by the signal, as the caller expects of a stopped run.
        Fail(e.what());
        std::signal(e.Signal(), SIG_DFL);
        std::raise(e.Signal());
        return 128 + e.Signal();
    } catch (const krsoffline::ImportRefused& e) {
        return Fail(std::string("import refused: ") + e.what());
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return Usage();
}
