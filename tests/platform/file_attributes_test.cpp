/*
 * Checks how DOS attributes are decoded from the value of an extended attribute, how they are read
 * from and written to files, and how a path's kind and size are reported. The decoding tests need
 * no files: they feed in text values and binary records built by SambaRecord. The file tests work
 * in a temporary root and look at the stored attribute directly where its exact form matters.
 * Permission failures are provoked in code run without privileges, because root would pass the
 * mode bits.
 */
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/linux/machine.h"
#include "support/machine_root.h"
#include "support/unprivileged.h"

namespace Halvo::Platform {
namespace {

using namespace std::string_literals;

// Samba's binary record: text, NUL, padding to 2, u16 version, u16 tag,
// padding to 4, then the record's words.
std::string SambaRecord(const std::string& text, std::uint16_t version,
                        std::initializer_list<std::uint32_t> words) {
    // For the text "0x22": four characters and the NUL make 5 bytes, padded to 6. Version and tag
    // fill bytes 6 to 9, padding leads to 12, and the words start there.
    std::string out = text + '\0';
    if (out.size() % 2) out.push_back('\0');
    // The tag repeats the version, so the same two bytes, low one first, are added twice.
    for (int k = 0; k < 2; ++k) out += std::string{static_cast<char>(version & 0xFF), static_cast<char>(version >> 8)};
    while (out.size() % 4) out.push_back('\0');
    // Words are stored low byte first: 0x24 becomes the bytes 24 00 00 00.
    for (std::uint32_t w : words)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((w >> (8 * k)) & 0xFF));
    return out;
}

TEST(DecodeDosAttrib, TextAndSambaForms) {
    struct Case {
        std::string value;
        // Empty when the value cannot be decoded, which differs from a decoded zero.
        std::optional<std::uint32_t> bits;
    } cases[] = {
        {"0x4", 0x4},
        {"0x26", 0x26},
        {"0X20\0"s, 0x20},
        {"0xffffffff", 0xFFFFFFFFu},
        {"0x", std::nullopt},
        {"0x123456789", std::nullopt},
        {"0xg1", std::nullopt},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {SambaRecord("", 1, {0x24, 0}), 0x24},
        {SambaRecord("", 2, {0xAAAA, 0x06}), 0x06},
        {SambaRecord("", 3, {0x1, 0x04}), 0x04},
        {SambaRecord("", 5, {0x11, 0x20}), 0x20},
        {SambaRecord("", 4, {0x10, 0x04}), std::nullopt},  // attribute not marked valid
        {SambaRecord("", 6, {0x1, 0x04}), std::nullopt},   // unknown version
        {SambaRecord("abc", 2, {0, 0x02}), 0x02},           // odd text length: padded
        {SambaRecord("0x22", 5, {0x1, 0x04}), 0x22},        // the text wins
        {SambaRecord("", 1, {}), std::nullopt},             // record cut off
    };
    // In these cases version 1 takes the bits from the first word, while versions 2, 3 and 5 take
    // them from the second. The low bit of the first word decides validity in version 4, where
    // 0x10 is refused, but not in version 2, where 0xAAAA is accepted. For plain text, eight hex
    // digits fit and nine are refused. The s suffix on "0X20\0" keeps the trailing NUL in the
    // string.
    for (const Case& c : cases) EXPECT_EQ(DecodeDosAttrib(c.value), c.bits) << testing::PrintToString(c.value);
}

TEST(DecodeDosAttrib, SambaTagMustRepeatTheVersion) {
    std::string value = SambaRecord("", 2, {0, 0x04});
    // The version stays 2 while the tag becomes 3. The rest of the record is well formed, so only
    // the mismatch can cause the refusal.
    value[4] = 3;  // the tag after the version
    EXPECT_EQ(DecodeDosAttrib(value), std::nullopt);
}

class FileAttributesTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
};

TEST_F(FileAttributesTest, PlainFileIsNormalAndMissingFileIsAnError) {
    const auto file = root_.WriteFile(u"C:\\plain.exe", "x");
    std::error_code ec;
    // No attribute has been stored, and that reads as normal without an error. A missing file
    // gives no value and an error instead.
    EXPECT_EQ(ReadFileAttributes(file, ec), kFileAttributeNormal);
    EXPECT_FALSE(ec);

    EXPECT_EQ(ReadFileAttributes(root_.Path() / "missing", ec), std::nullopt);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FileAttributesTest, SetThenGetRoundTrips) {
    const auto file = root_.WriteFile(u"C:\\Windows\\x.sys", "x");
    ASSERT_FALSE(WriteFileAttributes(file, kFileAttributeSystem | kFileAttributeHidden));
    std::error_code ec;
    EXPECT_EQ(ReadFileAttributes(file, ec), kFileAttributeSystem | kFileAttributeHidden);

    char stored[32] = {};
    // The call returns the length of the value and adds no NUL, so the string is built from that
    // count.
    const ssize_t n = ::getxattr(file.c_str(), "user.DOSATTRIB", stored, sizeof stored);
    // Hidden is 0x2 and system 0x4, stored together as lowercase hexadecimal text without leading
    // zeros.
    EXPECT_EQ(std::string(stored, static_cast<size_t>(n)), "0x6");  // what Wine and Samba read

    ASSERT_FALSE(WriteFileAttributes(file, kFileAttributeNormal));
    EXPECT_EQ(ReadFileAttributes(file, ec), kFileAttributeNormal);
}

TEST_F(FileAttributesTest, LinksAreFollowedAndBadValuesAreErrors) {
    const auto file = root_.WriteFile(u"C:\\target.exe", "x");
    ASSERT_FALSE(WriteFileAttributes(file, kFileAttributeSystem));
    std::filesystem::create_symlink(file, root_.Path() / "link.exe");
    std::error_code ec;
    // The attributes were set on the target, so reading them through the link shows that it is
    // followed.
    EXPECT_EQ(ReadFileAttributes(root_.Path() / "link.exe", ec), kFileAttributeSystem);

    const std::string bad = "not attributes";
    // Written past WriteFileAttributes, to store a value that it would not produce.
    ASSERT_EQ(::setxattr(file.c_str(), "user.DOSATTRIB", bad.data(), bad.size(), 0), 0);
    // An undecodable value is an error and must not pass for a normal file.
    EXPECT_EQ(ReadFileAttributes(file, ec), std::nullopt);
    EXPECT_TRUE(ec);
}

TEST_F(FileAttributesTest, SettingNeedsWritePermission) {
    const auto file = root_.WriteFile(u"C:\\ro.exe", "x");
    ::chmod(file.c_str(), 0444);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        const std::error_code ec = WriteFileAttributes(file, kFileAttributeSystem);
        // Which of the two errors comes is left open; both mean that the write was refused.
        EXPECT_TRUE(ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) << ec.message();
    }));
    std::error_code ec;
    // Read back with the test's own rights, to show that the refused write stored nothing.
    EXPECT_EQ(ReadFileAttributes(file, ec), kFileAttributeNormal);
}

TEST_F(FileAttributesTest, UnreadableFileGivesNoAttributes) {
    const auto file = root_.WriteFile(u"C:\\secret.exe", "x");
    // Set while the file is still accessible. The unprivileged read then has something to miss,
    // and must report an error rather than "normal".
    ASSERT_FALSE(WriteFileAttributes(file, kFileAttributeSystem));
    ::chmod(file.c_str(), 0000);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::error_code ec;
        EXPECT_EQ(ReadFileAttributes(file, ec), std::nullopt);
        EXPECT_EQ(ec, std::errc::permission_denied);
    }));
}

TEST_F(FileAttributesTest, PathStatusTellsTheKindAndSizeWithLinksFollowed) {
    const auto file = root_.WriteFile(u"C:\\s\\five.exe", "12345");
    const auto empty = root_.WriteFile(u"C:\\s\\empty.exe", "");
    const auto folder = file.parent_path();
    std::filesystem::create_symlink(file, folder / "to-file");
    std::filesystem::create_symlink(folder, folder / "to-folder");
    std::filesystem::create_symlink(folder / "gone", folder / "dangling");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    using Kind = PathStatus::Kind;
    struct Case {
        std::filesystem::path path;
        Kind kind;
        std::uint64_t size;
    };
    // Size has a meaning for regular files only and is 0 for folders, FIFOs and devices. A link
    // shows the kind and size of its target: to-file gives 5, the length of "12345".
    for (const Case& c : {Case{file, Kind::kRegularFile, 5}, Case{empty, Kind::kRegularFile, 0},
                          Case{folder, Kind::kFolder, 0}, Case{folder / "to-file", Kind::kRegularFile, 5},
                          Case{folder / "to-folder", Kind::kFolder, 0}, Case{folder / "fifo", Kind::kOther, 0},
                          Case{"/dev/null", Kind::kOther, 0}}) {
        std::error_code ec;
        const auto status = ReadPathStatus(c.path, ec);
        ASSERT_TRUE(status) << c.path << ": " << ec.message();
        EXPECT_EQ(status->kind, c.kind) << c.path;
        EXPECT_EQ(status->size, c.size) << c.path;
    }
    // Nothing there, also behind a link or below a file.
    for (const auto& missing : {folder / "missing", folder / "dangling", file / "below"}) {
        std::error_code ec;
        EXPECT_EQ(ReadPathStatus(missing, ec), std::nullopt) << missing;
        EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << missing;
    }
    // Inside a folder that may not be searched: the system's reason.
    ::chmod(folder.c_str(), 0600);
    // Mode 0600 takes away the search permission, so the file inside cannot be examined although
    // it exists. This must not look like a missing file.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::error_code ec;
        EXPECT_EQ(ReadPathStatus(file, ec), std::nullopt);
        EXPECT_EQ(ec, std::errc::permission_denied);
    }));
    ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace Halvo::Platform
