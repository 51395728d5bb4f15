/*
 * Puts plain files into DeviceFolder() to act as devices and opens them through DeviceHandle by
 * their Windows device paths. Besides the error codes, the tests check that a handle is valid
 * exactly when its open succeeded, and how exclusive and shared handles block one another.
 */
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
        // The temporary stream closes at the end of the statement, so the file is finished before
        // a test opens it.
        std::ofstream(DeviceFolder() / name).put('\0');
    }
};

// The reason an open of `path` fails, or none when it succeeds.
std::error_code OpenError(std::u16string_view path, bool exclusive) {
    // The handle goes away on return, and the tests rely on that to free the device: exclusive
    // opens made one after another must all succeed.
    DeviceHandle handle;
    const std::error_code ec = handle.Open(path, exclusive);
    EXPECT_EQ(handle.IsValid(), !ec);
    return ec;
}

TEST_F(DeviceTest, MissingDeviceGivesTheInvalidHandle) {
    EXPECT_EQ(OpenError(u"\\\\.\\Halvo", true), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(DeviceHandle().IsValid());
}

TEST_F(DeviceTest, OnlyDevicePathsOpen) {
    MakeDevice("Halvo");
    // This file exists, so the refusal below is due to the form of the path and not to a missing
    // file.
    root_.WriteFile(u"C:\\Halvo", "x");
    EXPECT_FALSE(OpenError(u"\\\\.\\Halvo", true));
    EXPECT_FALSE(OpenError(u"//./Halvo", true));
    for (std::u16string_view path : {u"C:\\Halvo", u"Halvo"})
        EXPECT_EQ(OpenError(path, false), std::errc::invalid_argument) << std::string(path.begin(), path.end());
    for (std::u16string_view path : {u"\\\\.\\", u"\\\\.\\Other"})
        EXPECT_TRUE(OpenError(path, false)) << std::string(path.begin(), path.end());
}

TEST_F(DeviceTest, ShareModeZeroExcludesEveryOtherOpen) {
    MakeDevice("Halvo");
    {
        DeviceHandle exclusive;
        ASSERT_FALSE(exclusive.Open(u"\\\\.\\Halvo", true));
        EXPECT_EQ(OpenError(u"\\\\.\\Halvo", true), std::errc::device_or_resource_busy);
        EXPECT_EQ(OpenError(u"\\\\.\\Halvo", false), std::errc::device_or_resource_busy);
        // Close must free the device at once, while the object is still in scope.
        exclusive.Close();
        EXPECT_FALSE(exclusive.IsValid());
        EXPECT_FALSE(OpenError(u"\\\\.\\Halvo", true));
    }
    DeviceHandle a, b;
    EXPECT_FALSE(a.Open(u"\\\\.\\Halvo", false));
    EXPECT_FALSE(b.Open(u"\\\\.\\Halvo", false));
    // Two shared handles live side by side, but either is enough to keep an exclusive open out.
    EXPECT_EQ(OpenError(u"\\\\.\\Halvo", true), std::errc::device_or_resource_busy);
    // A failed open leaves the handle invalid, whatever it held before.
    EXPECT_EQ(b.Open(u"\\\\.\\Other", false), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(b.IsValid());
    // Moving hands the open device over.
    DeviceHandle moved = std::move(a);
    EXPECT_TRUE(moved.IsValid());
}

}  // namespace
}  // namespace Halvo::Platform
