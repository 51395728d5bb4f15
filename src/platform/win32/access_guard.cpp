// Windows decides on opens only in a file-system minifilter driver, which
// this project does not have: the guard cannot be opened there.
#include "platform/access_guard.h"

namespace Halvo::Platform {

// Empty, yet it must be complete before make_unique creates one and the defaulted destructor below
// destroys it.
struct AccessRequest::Impl {};

AccessRequest::AccessRequest() : impl_(std::make_unique<Impl>()) {}
AccessRequest::~AccessRequest() = default;
AccessRequest::AccessRequest(AccessRequest&&) noexcept = default;
AccessRequest& AccessRequest::operator=(AccessRequest&&) noexcept = default;

std::optional<std::size_t> AccessRequest::Read(std::uint64_t, void*, std::size_t, std::error_code& ec) const {
    ec = std::make_error_code(std::errc::function_not_supported);
    return std::nullopt;
}
// Reports success although no decision is passed on; together with Answered being true, a request
// here never counts as still waiting for its answer.
std::error_code AccessRequest::Answer(bool) { return {}; }
bool AccessRequest::Answered() const { return true; }
std::filesystem::path AccessRequest::Program() const { return {}; }
bool AccessRequest::TrustUntilModified() const { return false; }
// Returns a reference, so the empty path has to be a static that outlives the call.
const std::filesystem::path& AccessRequest::Path() {
    static const std::filesystem::path none;
    return none;
}

struct AccessGuard::Impl {};

AccessGuard::AccessGuard() : impl_(std::make_unique<Impl>()) {}
AccessGuard::~AccessGuard() = default;

// Fails whatever the arguments, so a caller learns at this first step that there is no guard.
std::error_code AccessGuard::Open(bool, bool) { return std::make_error_code(std::errc::function_not_supported); }
std::error_code AccessGuard::Watch(const std::filesystem::path&) {
    return std::make_error_code(std::errc::function_not_supported);
}
// Returns at once with the error and does not wait out the timeout, so a loop that ignores `ec`
// would spin.
std::vector<AccessRequest> AccessGuard::Wait(std::chrono::milliseconds, std::error_code& ec) {
    ec = std::make_error_code(std::errc::function_not_supported);
    return {};
}
std::vector<AccessGuard::NewMount> AccessGuard::MarkNewMounts() { return {}; }
void AccessGuard::Close() {}
int AccessGuard::OwnProcessId() { return 0; }

}  // namespace Halvo::Platform
