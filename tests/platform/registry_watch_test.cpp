/*
 * Checks that a watch on a registry key reports changes at or below it. The order is Open, Arm,
 * change, then WaitAny, which returns the index of the key that fired, or nothing on timeout.
 * Arming covers a single notification, so a key must be armed again before it can fire again.
 * Waits that expect a change allow two seconds, and those that expect none are kept short because
 * they run to their full length.
 */
#include "platform/registry_watch.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/machine_root.h"
#include "support/registry_files.h"

namespace Halvo::Platform {
namespace {

using std::chrono::milliseconds;

constexpr RegistryHive kHklm = RegistryHive::kLocalMachine;
// Narrow text for the support functions that write the registry; the UTF-16 literals given to Open
// must name the same key.
constexpr const char* kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class RegistryWatchTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;

    // Wraps a single key in the array WaitAny needs, so a change gives index 0 and a timeout gives
    // nullopt.
    static std::optional<std::size_t> Wait(RegistryKeyWatch& key, milliseconds timeout) {
        RegistryKeyWatch* keys[] = {&key};
        return RegistryKeyWatch::WaitAny(keys, timeout);
    }
};

TEST_F(RegistryWatchTest, OpeningNeedsAnExistingKeyMatchedIgnoringCase) {
    RegistryKeyWatch key;
    EXPECT_EQ(key.Open(kHklm, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
              std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(key.IsOpen());
    Testing::MakeRegistryKey("HKEY_LOCAL_MACHINE", kRun);
    EXPECT_FALSE(key.Open(kHklm, u"software\\MICROSOFT\\windows\\currentversion\\run"));
    EXPECT_TRUE(key.IsOpen());
    // The key was made only under the local machine, so the current user's hive must not find it.
    EXPECT_TRUE(key.Open(RegistryHive::kCurrentUser, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
}

TEST_F(RegistryWatchTest, NotificationFiresOnceForAValueWriteUntilArmedAgain) {
    Testing::MakeRegistryKey("HKEY_LOCAL_MACHINE", kRun);
    RegistryKeyWatch key;
    ASSERT_FALSE(key.Open(kHklm, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    ASSERT_FALSE(key.Arm());
    // Arming by itself must not count as a change.
    EXPECT_EQ(Wait(key, milliseconds(100)), std::nullopt);

    Testing::WriteRegistryString("HKEY_LOCAL_MACHINE", kRun, "Updater", "C:\\evil.exe");
    EXPECT_EQ(Wait(key, milliseconds(2000)), 0u);
    // Spent: a second change does not fire.
    Testing::WriteRegistryString("HKEY_LOCAL_MACHINE", kRun, "Updater", "C:\\evil2.exe");
    EXPECT_EQ(Wait(key, milliseconds(200)), std::nullopt);

    ASSERT_FALSE(key.Arm());
    Testing::WriteRegistryDword("HKEY_LOCAL_MACHINE", kRun, "Flag", 1);
    EXPECT_EQ(Wait(key, milliseconds(2000)), 0u);
}

TEST_F(RegistryWatchTest, ChangesAnywhereBelowTheKeyFire) {
    const char* services = "SYSTEM\\CurrentControlSet\\Services";
    // Made before the watch is opened, so that creating it can't be what fires.
    Testing::MakeRegistryKey("HKEY_LOCAL_MACHINE", std::string(services) + "\\Existing\\Parameters");
    struct Case {
        const char* what;
        // Lambdas without a capture convert to a plain function pointer, which is why they spell
        // the path out instead of using services.
        void (*change)();
    } cases[] = {
        {"value deep below", [] {
             Testing::WriteRegistryDword("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services\\Existing\\Parameters",
                                         "Start", 4);
         }},
        {"new subkey", [] { Testing::MakeRegistryKey("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services\\NewOne"); }},
    };
    for (const Case& c : cases) {
        // A fresh watch for each case, so that an event left from the one before can't satisfy
        // this wait.
        RegistryKeyWatch key;
        ASSERT_FALSE(key.Open(kHklm, u"SYSTEM\\CurrentControlSet\\Services"));
        ASSERT_FALSE(key.Arm());
        c.change();
        EXPECT_EQ(Wait(key, milliseconds(2000)), 0u) << c.what;
    }
}

TEST_F(RegistryWatchTest, WaitAnyNamesTheKeyThatChangedAndSkipsUnarmedOrClosedOnes) {
    Testing::MakeRegistryKey("HKEY_LOCAL_MACHINE", kRun);
    Testing::MakeRegistryKey("HKEY_CURRENT_USER", kRun);
    RegistryKeyWatch machine, user, unarmed, closed;
    ASSERT_FALSE(machine.Open(kHklm, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    ASSERT_FALSE(user.Open(RegistryHive::kCurrentUser, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    // Open on the same key as machine but never armed, so it must stay silent when that key
    // changes.
    ASSERT_FALSE(unarmed.Open(kHklm, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    ASSERT_FALSE(closed.Open(kHklm, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    ASSERT_FALSE(machine.Arm());
    ASSERT_FALSE(user.Arm());
    ASSERT_FALSE(closed.Arm());
    // Closed after arming, so the earlier Arm must no longer count; arming it again reports an
    // error.
    closed.Close();
    EXPECT_TRUE(closed.Arm());

    // Skipped entries, the null one included, still take up their index: machine is 3 and user is
    // 4.
    RegistryKeyWatch* keys[] = {&unarmed, &closed, nullptr, &machine, &user};
    Testing::WriteRegistryString("HKEY_CURRENT_USER", kRun, "Tool", "C:\\tool.exe");
    EXPECT_EQ(RegistryKeyWatch::WaitAny(keys, milliseconds(2000)), 4u);
    // The user key's notification is spent and the machine key has not changed, so nothing fires.
    EXPECT_EQ(RegistryKeyWatch::WaitAny(keys, milliseconds(100)), std::nullopt);
    Testing::WriteRegistryString("HKEY_LOCAL_MACHINE", kRun, "Tool", "C:\\tool.exe");
    // The machine key is still armed from the start, as the wait that reported the user key did
    // not use up its notification. Index 3 and not 0 shows that the unarmed watch was passed over.
    EXPECT_EQ(RegistryKeyWatch::WaitAny(keys, milliseconds(2000)), 3u);
}

}  // namespace
}  // namespace Halvo::Platform
