// drive.json as krsdrive, the tests' drive builder and the fuzz generator write it: what is
// written reads back as the same drive, and a key left unset is not written.
#include <gtest/gtest.h>

#include <string>

#include "platform/image_drive/drive_config_writer.h"

namespace {

using imagedrive::DriveConfig;
using imagedrive::DriveConfigKeys;
using imagedrive::FaultableService;
using imagedrive::FaultRule;

// Only the two directory sectors are set, and the expected text holds just those two keys, each on
// its own two-space-indented line, with a closing newline.
TEST(DriveConfigWriter, UnsetKeysAreLeftOut) {
    DriveConfigKeys keys;
    keys.mirrorDirSector = 8;
    keys.smbrDirSector = 2;
    EXPECT_EQ(DriveConfigText(keys), "{\n  \"mirrorDirSector\": 8,\n  \"smbrDirSector\": 2\n}\n");
}

// Every key is set, several at the edge of their range (0, 0xFFFFFFFF, 2^63), so a round trip
// through the text also covers the extremes.
TEST(DriveConfigWriter, WhatIsWrittenReadsBackAsTheSameDrive) {
    DriveConfigKeys keys;
    keys.bootDiskNumber = 0x80;
    keys.bootDisk = 0x42;
    keys.hweDevice = 0xFFFFFFFF;
    keys.hweStatus = 0;
    keys.mirrorDirSector = uint64_t{1} << 63;  // the largest the drive takes
    keys.smbrDirSector = 0;
    keys.trace = true;
    FaultRule status;
    status.service = FaultableService::SectorWrite;
    status.call = 3;
    status.disk = 0xC1;
    status.status = 0xD007;
    // This rule sets neither call nor disk, and both must read back without a value.
    FaultRule noBuffer;
    noBuffer.service = FaultableService::ReadKRDir;
    noBuffer.nullDir = true;
    keys.faults = {status, noBuffer};

    DriveConfig read;
    std::string problem;
    // On failure, problem holds the parser's reason, which the assertion prints.
    ASSERT_TRUE(imagedrive::ParseDriveConfig(DriveConfigText(keys), read, problem)) << problem;
    EXPECT_EQ(read.bootDiskNumber, 0x80);
    EXPECT_EQ(read.bootDisk, 0x42);
    EXPECT_EQ(read.hweDevice, 0xFFFFFFFFu);
    EXPECT_EQ(read.hweStatus, 0u);
    EXPECT_EQ(read.mirrorDirSector, uint64_t{1} << 63);
    EXPECT_EQ(read.smbrDirSector, 0u);
    EXPECT_TRUE(read.trace);
    // This is an ASSERT so the indexing below never runs past a short list; the faults must come
    // back in the order they were written.
    ASSERT_EQ(read.faults.size(), 2u);
    EXPECT_EQ(read.faults[0].service, FaultableService::SectorWrite);
    EXPECT_EQ(read.faults[0].call, 3u);
    EXPECT_EQ(read.faults[0].disk, 0xC1);
    EXPECT_EQ(read.faults[0].status, 0xD007u);
    EXPECT_FALSE(read.faults[0].nullDir);
    EXPECT_EQ(read.faults[1].service, FaultableService::ReadKRDir);
    EXPECT_FALSE(read.faults[1].call.has_value());
    EXPECT_FALSE(read.faults[1].disk.has_value());
    EXPECT_TRUE(read.faults[1].nullDir);
}

}  // namespace
