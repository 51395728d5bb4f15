/*
 * Checks changing a service's start type against a registry that MachineRoot keeps as files.
 * AddService seeds keys through RegistryKey, ServiceManager opens them and changes them, and
 * StartValue reads the stored file directly, so a result is not judged by the code that wrote it.
 */
#include "platform/services.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/machine_root.h"
#include "support/unprivileged.h"

namespace Halvo::Platform {
namespace {

class ServicesTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;

    // ASSERT_ macros need a void function, and a failure here ends only this helper, not the
    // calling test.
    void AddService(std::u16string_view name, std::uint32_t start) const {
        std::error_code ec;
        auto key = RegistryKey::Create(RegistryHive::kLocalMachine,
                                       u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name), ec);
        ASSERT_TRUE(key) << ec.message();
        ASSERT_FALSE(ec = key->SetDword(u"Start", start)) << ec.message();
    }
    std::string StartValue(const std::string& name) const {
        return Testing::ReadFileBytes(root_.Path() /
                                      "registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services" / name /
                                      "Start");
    }
};

TEST_F(ServicesTest, DisablingAServiceWritesItsStartValue) {
    AddService(u"Fax", 3);
    std::error_code ec;
    auto manager = ServiceManager::OpenWithFullAccess(ec);
    ASSERT_TRUE(manager) << ec.message();
    // The key was made as "Fax", so this lookup must ignore case and the change must land in the
    // existing key.
    auto service = manager->OpenForChange(u"fax", ec);
    ASSERT_TRUE(service) << ec.message();
    ASSERT_FALSE(ec = service->SetStartType(ServiceStartType::kDisabled)) << ec.message();
    EXPECT_EQ(StartValue("Fax"), "dword:00000004");

    EXPECT_FALSE(manager->OpenForChange(u"RetailDemo", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // Malformed names must give invalid_argument, unlike the well-formed but absent RetailDemo
    // above.
    for (std::u16string_view bad : {u"", u"..", u"Fax\\..\\Fax", u"../Fax"}) {
        EXPECT_FALSE(manager->OpenForChange(bad, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
}

TEST_F(ServicesTest, NoServicesKeyMeansNoManager) {
    std::error_code ec;
    EXPECT_FALSE(ServiceManager::OpenWithFullAccess(ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(ServicesTest, WithoutAdministratorRightsTheManagerDoesNotOpen) {
    AddService(u"Fax", 3);
    ::chmod((root_.Path() / "registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services").c_str(), 0555);
    // Mode 0555 denies writing, but root passes such checks, hence the unprivileged run.
    EXPECT_TRUE(Testing::RunUnprivileged([] {
        std::error_code ec;
        EXPECT_FALSE(ServiceManager::OpenWithFullAccess(ec));
        EXPECT_EQ(ec, std::errc::permission_denied);
    }));
    EXPECT_EQ(StartValue("Fax"), "dword:00000003");
}

}  // namespace
}  // namespace Halvo::Platform
