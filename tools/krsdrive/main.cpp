// krsdrive: image drives for trying CheckKRS out and for looking at a customer's KRS offline.
//   krsdrive demo DIR                                         writes the demo drive to DIR
//   krsdrive import DIR --mirror FILE --smbr FILE [--ds FILE] makes a drive from dump files
//   krsdrive show DIR... [--json]                             both directories side by side
// Errors go to standard error, with a non-zero exit code.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tools/drive_builder/drive_builder.h"
#include "tools/krs_offline/dump_import.h"
#include "tools/krsdrive/show_command.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

int Usage() {
    std::fprintf(stderr,
                 "usage: krsdrive demo DIR\n"
                 "       krsdrive import DIR --mirror FILE --smbr FILE [--ds FILE]\n"
                 "       krsdrive show DIR... [--json]\n");
    return 2;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "krsdrive: %s\n", message.c_str());
    return 1;
}

int Demo(const Args& args) {
    if (args.size() != 1 || args[0].empty()) return Usage();
    const fs::path folder = args[0];
    std::error_code ec;
    // Never write over anything: only a new folder or an empty one is accepted.
    if (fs::exists(fs::symlink_status(folder, ec))) {
        if (!fs::is_directory(folder, ec) || !fs::is_empty(folder, ec) || ec) {
            return Fail(folder.string() + " exists and is not an empty folder; nothing written");
        }
    }
    krsdrive::WriteDrive(folder, krsdrive::DemoDrive());
    std::printf("demo drive written to %s (drive.json, disk.img, smbr.img, datastore.img, reserve.json)\n",
                folder.c_str());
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
        bool ok = true;
        if (word == "--mirror") {
            ok = value(mirror);
        } else if (word == "--smbr") {
            ok = value(smbr);
        } else if (word == "--ds") {
            ok = value(request.dataStoreDump);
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
    std::printf("drive written to %s: mirror directory at sector %llu (disk.img), SMBR directory at sector %llu "
                "(smbr.img)%s\n",
                request.folder.c_str(), static_cast<unsigned long long>(drive.mirror.dirSector),
                static_cast<unsigned long long>(drive.smbr.dirSector), drive.dataStore ? ", datastore.img" : "");
    return 0;
}

int Show(const Args& args) {
    bool json = false;
    std::vector<fs::path> folders;
    for (const std::string& word : args) {
        if (word == "--json" && !json) {
            json = true;
        } else if (!word.empty() && word[0] != '-') {
            folders.push_back(word);
        } else {
            return Usage();
        }
    }
    if (folders.empty()) return Usage();
    return RunShowCommand(folders, json);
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
    } catch (const krsoffline::ImportRefused& e) {
        return Fail(std::string("import refused: ") + e.what());
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return Usage();
}
