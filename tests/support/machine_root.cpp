/*
 * Gives a test its own folder, steers the engine there through environment variables and, on
 * Windows, test hooks, and undoes this on destruction. Native turns Windows paths into real ones
 * for the writers and log readers. The writers note missing folders before creating them, so the
 * destructor can also remove what lies outside the root. Log text passes from ReadFileBytes
 * through ReadLog, which evens out line ends, to the functions that cut the fixed-width prefix.
 * The settings are process-wide, so two live instances would overwrite each other's.
 */
#include "support/machine_root.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/pipe_client.h"
#include "platform/testing.h"
#include "support/environment.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace Halvo::Testing {

#if defined(_WIN32)
namespace {

// Windows has one machine for all tests. A test of the engine's code gets
// known folders of its own below its folder, and pipe names of its own
// process ("\\.\pipe\HalvoEngine.test-<pid>" for the engine's). A test of
// HalvoEngine.dll cannot redirect the DLL's, so it runs alone (RUN_SERIAL) on
// the system's folders, from which the engine's own folder is cleared before
// and after.
bool ThroughTheDll() { return ::GetModuleHandleW(L"HalvoEngine.dll") != nullptr; }

// The error_code overload keeps a failed removal from throwing, which matters because the
// destructor calls this too.
void ClearEngineFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Platform::WideToNative(Platform::CommonAppData() + u"\\Halvo"), ec);
}

// Folds ASCII letters only, so "c:\PROGRAMDATA\x" matches the prefix "C:\ProgramData". The length
// check keeps text[i] in range.
bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

}  // namespace
#endif

MachineRoot::MachineRoot() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("halvo-test-" + std::to_string(rd()) + std::to_string(rd()));
        // create_directory returns false when the folder already exists, so a name that is taken
        // leads to another attempt and a used folder is never adopted. Other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            root_ = candidate;
            break;
        }
    }
    if (root_.empty()) throw std::runtime_error("cannot create a temporary machine root");
#if defined(_WIN32)
    if (ThroughTheDll()) {
        ClearEngineFolder();
    } else {
        Platform::TestHooks::SetKnownFolderBase(Platform::NativeToWide(root_));
        const std::string pid = "test-" + std::to_string(::GetCurrentProcessId());
        Platform::TestHooks::SetPipeNameSuffix(std::u16string(pid.begin(), pid.end()));
    }
#endif
    SetEnv("HALVO_ROOT", root_.string().c_str());
    // Values inherited from the caller's environment would otherwise stay in force during the
    // test.
    UnsetEnv("HALVO_PIPE_DIR");
    for (char l = 'A'; l <= 'Z'; ++l) {
        const std::string var = std::string("HALVO_DRIVE_") + l;
        UnsetEnv(var.c_str());
    }
}

// Cleanup reports through error codes, as an exception leaving a destructor would end the process.
MachineRoot::~MachineRoot() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory and permissions both follow links, so without the symlink test a link could
        // change the rights of a folder outside the root. A folder is visited before the iterator
        // descends into it, so the added rights come in time.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(root_, ec);
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) std::filesystem::remove_all(*it, ec);
    UnsetEnv("HALVO_ROOT");
#if defined(_WIN32)
    if (ThroughTheDll()) {
        ClearEngineFolder();
    } else {
        Platform::TestHooks::SetKnownFolderBase(u"");
        Platform::TestHooks::SetPipeNameSuffix(u"");
    }
#endif
}

std::filesystem::path MachineRoot::Native(std::u16string_view windowsPath) const {
#if defined(_WIN32)
    // The engine's common application data is this test's own.
    constexpr std::u16string_view kProgramData = u"C:\\ProgramData";
    // The character after the prefix must be a separator or the end: "C:\ProgramData\Halvo" is
    // mapped, "C:\ProgramData2" is not.
    if (StartsWithIgnoringCase(windowsPath, kProgramData) &&
        (windowsPath.size() == kProgramData.size() || windowsPath[kProgramData.size()] == u'\\')) {
        const std::u16string mapped = Platform::CommonAppData() + std::u16string(windowsPath.substr(kProgramData.size()));
        return Platform::WideToNative(mapped);
    }
#endif
    auto native = Platform::ToNative(windowsPath);
    if (!native) throw std::runtime_error("path does not resolve");
    return *native;
}

std::u16string MachineRoot::Own(std::u16string_view windowsPath) const {
    // The size test comes first, so short input is never indexed. "C:\" passes, "C:" and "\db" do
    // not.
    const bool drivePath = windowsPath.size() >= 3 && windowsPath[1] == u':' && windowsPath[2] == u'\\' &&
                           ((windowsPath[0] >= u'A' && windowsPath[0] <= u'Z') ||
                            (windowsPath[0] >= u'a' && windowsPath[0] <= u'z'));
    if (!drivePath) throw std::invalid_argument("not a drive path");
#if defined(_WIN32)
    // For "C:\db\x", substr(2) is "\db\x". The colon is dropped because a Windows folder name
    // cannot hold one.
    return Platform::NativeToWide(root_) + u"\\" + windowsPath[0] + std::u16string(windowsPath.substr(2));
#else
    return std::u16string(windowsPath);
#endif
}

void MachineRoot::NoteCreated(const std::filesystem::path& path) const {
#if defined(_WIN32)
    std::error_code ec;
    // A purely textual comparison, so the path need not exist. A path on another drive gives an
    // empty result and counts as outside the root.
    const auto relative = path.lexically_relative(root_);
    if (!relative.empty() && *relative.begin() != "..") return;  // removed with the root
    std::filesystem::path top;
    // Climbs until an ancestor exists. If only C:\Users exists, C:\Users\a\b.txt ends with top =
    // C:\Users\a, and removing that takes the file along. An existing path notes nothing. A
    // drive's root is its own parent, which ends the climb.
    for (auto p = path; !p.empty() && p != p.parent_path() && !std::filesystem::exists(p, ec); p = p.parent_path())
        top = p;
    if (!top.empty()) created_.push_back(top);
#else
    (void)path;
#endif
}

std::filesystem::path MachineRoot::WriteFile(std::u16string_view windowsPath,
                                             std::string_view content) const {
    const auto path = Native(windowsPath);
    // Must precede create_directories; afterwards the new folders would exist and go unnoted.
    NoteCreated(path);
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, with no LF to CR LF translation on Windows.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::filesystem::path MachineRoot::MakeFolder(std::u16string_view windowsPath) const {
    const auto path = Native(windowsPath);
    NoteCreated(path);
    std::filesystem::create_directories(path);
    return path;
}

std::filesystem::path MachineRoot::LogFile() const {
    return Native(u"C:\\ProgramData\\Halvo\\Logs\\halvo.log");
}

std::string MachineRoot::ReadLog() const {
    std::string text = ReadFileBytes(LogFile());
    // Lines end in CR LF on Windows; the tests read them as LF lines.
    std::string out;
    out.reserve(text.size());
    // Drops a CR only directly before an LF: "a\r\nb\rc" becomes "a\nb\rc".
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}

// Lines shorter than the prefix are kept whole; one of exactly 34 characters gives an empty
// message.
std::vector<std::string> MachineRoot::LogMessages() const {
    std::vector<std::string> out;
    std::istringstream in(ReadLog());
    std::string line;
    // "[YYYY-MM-DD HH:MM:SS.mmm] [TAG  ] " is 34 characters.
    while (std::getline(in, line)) out.push_back(line.size() >= 34 ? line.substr(34) : line);
    return out;
}

// The tag takes characters 27 to 31 with its padding, "] " takes 32 and 33. Shorter lines get an
// empty tag.
std::vector<LogLine> MachineRoot::LogLines() const {
    std::vector<LogLine> out;
    std::istringstream in(ReadLog());
    std::string line;
    // "[YYYY-MM-DD HH:MM:SS.mmm] [" is 27 characters, then the tag and "] ".
    while (std::getline(in, line))
        out.push_back(line.size() >= 34 ? LogLine{line.substr(27, 5), line.substr(34)} : LogLine{"", line});
    return out;
}

// A file that cannot be opened reads as an empty string, so a log not yet written yields no lines.
std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace Halvo::Testing
