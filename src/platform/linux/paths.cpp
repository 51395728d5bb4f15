// POSIX half of the path layer: where the machine root and its parts live.
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/path_syntax.h"
#include "platform/linux/machine.h"
#include "platform/text.h"

namespace Halvo::Platform {
namespace {

using namespace PathSyntax;

// A variable that is set but empty counts as unset, so it falls through to the caller's next
// choice. The value is copied because a later change to the environment may overwrite what getenv
// points to.
std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::string HomeFolder() {
    if (auto home = Env("HOME")) return *home;
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/tmp";
}

// Folds only A to Z, whatever the locale, so the bytes of other UTF-8 characters pass unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// The entry of `folder` spelled `name`: the exact spelling when it exists,
// else the single entry matching it ignoring case, else `name` as given.
std::string MatchComponent(const std::filesystem::path& folder, const std::string& name) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as the exact spelling.
    // The folder is scanned only when this look-up finds nothing.
    if (std::filesystem::symlink_status(folder / name, ec).type() !=
        std::filesystem::file_type::not_found && !ec)
        return name;
    std::string found;
    int matches = 0;
    // A missing or unreadable folder sets ec and ends the loop without a match, so a path still to
    // be created keeps the caller's spelling.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string entry = it->path().filename().native();
        if (EqualsIgnoreAsciiCase(entry, name)) {
            found = entry;
            ++matches;
        }
    }
    // With both Data and DATA present, a request for data counts two matches and keeps its own
    // spelling, rather than taking whichever the folder lists first.
    return matches == 1 ? found : name;
}

}  // namespace

std::filesystem::path MachineRoot() {
    if (auto root = Env("HALVO_ROOT")) return *root;
    // Tested before XDG_DATA_HOME, so a root process ignores that variable.
    if (geteuid() == 0) return "/var/lib/halvo";
    if (auto xdg = Env("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "halvo";
    return std::filesystem::path(HomeFolder()) / ".local/share/halvo";
}

std::filesystem::path DriveFolder(char letter) {
    // The variable takes the upper-case letter and the folder the lower-case one: 'c' and 'C' both
    // lead to HALVO_DRIVE_C and drive_c.
    const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    const std::string var = std::string("HALVO_DRIVE_") + upper;
    if (auto drive = Env(var.c_str())) return *drive;
    return MachineRoot() / (std::string("drive_") + LowerAscii(upper));
}

std::error_code CheckDriveFolder(char letter) {
    const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    const std::string var = std::string("HALVO_DRIVE_") + upper;
    const auto drive = Env(var.c_str());
    if (!drive) return {};
    std::error_code ec;
    // status follows links, so a link to a folder passes as a folder.
    const auto status = std::filesystem::status(*drive, ec);
    // Tested before ec, as a missing folder may set ec as well; callers get this one code either
    // way.
    if (status.type() == std::filesystem::file_type::not_found)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return ec;
    if (status.type() != std::filesystem::file_type::directory)
        return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::filesystem::path PipeFolder() {
    if (auto dir = Env("HALVO_PIPE_DIR")) return *dir;
    return MachineRoot() / "pipe";
}

std::filesystem::path DeviceFolder() { return MachineRoot() / "dev"; }

std::filesystem::path RegistryFolder(std::string_view hive) {
    return MachineRoot() / "registry" / std::string(hive);
}

// Settles "." and ".." in the text first, then looks the remaining parts up on disk. For
// "a\..\..\B/c", a is added and dropped, the second ".." finds nothing to drop, and B and c are
// matched below base. A ".." removes the part before it even where that part is a link.
std::filesystem::path ResolveCaseInsensitive(const std::filesystem::path& base,
                                             std::u16string_view relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one step past the last character, so the end of the text closes the last part as a
    // separator would.
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i == relative.size() || relative[i] == u'\\' || relative[i] == u'/') {
            std::string part = Utf16ToUtf8(relative.substr(start, i - start));
            start = i + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(std::move(part));
        }
    }
    std::filesystem::path out = base;
    // Each part is matched inside the folder resolved so far, so the parts must be taken in order.
    for (const std::string& part : parts) out /= MatchComponent(out, part);
    return out;
}

// Linux file names are bytes that need not be valid UTF-8, so they are sanitized before the
// conversion.
std::u16string NativeToWide(const std::filesystem::path& native) {
    return Utf8ToUtf16(SanitizeUtf8(native.native()));
}

// Tries each path form in turn; nullopt means the path has no place on this machine. Only drive
// paths are matched ignoring case here.
std::optional<std::filesystem::path> ToNative(std::u16string_view path) {
    if (HasLoneSurrogateOrNul(path)) return std::nullopt;
    if (HasLongPrefix(path)) {
        // "\\?\C:\..." and "\\?\UNC\server\share\..." are their usual forms.
        const auto usual = WithoutLongPrefix(path);
        return usual ? ToNative(*usual) : std::nullopt;
    }

    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
        // The size is tested first, so path[2] exists when it is read; "C:" alone is refused too.
        if (path.size() == 2 || !IsSep(path[2])) return std::nullopt;  // X:relative
        // A drive set to a folder that is not there has no place here:
        // nothing is read from, or created in, the folder it would be.
        if (CheckDriveFolder(static_cast<char>(path[0]))) return std::nullopt;
        // Dropping three characters turns "C:\Temp\x" into "Temp\x". For "C:\" nothing is left,
        // and the result is the drive folder itself.
        return ResolveCaseInsensitive(DriveFolder(static_cast<char>(path[0])), path.substr(3));
    }
    if (StartsWithDevicePrefix(path)) {
        const auto device = SplitDevicePath(path);
        if (!device) return std::nullopt;
        return (device->pipe ? PipeFolder() : DeviceFolder()) / WideToNative(device->name);
    }
    if (!IsNativePath(path)) return std::nullopt;  // \\server\share, \rooted
    return WideToNative(path);
}

}  // namespace Halvo::Platform
