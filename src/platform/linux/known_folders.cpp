/*
 * Builds Windows-style folder paths from the login name of the effective user. TempPath extends
 * LocalAppData, which asks LoginName, so a failed look-up passes up as nullopt with the reason in
 * ec. Login "svc" gives C:\Users\svc\AppData\Local\Temp\, with a closing backslash that the other
 * folders lack.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/text.h"

namespace Halvo::Platform {
namespace {

std::optional<std::u16string> LoginName(std::error_code& ec) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no figure, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // getpwuid_r returns its error rather than setting errno.
    if (const int rc = getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result); rc != 0) {
        ec = std::error_code(rc, std::system_category());
        return std::nullopt;
    }
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves result null.
    if (result == nullptr || pw.pw_name == nullptr || *pw.pw_name == '\0') {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    auto name = TryUtf8ToUtf16(pw.pw_name);
    if (!name) {
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        return std::nullopt;
    }
    ec.clear();
    return name;
}

}  // namespace

std::u16string CommonAppData() { return u"C:\\ProgramData"; }

std::optional<std::u16string> LocalAppData(std::error_code& ec) {
    auto login = LoginName(ec);
    if (!login) return std::nullopt;
    return u"C:\\Users\\" + *login + u"\\AppData\\Local";
}

std::optional<std::u16string> TempPath(std::error_code& ec) {
    auto local = LocalAppData(ec);
    if (!local) return std::nullopt;
    return *local + u"\\Temp\\";
}

}  // namespace Halvo::Platform
