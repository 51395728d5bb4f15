/*
 * Pins how Windows names turn into native paths below a temporary machine root, and which names
 * have no native place. ToNative returns an optional path and works on the name alone, except that
 * existing entries decide the spelling of components and a drive's configured folder must exist.
 * Environment variables can move a drive or the pipe folder; they belong to the whole process, so
 * each test that sets one also unsets it.
 */
#include "platform/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "support/machine_root.h"

namespace Halvo::Platform {
namespace {

class PathsTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
};

TEST_F(PathsTest, DrivePathsUseEitherSeparatorAndLandInTheDriveFolder) {
    const auto drive = root_.Path() / "drive_c";
    EXPECT_EQ(ToNative(u"C:\\Windows\\System32"), drive / "Windows" / "System32");
    EXPECT_EQ(ToNative(u"c:/Windows/System32"), drive / "Windows" / "System32");
    // Mixed and doubled separators count as one, and the trailing one adds no empty component.
    EXPECT_EQ(ToNative(u"C:\\a/b\\\\c\\"), drive / "a" / "b" / "c");
    EXPECT_EQ(ToNative(u"C:\\"), drive);
    EXPECT_EQ(ToNative(u"D:\\Q"), root_.Path() / "drive_d" / "Q");
    // After a, . and b the path is a\b. Two of the .. steps lead back to the drive folder, the
    // third cannot climb above it, and x lands in drive_c.
    EXPECT_EQ(ToNative(u"C:\\a\\.\\b\\..\\..\\..\\x"), drive / "x");
    // The long-path prefix names the same drive path.
    EXPECT_EQ(ToNative(u"\\\\?\\C:\\Windows\\System32"), drive / "Windows" / "System32");
    EXPECT_EQ(ToNative(u"\\\\?\\d:\\Q"), root_.Path() / "drive_d" / "Q");
}

TEST_F(PathsTest, ComponentsMatchExistingEntriesIgnoringCase) {
    root_.MakeFolder(u"C:\\windows\\system32");
    const auto drive = root_.Path() / "drive_c";
    // Windows and System32 take the lower-case spelling found on disk; New.txt matches nothing and
    // keeps its own.
    EXPECT_EQ(ToNative(u"C:\\Windows\\System32\\New.txt"), drive / "windows" / "system32" / "New.txt");
    // An exact spelling wins over a case-insensitive one.
    std::filesystem::create_directories(drive / "Windows");
    EXPECT_EQ(ToNative(u"C:\\Windows"), drive / "Windows");
    // Two entries that both match ignoring case: the spelling given is kept.
    EXPECT_EQ(ToNative(u"C:\\WINDOWS"), drive / "WINDOWS");
}

TEST_F(PathsTest, DriveFolderFollowsItsSetting) {
    const auto volume = root_.Path() / "mnt" / "windows";
    std::filesystem::create_directories(volume);
    ::setenv("HALVO_DRIVE_E", volume.c_str(), 1);
    EXPECT_FALSE(CheckDriveFolder('e'));
    // The setting names the drive's folder itself, so no drive_e appears in the result.
    EXPECT_EQ(ToNative(u"e:\\Users"), volume / "Users");
    ::unsetenv("HALVO_DRIVE_E");
}

TEST_F(PathsTest, ADriveSetToAMissingFolderHasNoPlace) {
    // The emulated drive may not exist yet: it is created on first use.
    EXPECT_FALSE(CheckDriveFolder('C'));
    EXPECT_EQ(ToNative(u"C:\\x"), root_.Path() / "drive_c" / "x");
    // Comes after the checks on C, because writing this file creates the drive folder that they
    // expect to do without.
    const auto file = root_.WriteFile(u"C:\\a-file", "");
    const struct {
        std::string folder;
        std::errc error;
    } cases[] = {{(root_.Path() / "nonexist").string(), std::errc::no_such_file_or_directory},
                 {file.string(), std::errc::not_a_directory}};
    for (const auto& c : cases) {
        ::setenv("HALVO_DRIVE_F", c.folder.c_str(), 1);
        EXPECT_EQ(CheckDriveFolder('f'), std::make_error_code(c.error)) << c.folder;
        // There is no fallback to drive_f: a drive whose set folder is unusable gives no path at
        // all.
        EXPECT_EQ(ToNative(u"F:\\ProgramData\\Halvo"), std::nullopt) << c.folder;
    }
    ::unsetenv("HALVO_DRIVE_F");
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "nonexist"));
}

TEST_F(PathsTest, PipesAndDevices) {
    EXPECT_EQ(ToNative(u"\\\\.\\pipe\\HalvoEngine"), root_.Path() / "pipe" / "HalvoEngine");
    EXPECT_EQ(ToNative(u"\\\\.\\Halvo"), root_.Path() / "dev" / "Halvo");
    ::setenv("HALVO_PIPE_DIR", "/run/halvo", 1);
    // The setting replaces the whole pipe folder, which need not exist since only a path is
    // computed.
    EXPECT_EQ(ToNative(u"\\\\.\\PIPE\\HalvoEngine"), std::filesystem::path("/run/halvo/HalvoEngine"));
    ::unsetenv("HALVO_PIPE_DIR");
}

TEST_F(PathsTest, NativePathsPassThrough) {
    EXPECT_EQ(ToNative(u"/home/ana/Downloads"), std::filesystem::path("/home/ana/Downloads"));
    EXPECT_EQ(ToNative(u"relative/file.txt"), std::filesystem::path("relative/file.txt"));
    // UTF-16 goes in and UTF-8 comes out: U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(ToNative(u"/tmp/caf\u00e9"), std::filesystem::path("/tmp/caf\xc3\xa9"));
}

TEST_F(PathsTest, UnresolvableForms) {
    for (std::u16string_view p : {std::u16string_view(u"\\\\server\\share\\x"),
                                  std::u16string_view(u"\\\\?\\UNC\\server\\share\\x"),
                                  std::u16string_view(u"\\\\?\\Volume{0}\\x"), std::u16string_view(u"\\\\?\\C:x"),
                                  std::u16string_view(u"\\\\?\\relative"),
                                  std::u16string_view(u"C:relative"), std::u16string_view(u"C:"),
                                  std::u16string_view(u"\\rooted\\path"),
                                  std::u16string_view(u"\\\\.\\pipe\\"),
                                  std::u16string_view(u"\\\\.\\pipe\\a\\b")}) {
        EXPECT_FALSE(ToNative(p).has_value()) << std::string(p.begin(), p.end());
    }
    // 0xD800 is a high surrogate without its low half, so the name has no valid UTF-8 form.
    const char16_t lone[] = {u'C', u':', u'\\', 0xD800, u'x', 0};
    EXPECT_FALSE(ToNative(lone).has_value());
    const char16_t withNul[] = {u'/', u'a', 0, u'b'};
    // The length is passed explicitly, as a view built from the pointer alone would stop at the
    // null and see the valid path /a.
    EXPECT_FALSE(ToNative(std::u16string_view(withNul, 4)).has_value());
}

TEST_F(PathsTest, ResolvingCreatesNothing) {
    (void)ToNative(u"C:\\Windows\\System32");
    EXPECT_TRUE(std::filesystem::is_empty(root_.Path()));
}

TEST(JoinPath, UsesTheFoldersOwnSeparator) {
    EXPECT_EQ(JoinPath(u"C:\\Users", u"a.txt"), u"C:\\Users\\a.txt");
    EXPECT_EQ(JoinPath(u"C:\\", u"a.txt"), u"C:\\a.txt");
    EXPECT_EQ(JoinPath(u"/home/ana", u"a.txt"), u"/home/ana/a.txt");
    EXPECT_EQ(JoinPath(u"/home/ana/", u"a.txt"), u"/home/ana/a.txt");
}

TEST(KnownFolders, AreWindowsPathsOfTheEffectiveUser) {
    EXPECT_EQ(CommonAppData(), u"C:\\ProgramData");
    std::error_code ec;
    const auto local = LocalAppData(ec);
    ASSERT_TRUE(local.has_value()) << ec.message();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(local->rfind(u"C:\\Users\\", 0), 0u);
    EXPECT_TRUE(local->ends_with(u"\\AppData\\Local"));
    // Unlike the other folders, the temporary path ends with a separator.
    EXPECT_EQ(TempPath(ec), *local + u"\\Temp\\");
}

}  // namespace
}  // namespace Halvo::Platform
