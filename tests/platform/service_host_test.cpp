// What the service manager is told of the engine's service.
#include "platform/service_host.h"

#include <gtest/gtest.h>

namespace Halvo::Platform {
namespace {

TEST(ServiceHostTest, TheServiceRunsThisProgramQuotedAtBoot) {
    const ServiceDefinition service = HalvoService(u"C:\\Program Files\\Halvo\\halvo.exe");
    EXPECT_EQ(service.name, u"Halvo");
    EXPECT_EQ(service.displayName, u"Halvo security engine");
    // Quoted: a path with spaces would otherwise start C:\Program.
    EXPECT_EQ(service.commandLine, u"\"C:\\Program Files\\Halvo\\halvo.exe\" service run");
    EXPECT_TRUE(service.automaticStart);
    EXPECT_FALSE(ThisProgramPath().empty());
}

}  // namespace
}  // namespace Halvo::Platform
