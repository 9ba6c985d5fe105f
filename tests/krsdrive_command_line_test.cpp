// krsdrive's command line, run as the real binary: help and version on standard output, usage
// mistakes named on standard error with exit 2, both spellings of an option's value, output that
// cannot be written, numbers in decimal and hex, and the drive folder show and plan use when none
// is named.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Every usage error ends with this hint on the line after its own message on stderr.
const std::string kHint = "Try 'krsdrive --help'.\n";

// Runs the krsdrive binary in the sandbox with the given extra environment.
e2e::RunResult Krsdrive(const e2e::Sandbox& box, const Args& args, const std::map<std::string, std::string>& env = {}) {
    return box.RunProgram(KRSDRIVE_BIN, args, env);
}

// krsdrive with its standard output on a device that is always full.
e2e::RunResult KrsdriveToFullDevice(const e2e::Sandbox& box, const Args& args) {
    // With sh -c the word after the script becomes $0, so the script re-runs krsdrive with all
    // test arguments as $@. exec keeps krsdrive's own exit code and stderr while stdout points at
    // /dev/full, where every write fails with ENOSPC.
    Args shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", KRSDRIVE_BIN};
    shell.insert(shell.end(), args.begin(), args.end());
    return box.RunProgram("/bin/sh", shell);
}

TEST(KrsdriveCommandLineTest, HelpInEverySpellingPrintsEveryCommandOnStdout) {
    e2e::Sandbox box;
    const e2e::RunResult help = Krsdrive(box, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    // The full help holds the usage line of each command and of --version.
    for (const char* usage : {"usage: krsdrive demo DIR\n", "krsdrive import DIR --mirror FILE --smbr FILE [--ds FILE]\n",
                              "krsdrive show [DIR...] [--json]\n", "krsdrive --version\n"}) {
        EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
    }
    // Short, word and per-command spellings all print exactly the same full help, not a shorter
    // text.
    for (const Args& args : std::vector<Args>{{"-h"}, {"help"}, {"show", "--help"}, {"import", "-h"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const e2e::RunResult run = Krsdrive(box, args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, help.out);
    }
}

TEST(KrsdriveCommandLineTest, VersionIsOneLineOnStdout) {
    e2e::Sandbox box;
    const e2e::RunResult run = Krsdrive(box, {"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // "krsdrive X.Y.Z", read back and printed again so that nothing else may pass (no std::regex:
    // GCC's sanitizer builds warn inside it).
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str(), "krsdrive %u.%u.%u", &major, &minor, &patch), 3) << run.out;
    // Printing the parsed numbers back rejects what sscanf lets through: '1.02.3' parses as 1, 2,
    // 3 but rebuilds as '1.2.3', and trailing text or a missing newline also fails.
    EXPECT_EQ(run.out, "krsdrive " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "\n");
}

TEST(KrsdriveCommandLineTest, UsageMistakesAreNamedOnStderrWithExit2) {
    struct Case {
        Args args;
        std::string message;  // after "krsdrive: "
    };
    // Each case must exit 2 with nothing on stdout, and stderr must be exactly 'krsdrive: ', the
    // message, a newline and kHint. An empty value after '=' counts as no value. 4294967297 is
    // 2^32 + 1, which narrowed to 32 bits would read as the valid 1, and 18446744073709551616 is
    // one past the 64-bit range.
    const std::vector<Case> cases = {
        {{}, "missing command"},
        {{"build", "new"}, "unknown command 'build'"},
        {{"--frob"}, "unknown option '--frob'"},
        {{"--version", "new"}, "--version: extra argument 'new'"},
        {{"help", "show"}, "help: extra argument 'show'"},
        {{"show", "--frob=1"}, "show: unknown option '--frob'"},
        {{"show", "-x"}, "show: unknown option '-x'"},
        {{"show", "--json=yes"}, "show: option '--json' takes no value"},
        {{"show", "--json", "--json"}, "show: option '--json' given twice"},
        {{"plan", "a", "b"}, "plan: extra argument 'b'"},
        {{"demo"}, "demo: missing DIR"},
        {{"demo", ""}, "demo: DIR is empty"},
        {{"demo", "new", "extra"}, "demo: extra argument 'extra'"},
        {{"import", "--mirror", "m.krs", "--smbr", "s.krs"}, "import: missing DIR"},
        {{"import", "new", "--mirror", "m.krs"}, "import: missing --smbr"},
        {{"import", "new", "--smbr=s.krs"}, "import: missing --mirror"},
        {{"import", "new", "--smbr", "s.krs", "--mirror"}, "import: option '--mirror' needs a value"},
        {{"import", "new", "--mirror=", "--smbr=s.krs"}, "import: option '--mirror' needs a value"},
        {{"import", "new", "--mirror=m.krs", "--smbr=s.krs", "--mirror=n.krs"}, "import: option '--mirror' given twice"},
        {{"import", "new", "--mirror=m.krs", "--smbr=s.krs", "--sync=0"}, "import: unknown option '--sync'"},
        // Numbers: decimal or 0x hex, no sign, within the option's range and 64 bits.
        {{"plan", "--sync=2"}, "plan: option '--sync' takes 0 to 1, not '2'"},
        {{"plan", "--sync", "0x2"}, "plan: option '--sync' takes 0 to 1, not '0x2'"},
        {{"plan", "--sync=x"}, "plan: option '--sync' takes 0 to 1, not 'x'"},
        {{"plan", "--sync=+1"}, "plan: option '--sync' takes 0 to 1, not '+1'"},
        {{"plan", "--sync=4294967297"}, "plan: option '--sync' takes 0 to 1, not '4294967297'"},
        {{"import", "new", "--mirror=m.krs", "--smbr=s.krs", "--smbr-dir-sector=-1"},
         "import: option '--smbr-dir-sector' takes a number, not '-1'"},
        {{"import", "new", "--mirror=m.krs", "--smbr=s.krs", "--mirror-dir-sector", "18446744073709551616"},
         "import: option '--mirror-dir-sector' takes a number, not '18446744073709551616'"},
        {{"import", "new", "--mirror=m.krs", "--smbr=s.krs", "--mirror-dir-sector=0x"},
         "import: option '--mirror-dir-sector' takes a number, not '0x'"},
    };
    e2e::Sandbox box;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const e2e::RunResult run = Krsdrive(box, c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "krsdrive: " + c.message + "\n" + kHint);
    }
    // No refused command may leave a file or folder behind in the sandbox.
    EXPECT_TRUE(fs::is_empty(box.Dir()));
}

// Every spelling of the import's options and of the place of DIR makes the same drive.
TEST(KrsdriveCommandLineTest, ValuesAfterEqualsOrAsTheNextArgumentAreTheSame) {
    e2e::Sandbox box;
    // The demo drive is dumped by box.Run with --dumpKRS, and the imports below read the
    // dumpKRS_*.krs files it leaves in the sandbox.
    box.WriteDrive(krsdrive::DemoDrive());
    ASSERT_EQ(box.Run({"--dumpKRS"}).exitCode, 0);
    // Spellings a to d vary '=' against a separate value, the place of DIR, and '--' ending the
    // options before DIR d.
    const std::vector<std::pair<std::string, Args>> spellings = {
        {"a", {"import", "a", "--mirror", "dumpKRS_Mirror.krs", "--smbr", "dumpKRS_SMBR.krs", "--ds", "dumpKRS_DS.krs"}},
        {"b", {"import", "b", "--mirror=dumpKRS_Mirror.krs", "--smbr=dumpKRS_SMBR.krs", "--ds=dumpKRS_DS.krs"}},
        {"c", {"import", "--smbr=dumpKRS_SMBR.krs", "--ds", "dumpKRS_DS.krs", "--mirror", "dumpKRS_Mirror.krs", "c"}},
        {"d", {"import", "--mirror=dumpKRS_Mirror.krs", "--smbr", "dumpKRS_SMBR.krs", "--ds=dumpKRS_DS.krs", "--", "d"}},
    };
    for (const auto& [folder, args] : spellings) {
        SCOPED_TRACE(folder);
        const e2e::RunResult run = Krsdrive(box, args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The report names the folder and the sectors of both directories; each spelling passes
        // --ds, so datastore.img is listed too.
        EXPECT_EQ(run.out, "drive written to " + folder +
                               ": mirror directory at sector 0x8 (disk.img), SMBR directory at sector 0x2 (smbr.img), "
                               "datastore.img\n");
        for (const char* file : {"drive.json", "disk.img", "smbr.img", "datastore.img"}) {
            // Every written file must equal folder a's byte for byte.
            EXPECT_EQ(krsdrive::ReadFileBytes(box.Dir() / folder / file), krsdrive::ReadFileBytes(box.Dir() / "a" / file))
                << file;
        }
    }
    const e2e::RunResult json = Krsdrive(box, {"show", "a", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    // --json before or after DIR gives the same show output.
    EXPECT_EQ(Krsdrive(box, {"show", "--json", "a"}).out, json.out);

    for (const Args& format : std::vector<Args>{{}, {"--json"}}) {
        SCOPED_TRACE(format.empty() ? "text" : "json");
        // Prepends plan and appends the format flags to each argument list.
        const auto plan = [&](Args args) {
            args.insert(args.begin(), "plan");
            args.insert(args.end(), format.begin(), format.end());
            return Krsdrive(box, args);
        };
        const e2e::RunResult joined = plan({"drive", "--sync=1"});
        ASSERT_EQ(joined.exitCode, 0) << joined.err;
        EXPECT_NE(joined.out, "");
        EXPECT_EQ(plan({"--sync", "1", "drive"}).out, joined.out);
        EXPECT_EQ(plan({"drive", "--sync=0x1"}).out, joined.out);
        // --sync=0 must change the output, so the value given is really read and not just
        // accepted.
        EXPECT_NE(plan({"drive", "--sync=0"}).out, joined.out);
    }
}

// A directory sector given in hex is the sector it names: here 0x10, the only sector of the
// mirror dump that holds a directory (10 does not).
TEST(KrsdriveCommandLineTest, DirectorySectorInHex) {
    e2e::Sandbox box;
    box.WriteDrive(krsdrive::DemoDrive());
    ASSERT_EQ(box.Run({"--dumpKRS"}).exitCode, 0);
    // A hand-made mirror copy of 64 * 512 bytes, with a two-entry directory at sector 16, is
    // written to mirror.krs.
    krsdrive::KrsImage mirror(64 * 512);  // the copy from drive sector 0, its directory at 16
    mirror.PutEntry(16, 0, {0x80, "KRS     DIR", 16, 32 * 4, {}});
    mirror.PutEntry(16, 1, {0x80, "KRS     IMG", 0, 64 * 512, {}});
    std::ofstream(box.Dir() / "mirror.krs", std::ios::binary)
        .write(reinterpret_cast<const char*>(mirror.Bytes().data()), static_cast<std::streamsize>(mirror.Bytes().size()));

    const Args import = {"import", "hex", "--mirror", "mirror.krs", "--smbr", "dumpKRS_SMBR.krs"};
    Args hex = import, decimal = import;
    hex.push_back("--mirror-dir-sector=0x10");
    decimal.insert(decimal.end(), {"--mirror-dir-sector", "10"});
    // With 0x10 the import succeeds and reports sector 0x10; no --ds is given, so no datastore.img
    // appears in the report.
    const e2e::RunResult run = Krsdrive(box, hex);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "drive written to hex: mirror directory at sector 0x10 (disk.img), SMBR directory at sector 0x2 "
                       "(smbr.img)\n");
    // drive.json stores the sector as the JSON number 16.
    EXPECT_EQ(nlohmann::json::parse(krsdrive::ReadFileBytes(box.Dir() / "hex" / "drive.json"))["mirrorDirSector"], 16);
    decimal[1] = "decimal";
    // Decimal 10 names a sector with no directory, so the import fails with exit 1, names
    // mirror.krs on stderr and creates no folder.
    const e2e::RunResult refused = Krsdrive(box, decimal);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("mirror.krs"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(box.Dir() / "decimal"));
}

// Output that is lost is a failure, not a success: a full disk, a reader that went away.
TEST(KrsdriveCommandLineTest, OutputThatCannotBeWrittenFailsWithExit1) {
    e2e::Sandbox box;
    box.WriteDrive(krsdrive::DemoDrive());
    // Each command must fail with exit 1 and the errno text both when stdout is /dev/full and when
    // its pipe is closed.
    for (const Args& args : std::vector<Args>{{"--help"}, {"--version"}, {"show"}, {"show", "drive", "--json"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const e2e::RunResult full = KrsdriveToFullDevice(box, args);
        EXPECT_EQ(full.exitCode, 1);
        EXPECT_EQ(full.err, "krsdrive: cannot write to standard output: No space left on device\n");

        e2e::RunOptions closedPipe;
        closedPipe.stdoutUnread = true;
        const e2e::RunResult gone = box.RunProgramWith(KRSDRIVE_BIN, args, closedPipe);
        EXPECT_EQ(gone.exitCode, 1);
        EXPECT_EQ(gone.err, "krsdrive: cannot write to standard output: Broken pipe\n");
    }
}

// Without DIR, show and plan look where CheckKRS looks: KR_DRIVE when set and not empty, else
// ./drive.
TEST(KrsdriveCommandLineTest, ShowAndPlanWithoutDirUseTheDriveCheckKrsUses) {
    for (const std::string command : {"show", "plan"}) {
        SCOPED_TRACE(command);
        e2e::Sandbox box;
        krsdrive::DriveSpec other = krsdrive::DemoDrive();
        // Offset 2 * 512 + 2 * 32 + 4 = 1092 is byte 4 of entry 2 in sector 2, inside the 11-byte
        // name that starts at byte 1, so other's output differs from the demo drive's.
        other.smbr.PutBytes(2 * 512 + 2 * 32 + 4, {'Z'});  // a name in the SMBR directory: not ./drive
        krsdrive::WriteDrive(box.Dir() / "other", other);
        const e2e::RunResult named = Krsdrive(box, {command, "other"});
        ASSERT_EQ(named.exitCode, 0) << named.err;

        // With no ./drive yet, the default lookup fails: exit 1, nothing on stdout, and the error
        // names 'drive'.
        const e2e::RunResult none = Krsdrive(box, {command});
        EXPECT_EQ(none.exitCode, 1);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, "krsdrive: drive: folder not found\n");

        // KR_DRIVE=other gives the same output as naming other, in text and JSON alike.
        EXPECT_EQ(Krsdrive(box, {command}, {{"KR_DRIVE", "other"}}).out, named.out);
        EXPECT_EQ(Krsdrive(box, {command, "--json"}, {{"KR_DRIVE", "other"}}).out,
                  Krsdrive(box, {command, "other", "--json"}).out);

        box.WriteDrive(krsdrive::DemoDrive());
        const e2e::RunResult here = Krsdrive(box, {command, "drive"});
        // ./drive must differ from other, or the comparisons below could not tell which folder was
        // read.
        ASSERT_NE(here.out, named.out);
        EXPECT_EQ(Krsdrive(box, {command}).out, here.out);
        // An empty KR_DRIVE falls back to ./drive, but a KR_DRIVE naming a missing folder fails
        // with that name rather than falling back.
        EXPECT_EQ(Krsdrive(box, {command}, {{"KR_DRIVE", ""}}).out, here.out);
        const e2e::RunResult missing = Krsdrive(box, {command}, {{"KR_DRIVE", "missing"}});
        EXPECT_EQ(missing.exitCode, 1);
        EXPECT_EQ(missing.err, "krsdrive: missing: folder not found\n");
    }
}

}  // namespace
