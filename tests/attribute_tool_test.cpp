// End-to-end tests of --modifyAttr: reads and writes of one reserve-area attribute on an image
// drive, the refusal of attribute 0, and every failure the services can report.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace {

using e2e::RunResult;
using e2e::Sandbox;
using nlohmann::json;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// The reserve every run starts from. Besides attribute 7 it holds the keys the 32-bit rows land
// on: -1 reads key 4294967295 (0xffffffff), 2147483648 clamps to key 2147483647, and a huge
// negative clamps to -2147483648, read as key 2147483648 (0x80000000).
const json kReserve = json{{"attributes", {{"7", 5}, {"4294967295", -1}, {"2147483647", 9}, {"2147483648", -7}}}};

// One run: the arguments, the faults drive.json gets, and everything the run must leave behind.
struct AttributeCase {
    std::string name;
    Args args;
    json faults;                          // drive.json "faults"
    Lines out;                            // the whole standard output
    Lines failures;                       // the log's level-2 messages
    Lines trace;                          // drive/calls.log
    std::optional<json> reserveAfter;     // reserve.json after the run; absent: unchanged
};

// The trace lines of the two library initialisations when both succeed; every row that reaches the
// attribute call starts with them, in this order.
const std::string kInits = "InitKRDiskDLL -> 0x0";
const std::string kTokiInit = "InitKRTokiDLL -> 0x0";

// Each expected reserve after a write is kReserve with only the written key changed, so a row also
// checks that no other attribute moved.
std::vector<AttributeCase> Cases() {
    json written = kReserve;
    written["attributes"]["7"] = 9;
    json zeroed = kReserve;
    zeroed["attributes"]["7"] = 0;
    json negative = kReserve;
    negative["attributes"]["7"] = -5;
    json added = kReserve;
    // A new key: the row writes 4294967296, which the tool clamps to 2147483647 before the call
    // (value=0x7fffffff in the trace).
    added["attributes"]["8"] = 2147483647;

    // No faults: every call succeeds.
    const json none = json::array();
    // A fault list of one entry that makes the named call return status.
    auto fault = [](const char* op, uint32_t status) { return json::array({{{"op", op}, {"status", status}}}); };

    // The expected text is the tool's own: a read line ends in a space, the exit report prints its
    // status in upper-case hex while the failure lines use lower case, a refused attribute 0 makes
    // no library call so its trace is empty, a failed write prints only the exit report, and a
    // failed InitKRDiskDLL leaves InitKRTokiDLL uncalled.
    return {
        {"read", {"--modifyAttr=7"}, none,
         {"Attr(7) = 5 ", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x7 value=0x5 write=0x0 -> 0x0"}, std::nullopt},
        {"read of -1 as its 32-bit pattern", {"--modifyAttr", "-1"}, none,
         {"Attr(-1) = -1 ", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0xffffffff value=0xffffffff write=0x0 -> 0x0"},
         std::nullopt},
        {"a number beyond 32 bits is the nearest bound", {"--modifyAttr=2147483648"}, none,
         {"Attr(2147483647) = 9 ", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x7fffffff value=0x9 write=0x0 -> 0x0"}, std::nullopt},
        {"the lower bound", {"--modifyAttr=-99999999999999999999"}, none,
         {"Attr(-2147483648) = -7 ", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x80000000 value=0xfffffff9 write=0x0 -> 0x0"},
         std::nullopt},
        {"write", {"--modifyAttr=7", "--modifyValue=9"}, none,
         {"Attr(7) is set to 9 successfully.", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x7 value=0x9 write=0x1 -> 0x0"}, written},
        {"a value of 0 is still a write", {"--modifyValue", "0", "--modifyAttr", "7"}, none,
         {"Attr(7) is set to 0 successfully.", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x7 value=0x0 write=0x1 -> 0x0"}, zeroed},
        {"write of a negative value", {"--modifyAttr=7", "--modifyValue=-5"}, none,
         {"Attr(7) is set to -5 successfully.", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x7 value=0xfffffffb write=0x1 -> 0x0"}, negative},
        {"write of a new attribute, value clamped", {"--modifyAttr=8", "--modifyValue=4294967296"}, none,
         {"Attr(8) is set to 2147483647 successfully.", "Exit with no error!"}, {},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x8 value=0x7fffffff write=0x1 -> 0x0"}, added},
        {"attribute 0 is refused", {"--modifyAttr=0"}, none,
         {"Invalid attribute type for --modifyAttr, cannot be 0.", "Exit with no error!"}, {}, {}, std::nullopt},
        {"attribute 0 is refused with a value too", {"--modifyAttr=-0", "--modifyValue=3"}, none,
         {"Invalid attribute type for --modifyAttr, cannot be 0.", "Exit with no error!"}, {}, {}, std::nullopt},
        {"read failure", {"--modifyAttr=7"}, fault("ReadWriteAttInReserve", 0x23),
         {"Fail to read Attr(0x7), status = 0x23 ", "Exit error status: 0x23"},
         {"ReadWriteAttInReserve(7) failed to read, status 0x23."},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x7 value=0x0 write=0x0 -> 0x23"}, std::nullopt},
        {"read failure of -1", {"--modifyAttr=-1"}, fault("ReadWriteAttInReserve", 0xABC),
         {"Fail to read Attr(0xffffffff), status = 0xabc ", "Exit error status: 0xABC"},
         {"ReadWriteAttInReserve(-1) failed to read, status 0xabc."},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0xffffffff value=0x0 write=0x0 -> 0xabc"}, std::nullopt},
        {"read of an attribute never written", {"--modifyAttr=12"}, none,
         {"Fail to read Attr(0xc), status = 0xd00b ", "Exit error status: 0xD00B"},
         {"ReadWriteAttInReserve(12) failed to read, status 0xd00b."},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0xc value=0x0 write=0x0 -> 0xd00b"}, std::nullopt},
        {"write failure shows only in the exit report", {"--modifyAttr=7", "--modifyValue=9"},
         fault("ReadWriteAttInReserve", 0x24),
         {"Exit error status: 0x24"},
         {"ReadWriteAttInReserve(7) failed to write with value 9, status 0x24."},
         {kInits, kTokiInit, "ReadWriteAttInReserve attr=0x7 value=0x9 write=0x1 -> 0x24"}, std::nullopt},
        {"disk library init failure", {"--modifyAttr=7"}, fault("InitKRDiskDLL", 0x31),
         {"Exit error status: 0x31"}, {"InitKRDiskDLL() failed with status 0x31."},
         {"InitKRDiskDLL -> 0x31"}, std::nullopt},
        {"crypto library init failure", {"--modifyAttr=7", "--modifyValue=1"}, fault("InitKRTokiDLL", 0x32),
         {"Exit error status: 0x32"}, {"InitKRTokiDLL() failed with status 0x32."},
         {kInits, "InitKRTokiDLL -> 0x32"}, std::nullopt},
    };
}

// Every row runs in its own sandbox, so no reserve or log carries over from the row before.
TEST(AttributeTool, ReadsWritesAndReportsFailures) {
    for (const AttributeCase& c : Cases()) {
        // Names the row in any failure message, as all rows share one test.
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        krsdrive::DriveSpec drive;
        // Turns on the drive's call trace that c.trace is compared with.
        drive.config["trace"] = true;
        drive.config["faults"] = c.faults;
        drive.reserve = kReserve;
        sandbox.WriteDrive(drive);

        const RunResult run = sandbox.Run(c.args);
        EXPECT_EQ(run.OutLines(), c.out);
        EXPECT_EQ(run.err, "");
        // Every row exits 0, failures included: the status reaches only standard output and the
        // log.
        EXPECT_EQ(run.exitCode, 0);
        // The log's level-2 lines are exactly the row's failures, none for a refused attribute 0.
        EXPECT_EQ(sandbox.LogMessages(2), c.failures);
        // Nothing but the start-up lines and the failures reaches the log.
        EXPECT_EQ(sandbox.Log().size(), 6 + c.failures.size());
        // The trace shows each call's arguments in hex, so a negative attribute or value appears
        // as its 32-bit pattern.
        EXPECT_EQ(sandbox.Trace(), c.trace);

        // Compared as parsed JSON, so formatting and key order do not count; a row without
        // reserveAfter expects kReserve, which covers reads, refusals and failed writes.
        const std::vector<uint8_t> bytes = sandbox.ReadFile("drive/reserve.json");
        EXPECT_EQ(json::parse(bytes.begin(), bytes.end()), c.reserveAfter.value_or(kReserve));
    }
}

// A drive without reserve.json: the first write creates it.
TEST(AttributeTool, FirstWriteCreatesTheReserve) {
    Sandbox sandbox;
    sandbox.WriteDrive(krsdrive::DriveSpec{});
    const RunResult run = sandbox.Run({"--modifyAttr=4", "--modifyValue=44"});
    EXPECT_EQ(run.OutLines(), (Lines{"Attr(4) is set to 44 successfully.", "Exit with no error!"}));
    const std::vector<uint8_t> bytes = sandbox.ReadFile("drive/reserve.json");
    // The new file holds only the one attribute written.
    EXPECT_EQ(json::parse(bytes.begin(), bytes.end()), (json{{"attributes", {{"4", 44}}}}));

    // A second run reads the value back, so the file written is the one later runs read.
    const RunResult again = sandbox.Run({"--modifyAttr=4"});
    EXPECT_EQ(again.OutLines(), (Lines{"Attr(4) = 44 ", "Exit with no error!"}));
}

}  // namespace
