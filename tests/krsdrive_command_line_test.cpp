// krsdrive's command line, run as the real binary: help and version on standard output, usage
// mistakes named on standard error with exit 2, both spellings of an option's value, output that
// cannot be written, and the drive folder show uses when none is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kHint = "Try 'krsdrive --help'.\n";

e2e::RunResult Krsdrive(const e2e::Sandbox& box, const Args& args, const std::map<std::string, std::string>& env = {}) {
    return box.RunProgram(KRSDRIVE_BIN, args, env);
}

// krsdrive with its standard output on a device that is always full.
e2e::RunResult KrsdriveToFullDevice(const e2e::Sandbox& box, const Args& args) {
    Args shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", KRSDRIVE_BIN};
    shell.insert(shell.end(), args.begin(), args.end());
    return box.RunProgram("/bin/sh", shell);
}

TEST(KrsdriveCommandLineTest, HelpInEverySpellingPrintsEveryCommandOnStdout) {
    e2e::Sandbox box;
    const e2e::RunResult help = Krsdrive(box, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    for (const char* usage : {"usage: krsdrive demo DIR\n", "krsdrive import DIR --mirror FILE --smbr FILE [--ds FILE]\n",
                              "krsdrive show [DIR...] [--json]\n", "krsdrive --version\n"}) {
        EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
    }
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
    EXPECT_TRUE(std::regex_match(run.out, std::regex("krsdrive [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
}

TEST(KrsdriveCommandLineTest, UsageMistakesAreNamedOnStderrWithExit2) {
    struct Case {
        Args args;
        std::string message;  // after "krsdrive: "
    };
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
    };
    e2e::Sandbox box;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const e2e::RunResult run = Krsdrive(box, c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "krsdrive: " + c.message + "\n" + kHint);
    }
    EXPECT_TRUE(fs::is_empty(box.Dir()));
}

// Every spelling of the import's options and of the place of DIR makes the same drive.
TEST(KrsdriveCommandLineTest, ValuesAfterEqualsOrAsTheNextArgumentAreTheSame) {
    e2e::Sandbox box;
    box.WriteDrive(krsdrive::DemoDrive());
    ASSERT_EQ(box.Run({"--dumpKRS"}).exitCode, 0);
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
        EXPECT_EQ(run.out, "drive written to " + folder +
                               ": mirror directory at sector 0x8 (disk.img), SMBR directory at sector 0x2 (smbr.img), "
                               "datastore.img\n");
        for (const char* file : {"drive.json", "disk.img", "smbr.img", "datastore.img"}) {
            EXPECT_EQ(krsdrive::ReadFileBytes(box.Dir() / folder / file), krsdrive::ReadFileBytes(box.Dir() / "a" / file))
                << file;
        }
    }
    const e2e::RunResult json = Krsdrive(box, {"show", "a", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(Krsdrive(box, {"show", "--json", "a"}).out, json.out);
}

// Output that is lost is a failure, not a success: a full disk, a reader that went away.
TEST(KrsdriveCommandLineTest, OutputThatCannotBeWrittenFailsWithExit1) {
    e2e::Sandbox box;
    box.WriteDrive(krsdrive::DemoDrive());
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

// Without DIR, show looks where CheckKRS looks: KR_DRIVE when set and not empty, else ./drive.
TEST(KrsdriveCommandLineTest, ShowWithoutDirUsesTheDriveCheckKrsUses) {
    e2e::Sandbox box;
    krsdrive::WriteDrive(box.Dir() / "other", krsdrive::DemoDrive());
    const e2e::RunResult named = Krsdrive(box, {"show", "other"});
    ASSERT_EQ(named.exitCode, 0) << named.err;

    const e2e::RunResult none = Krsdrive(box, {"show"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "krsdrive: drive: folder not found\n");

    EXPECT_EQ(Krsdrive(box, {"show"}, {{"KR_DRIVE", "other"}}).out, named.out);
    EXPECT_EQ(Krsdrive(box, {"show", "--json"}, {{"KR_DRIVE", "other"}}).out, Krsdrive(box, {"show", "other", "--json"}).out);

    box.WriteDrive(krsdrive::DemoDrive());
    EXPECT_EQ(Krsdrive(box, {"show"}, {{"KR_DRIVE", ""}}).out, named.out);
    const e2e::RunResult missing = Krsdrive(box, {"show"}, {{"KR_DRIVE", "missing"}});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "krsdrive: missing: folder not found\n");
}

}  // namespace
