// krsdrive: writes image drives for trying the tool out.
//   krsdrive demo DIR   writes the demo drive to DIR (which must not exist or be empty)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/drive_builder/drive_builder.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: krsdrive demo DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "demo" || argv[2][0] == '\0') {
        return Usage();
    }
    const std::filesystem::path folder = argv[2];
    std::error_code ec;
    // Never write over anything: only a new folder or an empty one is accepted.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
        if (!std::filesystem::is_directory(folder, ec) || !std::filesystem::is_empty(folder, ec) || ec) {
            std::fprintf(stderr, "krsdrive: %s exists and is not an empty folder; nothing written\n",
                         folder.c_str());
            return 1;
        }
    }
    try {
        krsdrive::WriteDrive(folder, krsdrive::DemoDrive());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krsdrive: %s\n", e.what());
        return 1;
    }
    std::printf("demo drive written to %s (drive.json, disk.img, smbr.img, datastore.img, reserve.json)\n",
                folder.c_str());
    return 0;
}
