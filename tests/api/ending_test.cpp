// Hosts that end while the engine runs, without HalvoEngine_Shutdown, end at
// once (ending_host.cpp).
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_program.h"
#include "support/machine_root.h"

namespace {

struct Ending {
    const wchar_t* mode;
    unsigned long exitCode;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing mode with it. The cast
// loses nothing because the modes are ASCII.
void PrintTo(const Ending& ending, std::ostream* out) {
    for (const wchar_t* c = ending.mode; *c != 0; ++c) *out << static_cast<char>(*c);
}

class HostEndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(HostEndingTest, EndsWithinFiveSeconds) {
    // Declared before the host, so it is destroyed after it.
    Halvo::Testing::MachineRoot root;
    const std::filesystem::path mark = root.Path() / "engine-runs";
    Halvo::Testing::ChildProgram host(L"ending_host.exe", {{L"HALVO_ENDING_MARK", mark.wstring()}},
                                      GetParam().mode);
    ASSERT_TRUE(host.Started()) << "error " << host.StartError();
    // The host creates the mark only after real-time protection has started, so the five seconds
    // below measure the ending alone.
    ASSERT_TRUE(host.WaitForFile(mark)) << "the engine did not start; exit code " << host.ExitCode();
    ASSERT_TRUE(host.WaitForExit(5000)) << "the host still runs 5 s after it began to end";
    // A host whose own check failed ends in time too, but with 4, which shows here.
    EXPECT_EQ(host.ExitCode(), GetParam().exitCode);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostEndingTest,
                         ::testing::Values(Ending{L"return", 0}, Ending{L"exit", 0}, Ending{L"exit-thread", 0},
                                           Ending{L"free", 0}, Ending{L"free-shutdown", 0}),
                         [](const auto& info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so the hyphen is dropped: "exit-thread" becomes "exitthread".
                             std::string name;
                             for (const wchar_t* c = info.param.mode; *c != 0; ++c)
                                 if (*c != L'-') name += static_cast<char>(*c);
                             return name;
                         });

}  // namespace
