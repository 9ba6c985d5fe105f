/*
 * Captures what ConsoleHexDump prints and checks its layout. The header shows the address's low 32
 * bits and the length in decimal and hex. Each following line covers 16 bytes: a 31-blank indent,
 * the whole address, the bytes in hex padded to 48 columns, then the bytes as characters.
 * FixedPage maps a page with mmap at a chosen address so that expected addresses can be written
 * out in full, and a test skips when that address cannot be had.
 */
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/console_hex_dump.h"

namespace {

const std::string kIndent(31, ' ');

// The printed lines; every line, the last included, must end in a newline.
std::vector<std::string> Dump(const void* data, int32_t length) {
    testing::internal::CaptureStdout();
    ConsoleHexDump(data, length);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(!out.empty() && out.back() == '\n') << out;
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last newline is never pushed, which is why the check above must catch output
    // that lacks a final newline.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    return lines;
}

// A page mapped at a fixed address, so the printed addresses are known in advance.
class FixedPage {
public:
    explicit FixedPage(uintptr_t address) {
        // MAP_FIXED_NOREPLACE fails instead of replacing a mapping already at the address; if the
        // page lands elsewhere, it is unmapped below and the object stays unmapped.
        void* got = mmap(reinterpret_cast<void*>(address), 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) return;
        if (reinterpret_cast<uintptr_t>(got) != address) {
            munmap(got, 4096);
            return;
        }
        page_ = static_cast<uint8_t*>(got);
    }
    ~FixedPage() {
        if (page_ != nullptr) munmap(page_, 4096);
    }
    FixedPage(const FixedPage&) = delete;
    FixedPage& operator=(const FixedPage&) = delete;
    // Does not check Mapped, so callers must skip first when the page is absent.
    uint8_t* At(size_t offset) const { return page_ + offset; }
    bool Mapped() const { return page_ != nullptr; }

private:
    uint8_t* page_ = nullptr;
};

// Two digits and a blank per byte: 16 bytes fill the 48-column hex field.
const std::string kSixteenZeros = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";

TEST(ConsoleHexDumpTest, ThirtyTwoZeroBytesBelowFourGigabytes) {
    FixedPage page(0x00123000);
    if (!page.Mapped()) GTEST_SKIP() << "address 0x123000 not available";
    uint8_t* data = page.At(0x450);
    std::memset(data, 0, 32);

    const std::vector<std::string> expected = {
        "Dumping address 0x00123450, len=32=0x20 ",
        kIndent + "00123450 " + kSixteenZeros + " ................",
        kIndent + "00123460 " + kSixteenZeros + " ................",
    };
    EXPECT_EQ(Dump(data, 32), expected);
    // Columns: 31 blanks, 8 address digits, a blank, 48 hex characters, a blank, 16 characters.
    EXPECT_EQ(expected[1].size(), 105u);
}

TEST(ConsoleHexDumpTest, HeaderKeepsLowAddressBitsLinesTheWholeAddress) {
    // Above 4 GiB the header keeps only the low 32 bits (0x34567FF8), while the data line prints
    // all twelve digits, since eight is only a minimum width.
    FixedPage page(0x7E1234567000);
    if (!page.Mapped()) GTEST_SKIP() << "address 0x7E1234567000 not available";
    uint8_t* data = page.At(0xFF8);
    for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>('a' + i);

    const std::vector<std::string> expected = {
        "Dumping address 0x34567FF8, len=8=0x8 ",
        kIndent + "7E1234567FF8 61 62 63 64 65 66 67 68" + std::string(25, ' ') + " abcdefgh",
    };
    EXPECT_EQ(Dump(data, 8), expected);
}

TEST(ConsoleHexDumpTest, OnlyBlankToClosingBracePrintAsThemselves) {
    // 0x20 through 0x7D print as themselves; 0x7E, 0x7F, control bytes and bytes from 0x80 up each
    // print as a dot.
    const uint8_t bytes[] = {0x20, 0x41, 0x7D, 0x7E, 0x7F, 0x1F, 0x00, 0xFF, 0x80, 0x09};
    const std::vector<std::string> lines = Dump(bytes, sizeof bytes);
    ASSERT_EQ(lines.size(), 2u);
    const std::string& line = lines[1];
    ASSERT_EQ(line.compare(0, 31, kIndent), 0);
    // A stack address has no fixed width, so the hex field is found after the first blank past the
    // indent.
    const size_t afterAddress = line.find(' ', 31);
    ASSERT_NE(afterAddress, std::string::npos);
    std::string hexText = "20 41 7D 7E 7F 1F 00 FF 80 09 ";
    hexText.resize(48, ' ');
    // The character text starts with the blank that 0x20 prints as.
    EXPECT_EQ(line.substr(afterAddress + 1), hexText + " " + " A}.......");
}

TEST(ConsoleHexDumpTest, PartialLastLineIsPaddedAndStartsSixteenOn) {
    std::vector<uint8_t> bytes(19);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x30 + i);
    const std::vector<std::string> lines = Dump(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(lines.size(), 3u);

    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes.data());
    char address[2][32];
    std::snprintf(address[0], sizeof address[0], "%08llX", static_cast<unsigned long long>(base));
    std::snprintf(address[1], sizeof address[1], "%08llX", static_cast<unsigned long long>(base + 16));
    char header[64];
    std::snprintf(header, sizeof header, "Dumping address 0x%08X, len=19=0x13 ",
                  static_cast<unsigned>(base & 0xFFFFFFFFu));
    EXPECT_EQ(lines[0], header);
    EXPECT_EQ(lines[1], kIndent + address[0] + " 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?");
    // 19 bytes leave 3 for the second line, which starts 16 on: 9 characters plus 39 blanks make
    // 48.
    EXPECT_EQ(lines[2], kIndent + address[1] + " 40 41 42 " + std::string(48 - 9, ' ') + " @AB");
}

TEST(ConsoleHexDumpTest, NoBytesGiveTheHeaderAlone) {
    struct Case {
        int32_t length;
        const char* tail;
    };
    // A length of zero or less prints the header alone; -1 appears as 0xffffffff, its 32-bit
    // pattern in lowercase hex.
    const Case cases[] = {{0, ", len=0=0x0 "}, {-1, ", len=-1=0xffffffff "}};
    const uint8_t byte = 0x41;
    for (const Case& c : cases) {
        const std::vector<std::string> lines = Dump(&byte, c.length);
        ASSERT_EQ(lines.size(), 1u) << c.length;
        // rfind from position 0 tests only whether the line starts with the prefix.
        EXPECT_EQ(lines[0].rfind("Dumping address 0x", 0), 0u);
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::strlen(c.tail)), c.tail);
    }
}

}  // namespace
