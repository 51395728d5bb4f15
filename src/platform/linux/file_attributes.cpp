// POSIX half of the file attributes layer: extended attributes.
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/last_error.h"
#include "platform/linux/open_file_attributes.h"
#include "platform/linux/machine.h"

namespace Halvo::Platform {
namespace {

using Linux::LastError;

// The two names looked for, in this order.
constexpr const char* kNtfsAttrib = "system.ntfs_attrib";
constexpr const char* kDosAttrib = "user.DOSATTRIB";

// File systems that answered that they do not support a name at all (most
// refuse "system.ntfs_attrib" outright): each costs one refused call per
// file otherwise. Few file systems are ever met, so a short list will do.
class UnsupportedNames {
public:
    bool Known(dev_t device, int name) const {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Entry& e : entries_)
            if (e.device == device && e.name == name) return true;
        return false;
    }
    void Note(dev_t device, int name) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Entry& e : entries_)
            if (e.device == device && e.name == name) return;
        if (entries_.size() < kMaxEntries) entries_.push_back({device, name});
    }

private:
    static constexpr std::size_t kMaxEntries = 64;
    struct Entry {
        dev_t device;
        int name;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

UnsupportedNames& Unsupported() {
    static UnsupportedNames names;
    return names;
}

// Reads extended attributes of one file, by path or by descriptor.
struct XattrSource {
    const char* path = nullptr;
    int fd = -1;
    dev_t device = 0;

    ssize_t Get(const char* name, void* value, size_t size) const {
        return fd >= 0 ? ::fgetxattr(fd, name, value, size) : ::getxattr(path, name, value, size);
    }
};

// The value of extended attribute `name` (index `which` for the memory of
// unsupported names): true with `value` filled, false with `ec` clear when it
// is absent, false with `ec` set when it cannot be read.
bool ReadXattr(const XattrSource& source, const char* name, int which, std::string& value,
               std::error_code& ec) {
    if (Unsupported().Known(source.device, which)) return false;
    const auto absent = [&](int err) {
        if (err == ENOTSUP) Unsupported().Note(source.device, which);
        return err == ENODATA || err == ENOTSUP;
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        char small[256];
        ssize_t n = source.Get(name, small, sizeof small);
        if (n >= 0) {
            value.assign(small, static_cast<size_t>(n));
            return true;
        }
        if (absent(errno)) return false;
        if (errno != ERANGE) {
            ec = LastError();
            return false;
        }
        // Larger than the small buffer: ask for the size, then read again
        // (it may change in between, hence the retries).
        n = source.Get(name, nullptr, 0);
        if (n < 0) {
            if (absent(errno)) return false;
            ec = LastError();
            return false;
        }
        value.resize(static_cast<size_t>(n));
        const ssize_t got = source.Get(name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return true;
        }
        if (absent(errno)) return false;
        if (errno != ERANGE) {
            ec = LastError();
            return false;
        }
    }
    ec = std::make_error_code(std::errc::value_too_large);
    return false;
}

std::optional<std::uint32_t> ReadAttributes(const XattrSource& source, std::error_code& ec) {
    std::string value;
    std::optional<std::uint32_t> bits;
    if (ReadXattr(source, kNtfsAttrib, 0, value, ec)) {
        if (value.size() != sizeof(std::uint32_t)) {
            ec = std::make_error_code(std::errc::illegal_byte_sequence);
            return std::nullopt;
        }
        std::uint32_t word;
        value.copy(reinterpret_cast<char*>(&word), sizeof word);
        bits = word;
    } else if (ec) {
        return std::nullopt;
    } else if (ReadXattr(source, kDosAttrib, 1, value, ec)) {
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

}  // namespace

std::optional<std::uint32_t> ReadFileAttributes(const std::filesystem::path& path,
                                                std::error_code& ec) {
    ec.clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        ec = LastError();
        return std::nullopt;
    }
    return ReadAttributes({path.c_str(), -1, st.st_dev}, ec);
}

std::optional<std::uint32_t> Linux::AttributesOfOpenFile(int fd, dev_t device, std::error_code& ec) {
    ec.clear();
    return ReadAttributes({nullptr, fd, device}, ec);
}

std::error_code WriteFileAttributes(const std::filesystem::path& path, std::uint32_t attributes) {
    if (attributes == kFileAttributeNormal) attributes = 0;
    char text[16];
    const int len = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(attributes));
    if (::setxattr(path.c_str(), "user.DOSATTRIB", text, static_cast<size_t>(len), 0) != 0)
        return LastError();
    return {};
}

std::optional<bool> IsLink(const std::filesystem::directory_entry& entry, std::error_code& ec) {
    // The listing's own type answers without a look-up where it is given.
    const bool link = entry.is_symlink(ec);
    if (ec) return std::nullopt;
    return link;
}

std::optional<PathStatus> ReadPathStatus(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        ec = errno == ENOTDIR ? std::make_error_code(std::errc::no_such_file_or_directory) : LastError();
        return std::nullopt;
    }
    PathStatus status;
    if (S_ISREG(st.st_mode)) {
        status.kind = PathStatus::Kind::kRegularFile;
        status.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        status.kind = PathStatus::Kind::kFolder;
    }
    return status;
}

}  // namespace Halvo::Platform
