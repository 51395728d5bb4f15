// Helpers for the tests of the Windows platform backend: a fresh folder per
// test under the temporary folder, and knowing when the tests run on Wine,
// whose known gaps some tests have to skip.
#ifndef HALVO_TESTS_SUPPORT_WIN32_SCRATCH_H_
#define HALVO_TESTS_SUPPORT_WIN32_SCRATCH_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef GetFileAttributes
#undef SetFileAttributes

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace Halvo::Testing {

inline bool RunsOnWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A name no other test process uses at the same time.
inline std::wstring UniqueName(std::wstring_view stem) {
    static std::atomic<unsigned> counter{0};
    return std::wstring(stem) + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
}

// A new empty folder, removed with its content on destruction.
class ScratchFolder {
public:
    ScratchFolder() {
        path_ = std::filesystem::temp_directory_path() / UniqueName(L"halvo-test");
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::u16string Wide() const {
        const std::wstring& w = path_.native();
        return std::u16string(w.begin(), w.end());
    }
    std::filesystem::path Write(const std::filesystem::path& relative, std::string_view content) const {
        const auto path = path_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

private:
    std::filesystem::path path_;
};

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace Halvo::Testing

#define HALVO_SKIP_ON_WINE(reason)                                         \
    do {                                                                   \
        if (::Halvo::Testing::RunsOnWine()) GTEST_SKIP() << "Wine: " reason; \
    } while (false)

#endif  // HALVO_TESTS_SUPPORT_WIN32_SCRATCH_H_
