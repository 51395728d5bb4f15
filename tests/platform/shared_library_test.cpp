// Libraries loaded at run time: a system library's entry point is found and
// called; a missing library, a missing entry point and a name with a folder
// are refused with a reason naming them.
#include "platform/shared_library.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace Halvo::Platform {
namespace {

#if defined(_WIN32)
constexpr const char* kSystemLibrary = "kernel32.dll";
constexpr const char* kLength = "lstrlenA";
using LengthCall = int(__stdcall*)(const char*);
constexpr const char* kAbsent = "halvo-absent-library.dll";
constexpr const char* kWithFolder = "C:\\Windows\\System32\\kernel32.dll";
#else
constexpr const char* kSystemLibrary = "libc.so.6";
constexpr const char* kLength = "strlen";
using LengthCall = std::size_t (*)(const char*);
constexpr const char* kAbsent = "libhalvo-absent-library.so.0";
constexpr const char* kWithFolder = "./libc.so.6";
#endif

TEST(SharedLibrary, FindsAndCallsAnEntryPoint) {
    std::string error;
    const auto library = SharedLibrary::Open(kSystemLibrary, error);
    ASSERT_TRUE(library) << error;
    LengthCall length = nullptr;
    ASSERT_TRUE(library->Bind(kLength, length));
    EXPECT_EQ(static_cast<int>(length("halvo")), 5);
    EXPECT_EQ(library->Find("halvo_no_such_entry_point"), nullptr);
    EXPECT_FALSE(library->Bind("halvo_no_such_entry_point", length));
    EXPECT_EQ(length, nullptr);
}

TEST(SharedLibrary, RefusalsNameTheLibrary) {
    for (const char* name : {kAbsent, kWithFolder, ""}) {
        std::string error;
        EXPECT_FALSE(SharedLibrary::Open(name, error)) << name;
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_GT(error.size(), std::string(name).size() + 10) << error;
    }
}

}  // namespace
}  // namespace Halvo::Platform
