// Atomic replacement with a flushed temporary file and MoveFileExW.
#include "platform/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "platform/win32/file_calls.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;
using Win32::WriteAll;

// A temporary file beside `path`, created new (never an existing one).
Handle CreateTemporary(const std::filesystem::path& path, std::wstring& name, std::error_code& ec) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = path.native() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
        Handle file(Win32::Calls::Create(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) {
            ec.clear();
            return file;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            ec = LastError();
            return file;
        }
    }
    ec = std::make_error_code(std::errc::file_exists);
    return Handle();
}

// While anyone has the target open, even sharing deletion, Windows refuses
// to rename over it (access denied); so does a target whose deletion is
// pending until its last handle closes. Readers of these files hold them
// for a moment only, so the move is tried again for a while before the
// refusal stands.
constexpr auto kRefusedMoveRetryFor = std::chrono::seconds(2);
constexpr DWORD kRefusedMoveRetryEveryMs = 10;

bool MoveWhileRefusedForAMoment(const std::wstring& from, const std::filesystem::path& to, DWORD flags) {
    const auto deadline = std::chrono::steady_clock::now() + kRefusedMoveRetryFor;
    for (;;) {
        if (Win32::Calls::Move(from.c_str(), to.c_str(), flags)) return true;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(kRefusedMoveRetryEveryMs);
    }
}

// MOVEFILE_REPLACE_EXISTING replaces what exists; without it the move only
// takes an empty place. MOVEFILE_WRITE_THROUGH returns once the move is on
// disk.
std::error_code PutInPlace(const std::filesystem::path& path, std::string_view content, bool replace) {
    std::wstring temp;
    std::error_code ec;
    Handle file = CreateTemporary(path, temp, ec);
    if (ec) return ec;
    ec = WriteAll(file.Get(), content);
    if (!ec && !Win32::Calls::FlushFileBuffers(file.Get())) ec = LastError();
    file.Reset();
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!ec && !MoveWhileRefusedForAMoment(temp, path, flags)) ec = LastError();
    if (ec) Win32::Calls::Delete(temp.c_str());
    return ec;
}

}  // namespace

std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view content) {
    return PutInPlace(path, content, true);
}

std::error_code CreateFileAtomically(const std::filesystem::path& path, std::string_view content) {
    return PutInPlace(path, content, false);
}

std::error_code CreatePrivateFileAtomically(const std::filesystem::path& path, std::string_view content) {
    // The file's rights come from its folder (see the header).
    return CreateFileAtomically(path, content);
}

}  // namespace Halvo::Platform
