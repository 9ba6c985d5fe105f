// CheckKRS and krsdrive open a drive folder by the same rules: a folder one of them refuses, the
// other refuses for the same reason, and neither waits on a FIFO in a file's place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

namespace fs = std::filesystem;

void PutConfigText(const fs::path& drive, const std::string& text) {
    std::ofstream(drive / "drive.json", std::ios::trunc) << text;
}

struct Case {
    const char* name;
    std::function<void(const fs::path& drive)> spoil;
    std::string problem;  // the file and what is wrong with it; empty: both accept the folder
};

TEST(DriveFolderRefusal, CheckKrsAndKrsdriveRefuseTheSameFolders) {
    const std::vector<Case> cases = {
        {"as written", [](const fs::path&) {}, ""},
        {"repeated key",
         [](const fs::path& d) { PutConfigText(d, R"({"mirrorDirSector": 8, "mirrorDirSector": 8, "smbrDirSector": 2})"); },
         "drive/drive.json: " "key \"mirrorDirSector\" appears twice"},
        {"unknown key",
         [](const fs::path& d) { PutConfigText(d, R"({"mirrorDirSector": 8, "smbrDirSector": 2, "smbrDir": 2})"); },
         "drive/drive.json: " "unknown key \"smbrDir\""},
        {"sector past 2^63",
         [](const fs::path& d) { PutConfigText(d, R"({"mirrorDirSector": 9223372036854775809, "smbrDirSector": 2})"); },
         "drive/drive.json: " "key \"mirrorDirSector\" must be an integer from 0 to 9223372036854775808"},
        {"one disk id for both copies",
         [](const fs::path& d) { PutConfigText(d, R"({"bootDiskNumber": 192, "mirrorDirSector": 8, "smbrDirSector": 2})"); },
         "drive/drive.json: " "key \"bootDiskNumber\" must differ from the SMBR disk id, (bootDisk - 1) OR 0xC0 = 192"},
        {"FIFO",
         [](const fs::path& d) {
             fs::remove(d / "drive.json");
             ASSERT_EQ(mkfifo((d / "drive.json").c_str(), 0600), 0);
         },
         "drive/drive.json: is not a regular file"},
        {"datastore.img a FIFO",
         [](const fs::path& d) {
             fs::remove(d / "datastore.img");
             ASSERT_EQ(mkfifo((d / "datastore.img").c_str(), 0600), 0);
         },
         "drive/datastore.img: is not a regular file"},
        {"datastore.img a folder",
         [](const fs::path& d) {
             fs::remove(d / "datastore.img");
             fs::create_directory(d / "datastore.img");
         },
         "drive/datastore.img: is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox box;
        box.WriteDrive(krsdrive::DemoDrive());
        c.spoil(box.DrivePath());

        // timeout: a program that waits on the FIFO fails the row instead of hanging the suite.
        const e2e::RunResult check = box.RunProgram("/usr/bin/timeout", {"10", CHECKKRS_BIN});
        EXPECT_EQ(check.exitCode, 0) << "124: the run hung";
        const std::vector<std::string> failures = box.LogMessages(2);
        const auto drivePlaint = std::find_if(failures.begin(), failures.end(), [](const std::string& line) {
            return line.rfind("Image drive: ", 0) == 0;
        });

        if (c.problem.empty()) {
            EXPECT_EQ(drivePlaint, failures.end()) << *drivePlaint;
        } else {
            ASSERT_NE(drivePlaint, failures.end());
            EXPECT_EQ(*drivePlaint, "Image drive: " + c.problem);
        }
        // krsdrive's readers of a drive folder: each takes or refuses it as the check does.
        for (const char* command : {"show", "plan"}) {
            SCOPED_TRACE(command);
            const e2e::RunResult run = box.RunProgram("/usr/bin/timeout", {"10", KRSDRIVE_BIN, command, "drive"});
            if (c.problem.empty()) {
                EXPECT_EQ(run.exitCode, 0) << run.err;
                EXPECT_NE(run.out, "");
            } else {
                EXPECT_EQ(run.exitCode, 1) << "124: the run hung";
                EXPECT_EQ(run.err, "krsdrive: " + c.problem + "\n");
                EXPECT_EQ(run.out, "");
            }
        }
    }
}

}  // namespace
