/*
 * Checks a registry kept as files: a key is a folder under its hive, and a value is a file holding
 * either plain UTF-8 text or "dword:" with eight hex digits. Tests go through RegistryKey and
 * compare with the raw bytes on disk, or write files by hand and read them through the key. Failed
 * reads return nothing and give the reason in ec, while setters return the error directly.
 */
#include "platform/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/machine_root.h"
#include "support/unprivileged.h"

namespace Halvo::Platform {
namespace {

constexpr auto kHklm = RegistryHive::kLocalMachine;

class RegistryTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;

    // Takes forward slashes, as it builds a native path, whereas RegistryKey takes backslashes.
    std::filesystem::path KeyFolder(const std::string& subkey) const {
        return root_.Path() / "registry" / "HKEY_LOCAL_MACHINE" / subkey;
    }
};

TEST_F(RegistryTest, ValuesAreFilesInTheKeyFolder) {
    std::error_code ec;
    auto key = RegistryKey::Create(kHklm, u"SYSTEM\\CurrentControlSet\\Services\\Fax", ec);
    ASSERT_TRUE(key) << ec.message();
    ASSERT_FALSE(ec = key->SetDword(u"Start", 4)) << ec.message();
    ASSERT_FALSE(ec = key->SetString(u"DisplayName", u"Télécopie")) << ec.message();

    const auto folder = KeyFolder("SYSTEM/CurrentControlSet/Services/Fax");
    EXPECT_EQ(Testing::ReadFileBytes(folder / "Start"), "dword:00000004");
    // The literal is split because a hex escape takes in every hex digit after it, and the c of
    // "copie" is one.
    EXPECT_EQ(Testing::ReadFileBytes(folder / "DisplayName"), "T\xc3\xa9l\xc3\xa9" "copie");
    EXPECT_EQ(key->GetDword(u"Start", ec), 4u);
    EXPECT_EQ(key->GetString(u"DisplayName", ec), u"Télécopie");
    // Only the two values: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

TEST_F(RegistryTest, KeysAndValueNamesMatchIgnoringCase) {
    std::filesystem::create_directories(KeyFolder("System/CurrentControlSet/Services/WSearch"));
    // Written with a lower-case name and a line end, as a person might, to show that reading
    // tolerates both.
    root_.WriteFile(KeyFolder("System/CurrentControlSet/Services/WSearch/start").u16string(), "dword:00000002\n");

    std::error_code ec;
    auto key = RegistryKey::Open(kHklm, u"SYSTEM\\currentcontrolset\\SERVICES\\wsearch", ec);
    ASSERT_TRUE(key) << ec.message();
    EXPECT_EQ(key->GetDword(u"Start", ec), 2u);  // hand-written, with a line end
    ASSERT_FALSE(key->SetDword(u"START", 0xDEADBEEF));
    const auto folder = KeyFolder("System/CurrentControlSet/Services/WSearch");
    // The write went to the existing file despite the name START, and replaced its contents, line
    // end included.
    EXPECT_EQ(Testing::ReadFileBytes(folder / "start"), "dword:deadbeef");
    EXPECT_FALSE(std::filesystem::exists(folder / "START"));
}

TEST_F(RegistryTest, FailuresNameTheirReason) {
    std::error_code ec;
    EXPECT_FALSE(RegistryKey::Open(kHklm, u"SOFTWARE\\Missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    root_.WriteFile(KeyFolder("SOFTWARE/Value").u16string(), "text");
    // A value's file stands where a key's folder would have to be.
    EXPECT_FALSE(RegistryKey::Open(kHklm, u"SOFTWARE\\Value", ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);

    auto key = RegistryKey::Open(kHklm, u"SOFTWARE", ec);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->GetDword(u"Absent", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(key->GetDword(u"Value", ec));  // a string, not a DWORD
    EXPECT_EQ(ec, std::errc::invalid_argument);
    ASSERT_FALSE(key->SetDword(u"Count", 7));
    // The kind of a value must match in both directions: a DWORD is not handed out as its text.
    EXPECT_FALSE(key->GetString(u"Count", ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    // These two bytes can't occur in UTF-8, so there is no string to return.
    root_.WriteFile(KeyFolder("SOFTWARE/Bad").u16string(), "\xff\xfe");
    EXPECT_FALSE(key->GetString(u"Bad", ec));
    EXPECT_EQ(ec, std::errc::illegal_byte_sequence);

    // Used as file names, these would mean the key's folder itself, its parent or a place in
    // another folder, so reading and writing both refuse them.
    for (std::u16string_view name : {u"", u".", u"..", u"a\\b", u"a/b"}) {
        EXPECT_EQ(key->SetDword(name, 1), std::errc::invalid_argument);
        EXPECT_FALSE(key->GetDword(name, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
    EXPECT_FALSE(std::filesystem::exists(KeyFolder("a")));
}

TEST_F(RegistryTest, AFailedWriteKeepsTheOldValue) {
    std::error_code ec;
    auto key = RegistryKey::Create(kHklm, u"SYSTEM\\Services\\Fax", ec);
    // The write is tried only if the key was created.
    ASSERT_TRUE(key && !key->SetDword(u"Start", 3));
    const auto folder = KeyFolder("SYSTEM/Services/Fax");
    // Readable and searchable by everyone, writable by no one but root.
    ::chmod(folder.c_str(), 0555);
    // Mode 0555 does not hold root back, so the denied write has to be tried without privileges.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::error_code denied;
        auto readable = RegistryKey::Open(kHklm, u"SYSTEM\\Services\\Fax", denied);
        ASSERT_TRUE(readable) << denied.message();
        EXPECT_EQ(readable->GetDword(u"Start", denied), 3u);
        // The key opened and was read, so the refusal comes from the write alone.
        EXPECT_EQ(readable->SetDword(u"Start", 4), std::errc::permission_denied);
    }));
    EXPECT_EQ(Testing::ReadFileBytes(folder / "Start"), "dword:00000003");
    // One entry, Start, so the failed write left no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

}  // namespace
}  // namespace Halvo::Platform
