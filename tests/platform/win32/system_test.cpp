// The registry, its notifications, the service manager and the console
// control handler of the Windows backend, on the system's own.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/registry_watch.h"
#include "platform/services.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "support/win32_scratch.h"

namespace Halvo::Platform {
namespace {

using namespace std::chrono_literals;

// A key of its own below HKEY_CURRENT_USER\Software, deleted afterwards.
class ScratchKey {
public:
    // Only the name is made here. The key itself does not exist until a test creates it, which
    // lets a test check first that opening it fails.
    ScratchKey() : name_(L"Software\\" + Testing::UniqueName(L"HalvoTest")) {}
    // Removes the key with everything below it. The result is ignored, since a test may end before
    // it has created the key.
    ~ScratchKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str()); }
    std::u16string Name() const { return std::u16string(name_.begin(), name_.end()); }

private:
    std::wstring name_;
};

TEST(Win32RegistryTest, ValuesRoundTripWithTheirTypes) {
    ScratchKey scratch;
    std::error_code ec;
    EXPECT_FALSE(RegistryKey::Open(RegistryHive::kCurrentUser, scratch.Name(), ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // Create also makes the missing parent, because the scratch key itself was not there a moment
    // ago.
    auto key = RegistryKey::Create(RegistryHive::kCurrentUser, scratch.Name() + u"\\Sub", ec);
    ASSERT_TRUE(key) << ec.message();
    ASSERT_FALSE(key->SetDword(u"Start", 4));
    ASSERT_FALSE(key->SetString(u"Path", u"C:\\\u00c4rger\\x.exe"));

    // Opening the key a second time shows that the values reached the registry and are not just
    // remembered by the first object. SUB and start differ in case from what was written, as
    // registry lookups ignore case.
    auto again = RegistryKey::Open(RegistryHive::kCurrentUser, scratch.Name() + u"\\SUB", ec);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetDword(u"start", ec), 4u);
    EXPECT_EQ(again->GetString(u"Path", ec), u"C:\\\u00c4rger\\x.exe");
    // A value of the wrong type gives invalid_argument and is not converted, while a missing one
    // gives no_such_file_or_directory, so callers can tell the two apart.
    EXPECT_FALSE(again->GetString(u"Start", ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(again->GetDword(u"Path", ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(again->GetDword(u"Missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // The registry itself would take an empty name as the key's default value; this interface
    // refuses it, along with the dot and names holding a separator.
    for (std::u16string_view bad : {u"", u".", u"a\\b", u"a/b"}) {
        EXPECT_EQ(again->SetDword(bad, 1), std::errc::invalid_argument);
    }
    // An empty text and a long one.
    ASSERT_FALSE(key->SetString(u"Empty", u""));
    // An empty text is a value that exists, so it must not come back as a missing one.
    EXPECT_EQ(again->GetString(u"Empty", ec), u"");
    // 5000 characters take 10,000 bytes without the terminator, so reading must cope with values
    // beyond a small buffer.
    const std::u16string longText(5000, u'w');
    ASSERT_FALSE(key->SetString(u"Long", longText));
    EXPECT_EQ(again->GetString(u"Long", ec), longText);
}

TEST(Win32RegistryWatchTest, FiresOnceForAChangeBelowTheKey) {
    ScratchKey scratch;
    std::error_code ec;
    // The changes are made in Deep while the watch is opened on its parent, so the watch has to
    // cover the whole subtree.
    auto key = RegistryKey::Create(RegistryHive::kCurrentUser, scratch.Name() + u"\\Deep", ec);
    ASSERT_TRUE(key);
    RegistryKeyWatch watch, unarmed, closed;
    ASSERT_FALSE(watch.Open(RegistryHive::kCurrentUser, scratch.Name()));
    ASSERT_FALSE(unarmed.Open(RegistryHive::kCurrentUser, scratch.Name()));
    EXPECT_EQ(closed.Open(RegistryHive::kCurrentUser, scratch.Name() + u"\\Missing"), std::errc::no_such_file_or_directory);
    // Null, closed and unarmed entries are allowed and do not fire, but they keep their places:
    // the armed watch is at index 3, and that is what WaitAny returns.
    RegistryKeyWatch* all[] = {&unarmed, nullptr, &closed, &watch};
    EXPECT_EQ(RegistryKeyWatch::WaitAny(all, 20ms), std::nullopt);
    // Arming has to come before the change that is to be noticed. By itself it fires nothing, as
    // the next wait shows.
    ASSERT_FALSE(watch.Arm());
    EXPECT_EQ(RegistryKeyWatch::WaitAny(all, 50ms), std::nullopt);
    ASSERT_FALSE(key->SetString(u"Run", u"evil.exe"));
    EXPECT_EQ(RegistryKeyWatch::WaitAny(all, 5s), 3u);
    // Spent until armed again.
    ASSERT_FALSE(key->SetString(u"Run", u"again.exe"));
    EXPECT_EQ(RegistryKeyWatch::WaitAny(all, 100ms), std::nullopt);
    ASSERT_FALSE(watch.Arm());
    ASSERT_FALSE(key->SetDword(u"Other", 1));
    EXPECT_EQ(RegistryKeyWatch::WaitAny(all, 5s), 3u);
}

TEST(Win32ServicesTest, ChangesTheStartTypeThroughTheManager) {
    std::error_code ec;
    auto manager = ServiceManager::OpenWithFullAccess(ec);
    // Only a refusal for lack of rights skips the test; any other error goes on to the assertion
    // and fails it.
    if (!manager && ec == std::errc::permission_denied) GTEST_SKIP() << "needs administrator rights";
    ASSERT_TRUE(manager) << ec.message();
    EXPECT_FALSE(manager->OpenForChange(u"HalvoNoSuchService", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    for (std::u16string_view bad : {u"", u"a\\b", u".."}) {
        EXPECT_FALSE(manager->OpenForChange(bad, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }

    // A service of the test's own, made and removed with the system's calls.
    const std::wstring name = Testing::UniqueName(L"HalvoTestService");
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The service starts out as SERVICE_DEMAND_START, so finding SERVICE_DISABLED later proves the
    // change. It is never started, so the program named here does not run.
    SC_HANDLE made = ::CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                      L"C:\\windows\\system32\\notepad.exe", nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
    ASSERT_NE(made, nullptr) << ::GetLastError();
    {
        // The service object lives only in this block, so it is gone before DeleteService. Windows
        // drops a deleted service only when the last open handle to it is closed.
        auto service = manager->OpenForChange(std::u16string(name.begin(), name.end()), ec);
        ASSERT_TRUE(service) << ec.message();
        EXPECT_FALSE(ec = service->SetStartType(ServiceStartType::kDisabled)) << ec.message();
    }
    // The first query has no buffer and fails on purpose, filling in the size needed. That is more
    // than the structure alone, because its strings are stored behind it.
    DWORD size = 0;
    ::QueryServiceConfigW(made, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    EXPECT_TRUE(::QueryServiceConfigW(made, config, size, &size));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DISABLED));
    ::DeleteService(made);
    ::CloseServiceHandle(made);
    ::CloseServiceHandle(scm);
}

TEST(Win32SignalsTest, ConsoleInterruptIsReceivedByTheWaiter) {
    // A console of the test's own when it runs without one.
    DWORD process = 0;
    // GetConsoleProcessList returns 0 when the process has no console; only then is one allocated.
    if (::GetConsoleProcessList(&process, 1) == 0 && !::AllocConsole())
        GTEST_SKIP() << "no console to send Ctrl+C in";
    // This must come before the event is sent, since the default handling of Ctrl+C ends the
    // process, and the whole test run with it.
    BlockTerminationRequests();
    std::promise<std::string> received;
    auto request = received.get_future();
    std::thread([&received] { received.set_value(WaitForTerminationRequest()); }).detach();
    // Group 0 sends the event to every process on this console, because Ctrl+C cannot be limited
    // to one process group.
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    // The wait is bounded so that an event that never arrives fails the test instead of hanging
    // it.
    ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(request.get(), "SIGINT");
}

TEST(Win32TerminalTest, RedirectedStreamsAreNoTerminal) {
    // Whatever the streams are, a stream that is no console has no width.
    for (StandardStream s : {StandardStream::Output, StandardStream::Error})
        if (!IsTerminal(s)) {
            EXPECT_EQ(TerminalColumns(s), 0);
        }
    // 86400 * 365 = 31,536,000 seconds after the epoch is midnight UTC on 1 January 1971. West of
    // Greenwich the local date is still 31 December 1970, so tm_year, counted from 1900, may be 70
    // or 71.
    const std::tm t = ToLocalTime(86400 * 365);
    EXPECT_TRUE(t.tm_year == 70 || t.tm_year == 71);
}

}  // namespace
}  // namespace Halvo::Platform
