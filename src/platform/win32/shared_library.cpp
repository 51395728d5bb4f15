#include "platform/shared_library.h"

#include "platform/text.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

// The folder of the module holding this code (the engine's DLL or the
// program it is built into), with its final backslash; empty if unknown.
std::wstring ThisModuleFolder() {
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&ThisModuleFolder), &module) == 0)
        return {};
    std::wstring path(512, L'\0');
    while (true) {
        const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

void* SharedLibrary::Load(const std::string& name, std::string& error) {
    const std::wstring wide = Win32::Wide(Utf8ToUtf16(name));
    // The system folder alone: neither the current folder nor PATH.
    HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    std::error_code failure = module == nullptr ? Win32::LastError() : std::error_code();
    if (module == nullptr) {
        // Then the engine's own folder, by full path; what that library
        // needs in turn comes from its folder and the system folder.
        const std::wstring folder = ThisModuleFolder();
        if (!folder.empty()) {
            const std::wstring path = folder + wide;
            module = ::LoadLibraryExW(path.c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (module == nullptr) failure = Win32::LastError();
        }
    }
    if (module == nullptr) error = name + ": " + failure.message();
    return module;
}

void* SharedLibrary::Find(const char* symbol) const {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

}  // namespace Halvo::Platform
