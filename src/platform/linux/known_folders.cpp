#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/text.h"

namespace Halvo::Platform {
namespace {

std::optional<std::u16string> LoginName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || pw.pw_name == nullptr || *pw.pw_name == '\0')
        return std::nullopt;
    return TryUtf8ToUtf16(pw.pw_name);
}

}  // namespace

std::u16string CommonAppData() { return u"C:\\ProgramData"; }

std::optional<std::u16string> LocalAppData() {
    auto login = LoginName();
    if (!login) return std::nullopt;
    return u"C:\\Users\\" + *login + u"\\AppData\\Local";
}

std::optional<std::u16string> TempPath() {
    auto local = LocalAppData();
    if (!local) return std::nullopt;
    return *local + u"\\Temp\\";
}

}  // namespace Halvo::Platform
