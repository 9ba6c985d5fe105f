// End-to-end tests of the command line: help, parse errors and their wording, the start-up log
// lines, verbosity and the choice of mode. Every run must leave stderr empty and exit with 0.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/verbosity.h"
#include "tests/support/sandbox.h"

namespace {

using e2e::RunResult;
using e2e::Sandbox;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// The program name as the tool receives it: the sandbox runs the binary by its full path.
const std::string kProgram = CHECKKRS_BIN;

const Lines kBanner = {"CheckKRS version 1.0.0", "Copyright (c) 2026 The CheckKRS developers. All rights reserved.", ""};

Lines Usage() {
    return {"Usage: " + kProgram +
                " [-hv] [--sync=<integer>] [--dumpKRS] [--modifyAttr=<integer>] [--modifyValue=<integer>]",
            "  -h, -H                    Display help",
            "  --sync=<integer>          Way of sync - 0(default):Mirror=>SMBR  1:SMBR=>Mirror",
            "  --dumpKRS                 Dump copy of KRS in mirror, SMBR & DS",
            "  --modifyAttr=<integer>    Modify attribute: <AttrType>",
            "  --modifyValue=<integer>   Modify attribute: <AttrValue>",
            "  -v, -V, --verbose         verbose mode"};
}

Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each line ended by a line feed, as the tool prints them.
std::string Text(const Lines& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::string Hex(uint32_t status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", status);
    return buf;
}

std::string Describe(const Args& args) {
    std::string text;
    for (const auto& a : args) text += "[" + a + "]";
    return text.empty() ? "(no arguments)" : text;
}

void ExpectCleanExit(const RunResult& run, const Args& args) {
    EXPECT_EQ(run.err, "") << Describe(args);
    EXPECT_EQ(run.exitCode, 0) << Describe(args);
}

// The demo drive with its call trace on, so that any drive service a run calls shows up.
krsdrive::DriveSpec TracedDemoDrive() {
    krsdrive::DriveSpec drive = krsdrive::DemoDrive();
    drive.config["trace"] = true;
    return drive;
}

bool Digits(const std::string& text, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// " Build Date: Nov  2 2016  Time: 15:38:19": an English month, the day right-aligned in two
// characters, the year; 24-hour time.
bool IsBuildStamp(const std::string& text) {
    const std::string head = " Build Date: ";
    const std::string middle = "  Time: ";
    if (text.size() != head.size() + 11 + middle.size() + 8) return false;
    if (text.compare(0, head.size(), head) != 0) return false;
    const std::string date = text.substr(head.size(), 11);
    const std::string time = text.substr(head.size() + 11 + middle.size());
    if (text.compare(head.size() + 11, middle.size(), middle) != 0) return false;

    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const size_t month = months.find(date.substr(0, 3));
    if (month == std::string::npos || month % 3 != 0) return false;
    const bool day = (date[4] == ' ' && date[5] >= '1' && date[5] <= '9') ||
                     (date[4] >= '1' && date[4] <= '3' && Digits(date, 5, 1));
    if (date[3] != ' ' || !day || date[6] != ' ' || !Digits(date, 7, 4)) return false;

    return Digits(time, 0, 2) && time[2] == ':' && Digits(time, 3, 2) && time[5] == ':' && Digits(time, 6, 2) &&
           time.substr(0, 2) <= "23" && time[3] <= '5' && time[6] <= '5';
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(FrontEnd, HelpPrintsBannerAndUsageAndRunsNoMode) {
    Sandbox sandbox;
    sandbox.WriteDrive(TracedDemoDrive());
    const std::string expected = Text(Concat({kBanner, Usage(), {"Exit with no error!"}}));
    const Args cases[] = {
        {"-h"},
        {"-H"},
        {"-hv"},
        {"-h", "-vv"},
        {"-h", "--dumpKRS"},
        {"-h", "--modifyAttr=3"},
        {"--dumpKRS", "-H", "--sync=1"},
    };
    for (const Args& args : cases) {
        const RunResult run = sandbox.Run(args);
        EXPECT_EQ(run.out, expected) << Describe(args);
        ExpectCleanExit(run, args);
        EXPECT_TRUE(sandbox.Trace().empty()) << Describe(args) << ": a drive service was called";
    }
}

struct ParseErrorCase {
    Args args;
    Lines errors;  // without the program name and ": "
    uint32_t status;
};

std::vector<ParseErrorCase> ParseErrorCases() {
    std::vector<ParseErrorCase> cases = {
        {{"--help"}, {"invalid option \"--help\""}, 1},
        {{"-hh"}, {"extraneous option -h|-H"}, 1},
        {{"-h", "-H"}, {"extraneous option -h|-H"}, 1},
        {{"-h", "--bogus"}, {"invalid option \"--bogus\""}, 1},
        {{"-x"}, {"invalid option \"-x\""}, 1},
        {{"-vvvvvvv"}, {"extraneous option -v|-V|--verbose"}, 1},
        {{"--modify=3"}, {"invalid option \"--modify=3\""}, 1},
        {{"--modify"}, {"invalid option \"--modify\""}, 1},
        {{"--Sync=1"}, {"invalid option \"--Sync=1\""}, 1},
        {{"stray"}, {"unexpected argument \"stray\""}, 1},
        {{"--sync=1", "--sync=0"}, {"excess option --sync=0"}, 1},
        {{"--modifyAttr", "1", "--modifyAttr=2"}, {"excess option --modifyAttr=2"}, 1},
        // A missing value, however it is given: one line naming the option as typed.
        {{"--sync"}, {"option \"--sync\" requires an argument"}, 1},
        {{"--sync="}, {"option \"--sync\" requires an argument"}, 1},
        {{"--sync", ""}, {"option \"--sync\" requires an argument"}, 1},
        {{"--s="}, {"option \"--s\" requires an argument"}, 1},
        {{"--modifyValue="}, {"option \"--modifyValue\" requires an argument"}, 1},
        // Also after the option was given once: the missing value, not a second "excess" line.
        {{"--sync=1", "--sync="}, {"option \"--sync\" requires an argument"}, 1},
        {{"--modifyAttr", "1", "--modifyAttr", ""}, {"option \"--modifyAttr\" requires an argument"}, 1},
        // Decimal only, the whole text.
        {{"--sync=abc"}, {"invalid argument \"abc\" to option --sync=<integer>"}, 1},
        {{"--sync=0x1"}, {"invalid argument \"0x1\" to option --sync=<integer>"}, 1},
        {{"--sync=5 "}, {"invalid argument \"5 \" to option --sync=<integer>"}, 1},
        {{"--sync", "5 "}, {"invalid argument \"5 \" to option --sync=<integer>"}, 1},
        {{"--sync", " "}, {"invalid argument \" \" to option --sync=<integer>"}, 1},
        {{"--sync=5KB"}, {"invalid argument \"5KB\" to option --sync=<integer>"}, 1},
        {{"--modifyAttr=0o7"}, {"invalid argument \"0o7\" to option --modifyAttr=<integer>"}, 1},
        {{"--modifyValue=0b1"}, {"invalid argument \"0b1\" to option --modifyValue=<integer>"}, 1},
        {{"--modifyValue=1.5"}, {"invalid argument \"1.5\" to option --modifyValue=<integer>"}, 1},
        // The next word is the value, even when it looks like an option.
        {{"--sync", "--dumpKRS"}, {"invalid argument \"--dumpKRS\" to option --sync=<integer>"}, 1},
        // A flag given a value: one line, with the option as typed up to '='.
        {{"--dumpKRS=1"}, {"option \"--dumpKRS\" takes no value"}, 1},
        {{"--verbose=2"}, {"option \"--verbose\" takes no value"}, 1},
        {{"--dump=1"}, {"option \"--dump\" takes no value"}, 1},
        {{"--verb="}, {"option \"--verb\" takes no value"}, 1},
        // Unknown letters whose codes equal the collector's own are still unknown letters.
        {{"-\x01"}, {"invalid option \"-\x01\""}, 1},
        {{"-\x02"}, {"invalid option \"-\x02\""}, 1},
        {{"-\x05"}, {"invalid option \"-\x05\""}, 1},
        // Several errors: options in order, then the stray words.
        {{"a", "--dumpKRS=1", "--sync="},
         {"option \"--dumpKRS\" takes no value", "option \"--sync\" requires an argument", "unexpected argument \"a\""},
         3},
        {{"-\x02", "--verbose=1", "--help", "-\x05", "--dump=2"},
         {"invalid option \"-\x02\"", "option \"--verbose\" takes no value", "invalid option \"--help\"",
          "invalid option \"-\x05\"", "option \"--dump\" takes no value"},
         5},
    };

    // More than 20 errors: 19 lines, then "too many errors to display", and the count stays 20.
    ParseErrorCase strays{{}, {}, 0x14};
    ParseErrorCase flags{{}, {}, 0x14};
    for (int i = 1; i <= 25; ++i) {
        strays.args.push_back("w" + std::to_string(i));
        flags.args.push_back("--dumpKRS=" + std::to_string(i));
        if (i <= 19) {
            strays.errors.push_back("unexpected argument \"w" + std::to_string(i) + "\"");
            flags.errors.push_back("option \"--dumpKRS\" takes no value");
        }
    }
    strays.errors.push_back("too many errors to display");
    flags.errors.push_back("too many errors to display");
    cases.push_back(strays);
    cases.push_back(flags);
    // The 20th and 21st are unknown letters whose code is the collector's own "too many": the last
    // line still says so.
    ParseErrorCase limitCode{{}, {}, 0x14};
    for (int i = 1; i <= 19; ++i) {
        limitCode.args.push_back("--dumpKRS=" + std::to_string(i));
        limitCode.errors.push_back("option \"--dumpKRS\" takes no value");
    }
    limitCode.args.insert(limitCode.args.end(), {"-\x01", "-\x01"});
    limitCode.errors.push_back("too many errors to display");
    cases.push_back(limitCode);
    return cases;
}

TEST(FrontEnd, ParseErrorsPrintBannerErrorsAndUsageAndRunNoMode) {
    Sandbox sandbox;
    sandbox.WriteDrive(TracedDemoDrive());
    for (const ParseErrorCase& c : ParseErrorCases()) {
        Lines errors;
        for (const auto& e : c.errors) errors.push_back(kProgram + ": " + e);
        const std::string expected =
            Text(Concat({kBanner, errors, {""}, Usage(), {"Exit error status: " + Hex(c.status)}}));

        const RunResult run = sandbox.Run(c.args);
        EXPECT_EQ(run.out, expected) << Describe(c.args);
        ExpectCleanExit(run, c.args);
        EXPECT_TRUE(sandbox.Trace().empty()) << Describe(c.args) << ": a drive service was called";
    }
}

// The four start-up lines (the banner gives three log lines) come first, at level 4, whatever the
// run goes on to do, and the level-5 log that opened them is never lost by a later reopening.
TEST(FrontEnd, LogsBannerBuildStampCommandLineAndStart) {
    const Args cases[] = {
        {"--modifyAttr=0"},      // a mode that logs nothing
        {"--help", "-x"},        // a parse error
        {"-vvvv", "-h"},         // help after the log was opened again at level 9
        {"-h", "--sync", "0"},
    };
    for (const Args& args : cases) {
        Sandbox sandbox;
        const RunResult run = sandbox.Run(args);
        ExpectCleanExit(run, args);

        std::string commandLine = kProgram;
        for (const auto& a : args) commandLine += " " + a;
        const std::vector<e2e::LogLine> log = sandbox.Log();
        ASSERT_EQ(log.size(), 6u) << Describe(args);
        for (const auto& line : log) EXPECT_EQ(line.level, 4) << Describe(args) << ": " << line.message;
        EXPECT_EQ(log[0].message, kBanner[0]);
        EXPECT_EQ(log[1].message, kBanner[1]);
        EXPECT_EQ(log[2].message, "");
        EXPECT_EQ(log[3].message.substr(0, kProgram.size()), kProgram);
        EXPECT_TRUE(IsBuildStamp(log[3].message.substr(kProgram.size()))) << log[3].message;
        EXPECT_EQ(log[4].message, "cmdLine: " + commandLine + " ");
        EXPECT_EQ(log[5].message, kProgram + " started!");
    }
}

// Text the log quotes from the caller (program name, arguments, the drive folder) keeps each
// message on its one line: control characters are escaped.
TEST(FrontEnd, QuotedTextCannotMakeLogLinesOfItsOwn) {
    Sandbox sandbox;
    const std::filesystem::path program = sandbox.Dir() / "Check\nKRS";
    std::filesystem::create_symlink(kProgram, program);
    const std::string shownProgram = (sandbox.Dir() / "Check\\nKRS").string();
    const Args args = {"--modifyAttr=1", "a\nb", "c\x1b[2J", "e\tf\r\x7f"};

    const RunResult run = sandbox.RunProgram(program.string(), args, {{"KR_DRIVE", "no\nsuch"}});
    ExpectCleanExit(run, args);

    const std::vector<e2e::LogLine> log = sandbox.Log();
    ASSERT_EQ(log.size(), 6u);
    for (const auto& line : log) EXPECT_EQ(line.level, 4) << line.message;
    EXPECT_EQ(log[3].message.substr(0, shownProgram.size()), shownProgram);
    EXPECT_TRUE(IsBuildStamp(log[3].message.substr(shownProgram.size()))) << log[3].message;
    EXPECT_EQ(log[4].message, "cmdLine: \"" + shownProgram + "\" --modifyAttr=1 \"a\\nb\" c\\x1b[2J \"e\\tf\\r\\x7f\" ");
    EXPECT_EQ(log[5].message, shownProgram + " started!");

    // The drive folder's name reaches the drive layer's problem line.
    const RunResult attr = sandbox.RunProgram(program.string(), {"--modifyAttr=1"}, {{"KR_DRIVE", "no\nsuch"}});
    ExpectCleanExit(attr, {"--modifyAttr=1"});
    const std::vector<e2e::LogLine> later = sandbox.Log();
    for (const auto& line : later) EXPECT_GE(line.level, 0) << "a line of its own: " << line.message;
    EXPECT_TRUE(Contains(sandbox.LogMessages(2), "Image drive: no\\nsuch: folder not found"));
}

TEST(Verbosity, CountGivesConsoleFlagAndLogLevel) {
    struct Case {
        int count;
        bool consoleVerbose;
        int logLevel;
        bool reopen;
    };
    const Case cases[] = {{0, false, 5, false}, {1, true, 5, false}, {2, true, 7, true}, {3, true, 8, true},
                          {4, true, 9, true},   {5, true, 9, true},  {6, true, 9, true}};
    for (const Case& c : cases) {
        const Verbosity v = VerbosityFor(c.count);
        EXPECT_EQ(v.consoleVerbose, c.consoleVerbose) << c.count;
        EXPECT_EQ(v.logLevel, c.logLevel) << c.count;
        EXPECT_EQ(v.reopenLog, c.reopen) << c.count;
    }
}

// On the demo drive the check finds mismatches: -v shows them on the console, and from -vvv on the
// log (level 8 and up) holds the directories and mismatch details.
TEST(Verbosity, ReachesTheConsoleAndTheLog) {
    struct Case {
        Args args;
        bool consoleDetails;
        bool levelEightLogged;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"-v"}, true, false},
        {{"-V"}, true, false},
        {{"--verbose"}, true, false},
        {{"-vv"}, true, false},
        {{"-vvv"}, true, true},
        {{"-v", "-V", "--verb", "-v"}, true, true},
        {{"-vvvvvv"}, true, true},
    };
    for (const Case& c : cases) {
        Sandbox sandbox;
        sandbox.WriteDrive(krsdrive::DemoDrive());
        const RunResult run = sandbox.Run(c.args);
        ExpectCleanExit(run, c.args);
        ASSERT_FALSE(run.OutLines().empty());
        EXPECT_EQ(run.OutLines().back(), "Exit with no error!") << Describe(c.args);
        EXPECT_EQ(Contains(run.OutLines(), "mis-match in DIR:"), c.consoleDetails) << Describe(c.args);
        EXPECT_EQ(!sandbox.LogMessages(8).empty(), c.levelEightLogged) << Describe(c.args);
        for (const auto& line : sandbox.Log()) EXPECT_LE(line.level, 9) << line.message;
    }
}

enum class Mode { kAttribute, kDump, kCheck };

struct ModeCase {
    Args args;
    Mode mode;
    std::string syncDisk;  // check: the disk every sync write goes to; empty: no write at all
};

// On the demo drive the mirror is disk 0x0, the SMBR copy 0xc0.
TEST(FrontEnd, RunsTheFirstModeThatApplies) {
    const ModeCase cases[] = {
        {{"--modifyAttr=7", "--dumpKRS", "--sync=1"}, Mode::kAttribute, ""},
        {{"--dumpKRS", "--sync=0", "--modifyAttr", "7"}, Mode::kAttribute, ""},
        {{"--dumpKRS", "--sync=1"}, Mode::kDump, ""},
        {{"--dump", "-v"}, Mode::kDump, ""},
        {{}, Mode::kCheck, ""},
        {{"--modifyValue=3"}, Mode::kCheck, ""},
        {{"--sync", "0"}, Mode::kCheck, "0xc0"},
        {{"--sync=-0"}, Mode::kCheck, "0xc0"},
        {{"--sync=1"}, Mode::kCheck, "0x0"},
        {{"--sync=-1"}, Mode::kCheck, "0x0"},
        {{"--s=7"}, Mode::kCheck, "0x0"},
        {{"--sync=99999999999"}, Mode::kCheck, "0x0"},
    };
    for (const ModeCase& c : cases) {
        Sandbox sandbox;
        sandbox.WriteDrive(TracedDemoDrive());
        const RunResult run = sandbox.Run(c.args);
        ExpectCleanExit(run, c.args);
        const Lines out = run.OutLines();
        const Lines trace = sandbox.Trace();
        ASSERT_GE(out.size(), 2u) << Describe(c.args);
        EXPECT_EQ(out.back(), "Exit with no error!") << Describe(c.args);

        const bool dumped = std::filesystem::exists(sandbox.Dir() / "dumpKRS_Mirror.krs");
        EXPECT_EQ(dumped, c.mode == Mode::kDump) << Describe(c.args);
        EXPECT_EQ(Contains(trace, "ReadWriteAttInReserve"), c.mode == Mode::kAttribute) << Describe(c.args);
        EXPECT_EQ(Contains(trace, "InitTTOKI"), c.mode == Mode::kCheck) << Describe(c.args);

        switch (c.mode) {
            case Mode::kAttribute:
                EXPECT_EQ(out, (Lines{"Attr(7) = 5 ", "Exit with no error!"})) << Describe(c.args);
                break;
            case Mode::kDump:
                EXPECT_EQ(out[out.size() - 2], "Please collect dump file with extension of .krs!");
                break;
            case Mode::kCheck: {
                int writes = 0;
                for (const auto& line : trace) {
                    if (line.rfind("SectorWrite ", 0) != 0) continue;
                    ++writes;
                    EXPECT_EQ(line.rfind("SectorWrite disk=" + c.syncDisk + " ", 0), 0u) << Describe(c.args) << line;
                }
                EXPECT_EQ(writes > 0, !c.syncDisk.empty()) << Describe(c.args);
                break;
            }
        }
    }
}

TEST(FrontEnd, FailedModeReportsItsStatusAndNoCollectLine) {
    Sandbox sandbox;
    krsdrive::DriveSpec drive = TracedDemoDrive();
    drive.config["faults"] = nlohmann::json::array({{{"op", "InitKRDiskDLL"}, {"status", 0x5A}}});
    sandbox.WriteDrive(drive);
    const RunResult run = sandbox.Run({"--dumpKRS"});
    ExpectCleanExit(run, {"--dumpKRS"});
    EXPECT_FALSE(Contains(run.OutLines(), "Please collect"));
    ASSERT_FALSE(run.OutLines().empty());
    EXPECT_EQ(run.OutLines().back(), "Exit error status: 0x5A");
}

}  // namespace
