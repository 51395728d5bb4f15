#include "platform/child_process.h"

#include <utility>

namespace Halvo::Platform {

// Windows cannot copy a running process: work in a child there would need a
// program of its own to start. Nothing here uses it (the compile it serves is
// of the Linux build only), so both ends report not_supported.

std::optional<MemoryFile> MemoryFile::Create(std::error_code& ec) {
    ec = std::make_error_code(std::errc::not_supported);
    return std::nullopt;
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
    handle_ = std::exchange(other.handle_, -1);
    return *this;
}

MemoryFile::~MemoryFile() = default;

std::error_code MemoryFile::Append(std::string_view) { return std::make_error_code(std::errc::not_supported); }

MemoryFile::View::View(View&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryFile::View& MemoryFile::View::operator=(View&& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

MemoryFile::View::~View() = default;

std::optional<MemoryFile::View> MemoryFile::Map(std::size_t, std::error_code& ec) const {
    ec = std::make_error_code(std::errc::not_supported);
    return std::nullopt;
}

std::error_code MemoryFile::SaveAtomically(const std::filesystem::path&) const {
    return std::make_error_code(std::errc::not_supported);
}

struct ChildProcess::Impl {};

std::string ChildProcess::End::Describe() const {
    return exited ? "exit code " + std::to_string(code) : "signal " + std::to_string(signal);
}

bool ChildProcess::Supported() { return false; }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::function<int()>&, std::span<const MemoryFile* const>,
                                                  std::chrono::seconds, std::error_code& ec) {
    ec = std::make_error_code(std::errc::not_supported);
    return nullptr;
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

ChildProcess::End ChildProcess::Wait() { return {}; }

void ChildProcess::Kill() {}

}  // namespace Halvo::Platform
