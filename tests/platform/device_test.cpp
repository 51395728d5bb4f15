#include "platform/device.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/machine.h"
#include "platform/paths.h"
#include "support/machine_root.h"

namespace Halvo::Platform {
namespace {

class DeviceTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;

    void MakeDevice(const char* name) {
        std::filesystem::create_directories(DeviceFolder());
        std::ofstream(DeviceFolder() / name).put('\0');
    }
};

TEST_F(DeviceTest, MissingDeviceGivesTheInvalidHandle) {
    EXPECT_FALSE(DeviceHandle::Open(u"\\\\.\\Halvo", true).IsValid());
    EXPECT_FALSE(DeviceHandle().IsValid());
}

TEST_F(DeviceTest, OnlyDevicePathsOpen) {
    MakeDevice("Halvo");
    root_.WriteFile(u"C:\\Halvo", "x");
    EXPECT_TRUE(DeviceHandle::Open(u"\\\\.\\Halvo", true).IsValid());
    EXPECT_TRUE(DeviceHandle::Open(u"//./Halvo", true).IsValid());
    for (std::u16string_view path : {u"C:\\Halvo", u"Halvo", u"\\\\.\\", u"\\\\.\\Other"})
        EXPECT_FALSE(DeviceHandle::Open(path, false).IsValid()) << std::string(path.begin(), path.end());
}

TEST_F(DeviceTest, ShareModeZeroExcludesEveryOtherOpen) {
    MakeDevice("Halvo");
    {
        DeviceHandle exclusive = DeviceHandle::Open(u"\\\\.\\Halvo", true);
        ASSERT_TRUE(exclusive.IsValid());
        EXPECT_FALSE(DeviceHandle::Open(u"\\\\.\\Halvo", true).IsValid());
        EXPECT_FALSE(DeviceHandle::Open(u"\\\\.\\Halvo", false).IsValid());
        exclusive.Close();
        EXPECT_FALSE(exclusive.IsValid());
        EXPECT_TRUE(DeviceHandle::Open(u"\\\\.\\Halvo", true).IsValid());
    }
    DeviceHandle a = DeviceHandle::Open(u"\\\\.\\Halvo", false);
    DeviceHandle b = DeviceHandle::Open(u"\\\\.\\Halvo", false);
    EXPECT_TRUE(a.IsValid());
    EXPECT_TRUE(b.IsValid());
    EXPECT_FALSE(DeviceHandle::Open(u"\\\\.\\Halvo", true).IsValid());
    // Moving hands the open device over.
    DeviceHandle moved = std::move(a);
    EXPECT_TRUE(moved.IsValid());
}

}  // namespace
}  // namespace Halvo::Platform
