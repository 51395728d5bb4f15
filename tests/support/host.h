// What the tests need to know about the system they run on: whether it is
// Wine, whose known gaps some tests skip, and setting a file's or folder's
// modification time (the C++ library of mingw cannot set it on folders).
#ifndef HALVO_TESTS_SUPPORT_HOST_H_
#define HALVO_TESTS_SUPPORT_HOST_H_

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace Halvo::Testing {

// True in a Windows build running under Wine.
bool RunningOnWine();

// Sets the last write time of `path`, a file or a folder; false on failure.
bool SetLastWriteTime(const std::filesystem::path& path, std::filesystem::file_time_type time);

// Appends `bytes` to the file at `path` as a program that shares the file
// with every other opener does (on Windows, deletion included, so that it
// gets in beside a holder that may delete the file); false when it cannot.
bool AppendSharingAll(const std::filesystem::path& path, std::string_view bytes);

#ifdef _WIN32
// Holds a file open, sharing nothing with other openers, until destroyed:
// how a file is locked against reading on Windows.
class ExclusiveHold {
public:
    explicit ExclusiveHold(const std::filesystem::path& path);
    ~ExclusiveHold();
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    bool Held() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};
#endif

}  // namespace Halvo::Testing

// Skips the current test under Wine, printing the gap that makes it fail.
#define HALVO_SKIP_UNDER_WINE(reason)                                              \
    do {                                                                           \
        if (::Halvo::Testing::RunningOnWine()) GTEST_SKIP() << "Wine: " << reason; \
    } while (0)

#endif  // HALVO_TESTS_SUPPORT_HOST_H_
