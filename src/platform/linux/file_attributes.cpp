// POSIX half of the file attributes layer: extended attributes.
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"

namespace Halvo::Platform {
namespace {

using Linux::LastError;

bool IsAbsent(int err) { return err == ENODATA || err == ENOTSUP; }

// The value of extended attribute `name`: true with `value` filled, false with
// `ec` clear when it is absent, false with `ec` set when it cannot be read.
bool ReadXattr(const char* path, const char* name, std::string& value, std::error_code& ec) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        char small[256];
        ssize_t n = ::getxattr(path, name, small, sizeof small);
        if (n >= 0) {
            value.assign(small, static_cast<size_t>(n));
            return true;
        }
        if (IsAbsent(errno)) return false;
        if (errno != ERANGE) {
            ec = LastError();
            return false;
        }
        // Larger than the small buffer: ask for the size, then read again
        // (it may change in between, hence the retries).
        n = ::getxattr(path, name, nullptr, 0);
        if (n < 0) {
            if (IsAbsent(errno)) return false;
            ec = LastError();
            return false;
        }
        value.resize(static_cast<size_t>(n));
        const ssize_t got = ::getxattr(path, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return true;
        }
        if (IsAbsent(errno)) return false;
        if (errno != ERANGE) {
            ec = LastError();
            return false;
        }
    }
    ec = std::make_error_code(std::errc::value_too_large);
    return false;
}

}  // namespace

std::optional<std::uint32_t> ReadFileAttributes(const std::filesystem::path& path,
                                                std::error_code& ec) {
    ec.clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        ec = LastError();
        return std::nullopt;
    }
    std::string value;
    std::optional<std::uint32_t> bits;
    if (ReadXattr(path.c_str(), "system.ntfs_attrib", value, ec)) {
        if (value.size() != sizeof(std::uint32_t)) {
            ec = std::make_error_code(std::errc::illegal_byte_sequence);
            return std::nullopt;
        }
        std::uint32_t word;
        value.copy(reinterpret_cast<char*>(&word), sizeof word);
        bits = word;
    } else if (ec) {
        return std::nullopt;
    } else if (ReadXattr(path.c_str(), "user.DOSATTRIB", value, ec)) {
        bits = DecodeDosAttrib(value);
        if (!bits) {
            ec = std::make_error_code(std::errc::illegal_byte_sequence);
            return std::nullopt;
        }
    } else if (ec) {
        return std::nullopt;
    }
    if (!bits || *bits == 0) return kFileAttributeNormal;
    return bits;
}

std::error_code WriteFileAttributes(const std::filesystem::path& path, std::uint32_t attributes) {
    if (attributes == kFileAttributeNormal) attributes = 0;
    char text[16];
    const int len = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(attributes));
    if (::setxattr(path.c_str(), "user.DOSATTRIB", text, static_cast<size_t>(len), 0) != 0)
        return LastError();
    return {};
}

}  // namespace Halvo::Platform
