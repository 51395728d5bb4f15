// A whole optimisation run: progress, figures and the service phase. On
// Windows a run cleans the machine's own C:\Windows (see cleaners_test.cpp).
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "optimizer/system_optimizer.h"
#include "platform/registry.h"
#include "support/machine_root.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo::Optimizer {
namespace {

namespace fs = std::filesystem;

// Runs the whole optimisation on a temporary machine root and checks its progress calls, its
// result figures and the start types of the services. The phases follow one another, and the
// progress callback serves as a probe: what is on disk at a given call shows which phases have
// finished. Services are added to the registry first, then an optimizer is built, run, and the
// start values read back. How the optimizer is constructed decides whether the service phase acts:
// by default it is skipped, and a testing tag turns it on.
constexpr std::u16string_view kServices = u"SYSTEM\\CurrentControlSet\\Services\\";

// Holds no optimizer, since tests need different constructors and some build theirs inside an
// unprivileged child.
class OptimizationRunTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;

    void AddService(std::u16string_view name, std::uint32_t start) const {
        std::error_code ec;
        auto key = Platform::RegistryKey::Create(Platform::RegistryHive::kLocalMachine,
                                                 std::u16string(kServices) + std::u16string(name), ec);
        // A fatal assertion leaves this helper, not the test that called it, so the test carries
        // on with the service missing.
        ASSERT_TRUE(key) << ec.message();
        // The assignment is intended: SetDword returns an error code, which converts to true on
        // failure, and ec then supplies the message.
        ASSERT_FALSE(ec = key->SetDword(u"Start", start)) << ec.message();
    }
    // Falls back to 99 when the key or its value cannot be read. No test expects that number, so
    // an unreadable service cannot pass for an unchanged or disabled one.
    std::uint32_t Start(std::u16string_view name) const {
        std::error_code ec;
        auto key = Platform::RegistryKey::Open(Platform::RegistryHive::kLocalMachine,
                                               std::u16string(kServices) + std::u16string(name), ec);
        EXPECT_TRUE(key) << ec.message();
        return key ? key->GetDword(u"Start", ec).value_or(99) : 99;
    }
    // Every optional service but "RetailDemo", "XblGameSave" and
    // "XboxNetApiSvc", and two essential ones, all on demand start.
    void AddMachineServices() const {
        // The first seven are optional and may be disabled; BITS and wuauserv are the essential
        // ones that must stay at 3.
        for (auto name : {u"Fax", u"TabletInputService", u"WSearch", u"DiagTrack", u"dmwappushservice",
                          u"RemoteRegistry", u"XblAuthManager", u"BITS", u"wuauserv"})
            AddService(name, 3);
    }
};

TEST_F(OptimizationRunTest, ProgressComesSevenTimesWithTheTableMessages) {
    root_.WriteFile(u"C:\\Windows\\Temp\\a.tmp", "abc");
    SystemOptimizer optimizer;
    std::vector<std::pair<std::int32_t, std::u16string>> calls;
    std::vector<bool> tempGoneAtCall;
    // Records the state of the disk along with each call, which ties the order of the messages to
    // the work really done.
    optimizer.SetProgressCallback([&](std::int32_t percent, const std::u16string& message) {
        calls.emplace_back(percent, message);
        tempGoneAtCall.push_back(!fs::exists(root_.Native(u"C:\\Windows\\Temp\\a.tmp")));
    });
    ASSERT_TRUE(optimizer.RunOptimization().success);

    const std::vector<std::pair<std::int32_t, std::u16string>> expected{
        {0, u"Démarrage de l'optimisation système..."},
        {10, u"Nettoyage des fichiers temporaires..."},
        {40, u"Nettoyage des données de navigation..."},
        {60, u"Nettoyage du registre..."},
        {80, u"Optimisation des services..."},
        {95, u"Optimisation de la mémoire..."},
        {100, u"Optimisation terminée !"},
    };
    // Compares order, percentages and texts at once, so a missing, repeated or reworded call
    // fails.
    EXPECT_EQ(calls, expected);
    // The temporary files go between the calls at 10 and 40.
    EXPECT_EQ(tempGoneAtCall, (std::vector<bool>{false, false, true, true, true, true, true}));

    // A null callback switches progress off: the second run must work without one and leave the
    // list at seven entries.
    optimizer.SetProgressCallback(nullptr);
    optimizer.RunOptimization();
    EXPECT_EQ(calls.size(), 7u);
}

// 1000 + 24 = 1024 bytes from two files, with Layout.ini and its 500 bytes left out. Both space
// figures carry the same sum, while itemsCleaned stays at zero because deleted files do not enter
// it.
TEST_F(OptimizationRunTest, FiguresAreWhatTheRunRemoved) {
    root_.WriteFile(u"C:\\Windows\\Temp\\a.tmp", std::string(1000, 'a'));
    root_.WriteFile(u"C:\\Windows\\Prefetch\\B.pf", std::string(24, 'b'));
    root_.WriteFile(u"C:\\Windows\\Prefetch\\Layout.ini", std::string(500, 'c'));
    SystemOptimizer optimizer;
    const OptimizationResult r = optimizer.RunOptimization();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.tempFilesDeleted, 2u);
    EXPECT_EQ(r.spaceSaved, 1024u);
    EXPECT_EQ(r.spaceFreed, 1024u);
    EXPECT_EQ(r.itemsCleaned, 0u);
    EXPECT_EQ(r.servicesOptimized, 0u);
    // A run this short may well measure as zero, so zero is accepted.
    EXPECT_GE(r.duration, 0);
    EXPECT_TRUE(r.messages.empty());

    // Nothing left: a second run succeeds with zeros.
    const OptimizationResult again = optimizer.RunOptimization();
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.tempFilesDeleted, 0u);
    EXPECT_EQ(again.spaceSaved, 0u);
}

#if !defined(_WIN32)
// The service phase on the services of the emulated registry. On Windows it
// changes the system's services through the service control manager, which
// tests/platform/win32 covers on a service of its own.
TEST_F(OptimizationRunTest, AsConstructedNoServiceChanges) {
    AddMachineServices();
    // The emulated registry keeps a key as a folder and a value as a file in it, so a write to
    // Start shows in that file's time.
    const fs::path services = root_.Path() / "registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services";
    // Taken after the services are added and before the optimizer exists, so a later change can
    // come from the optimizer alone.
    const auto before = fs::last_write_time(services / "Fax" / "Start");
    SystemOptimizer optimizer;
    EXPECT_TRUE(optimizer.SkipServices());
    // The direct call has to respect the default as well, not just the full run.
    EXPECT_EQ(optimizer.OptimizeServices(), 0u);
    EXPECT_EQ(optimizer.RunOptimization().servicesOptimized, 0u);
    for (auto name : {u"Fax", u"WSearch", u"XblAuthManager", u"BITS"}) EXPECT_EQ(Start(name), 3u);
    // Reading 3 back would not reveal that 3 had been written again; the unchanged time does.
    EXPECT_EQ(fs::last_write_time(services / "Fax" / "Start"), before);
}

TEST_F(OptimizationRunTest, WithTheServicePhaseOnTheOptionalServicesThatExistAreDisabled) {
    AddMachineServices();
    SystemOptimizer optimizer{SystemOptimizer::ServicePhaseForTesting{}};
    const OptimizationResult r = optimizer.RunOptimization();
    // Seven of the ten optional services exist here. The three absent ones are neither counted nor
    // created, as the last check shows for RetailDemo.
    EXPECT_EQ(r.servicesOptimized, 7u);
    // With no files to clean, the items are exactly the services disabled.
    EXPECT_EQ(r.itemsCleaned, 7u);
    for (auto name : {u"Fax", u"TabletInputService", u"WSearch", u"DiagTrack", u"dmwappushservice",
                      u"RemoteRegistry", u"XblAuthManager"})
        EXPECT_EQ(Start(name), 4u);
    // Essential services keep demand start although the same phase ran over the registry.
    EXPECT_EQ(Start(u"BITS"), 3u);
    EXPECT_EQ(Start(u"wuauserv"), 3u);
    EXPECT_FALSE(fs::exists(root_.Path() / "registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/RetailDemo"));
}

TEST_F(OptimizationRunTest, OnlyTheTenOptionalServicesAreEverDisabled) {
    const std::u16string_view essential[] = {u"wuauserv", u"BITS",     u"Dhcp",         u"Dnscache",
                                             u"EventLog", u"PlugPlay", u"RpcSs",        u"LanmanServer",
                                             u"LanmanWorkstation",     u"Winmgmt",      u"W32Time",
                                             u"Themes",   u"AudioSrv", u"CryptSvc"};
    const std::u16string_view optional[] = {u"Fax",        u"TabletInputService", u"WSearch",
                                            u"DiagTrack",  u"dmwappushservice",   u"RemoteRegistry",
                                            u"RetailDemo", u"XblAuthManager",     u"XblGameSave",
                                            u"XboxNetApiSvc"};
    // Essential services start at 2 and optional ones at 3, so a change in either group is
    // visible, and neither begins at 4, the disabled value.
    for (auto name : essential) AddService(name, 2);
    for (auto name : optional) AddService(name, 3);
    SystemOptimizer optimizer{SystemOptimizer::ServicePhaseForTesting{}};
    // All ten optional services are present this time, so the count reaches its full value; a
    // single essential one disabled would make it eleven.
    EXPECT_EQ(optimizer.RunOptimization().servicesOptimized, 10u);
    for (auto name : optional) EXPECT_EQ(Start(name), 4u) << std::string(name.begin(), name.end());
    for (auto name : essential) EXPECT_EQ(Start(name), 2u) << std::string(name.begin(), name.end());
}

TEST_F(OptimizationRunTest, WithoutAdministratorRightsTheServicePhaseChangesNothing) {
    AddMachineServices();
    ::chmod((root_.Path() / "registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services").c_str(), 0555);
    // Root would ignore the mode set above, so the phase has to run in an unprivileged child.
    EXPECT_TRUE(Testing::RunUnprivileged([] {
        SystemOptimizer optimizer{SystemOptimizer::ServicePhaseForTesting{}};
        // Refused access gives a count of zero and no exception.
        EXPECT_EQ(optimizer.OptimizeServices(), 0u);
    }));
    // Read back outside the child, to confirm that the stored value is still demand start.
    EXPECT_EQ(Start(u"Fax"), 3u);
}
#endif

TEST_F(OptimizationRunTest, AFailingLocationEndsTheRunBeforeTheLaterPhases) {
    root_.MakeFolder(u"C:\\Windows\\MEMORY.DMP");  // its size cannot be read
    SystemOptimizer optimizer;
    std::vector<std::int32_t> percents;
    optimizer.SetProgressCallback([&](std::int32_t p, const std::u16string&) { percents.push_back(p); });
    // The error leaves RunOptimization as an exception; it is not turned into a result with
    // success set to false.
    EXPECT_THROW(optimizer.RunOptimization(), fs::filesystem_error);
    // The failure falls in the temporary file phase, announced at 10, so the call at 40 and those
    // after it never come.
    EXPECT_EQ(percents, (std::vector<std::int32_t>{0, 10}));
}

}  // namespace
}  // namespace Halvo::Optimizer
