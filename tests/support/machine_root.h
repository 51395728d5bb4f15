// A fresh, temporary machine root for one test, with helpers to lay out an
// emulated Windows tree under it.
#ifndef HALVO_TESTS_SUPPORT_MACHINE_ROOT_H_
#define HALVO_TESTS_SUPPORT_MACHINE_ROOT_H_

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Halvo::Testing {

// One line of halvo.log without its time stamp.
struct LogLine {
    std::string tag;  // the five characters between the second pair of brackets
    std::string message;
    bool operator==(const LogLine&) const = default;
    friend void PrintTo(const LogLine& line, std::ostream* os) {
        *os << "[" << line.tag << "] " << line.message;
    }
};

// Creates a unique folder under the system's temporary folder, points
// HALVO_ROOT at it (and clears HALVO_PIPE_DIR and HALVO_DRIVE_*), and removes
// it all on destruction. One per test; the environment is process-wide.
class MachineRoot {
public:
    MachineRoot();
    ~MachineRoot();
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

    const std::filesystem::path& Path() const { return root_; }
    // Native path of a Windows path under this root ("C:\Users" ->
    // <root>/drive_c/Users), resolved as the engine resolves it.
    std::filesystem::path Native(std::u16string_view windowsPath) const;
    // A drive path that is this test's alone, for `windowsPath` ("C:\db\x").
    // On POSIX it is `windowsPath` itself, as drive C: lies in this root; on
    // Windows, where the drives are the machine's and shared by every test,
    // it is the same path below this root ("<root>\C\db\x"). For the
    // places a test chooses freely; the system folders stay what they are.
    std::u16string Own(std::u16string_view windowsPath) const;

    // Writes a file (and its folders) at a Windows or native path. On Windows,
    // what these two create outside the test's own folders (in the system's
    // C:\Users, say) is removed again on destruction.
    std::filesystem::path WriteFile(std::u16string_view windowsPath, std::string_view content) const;
    std::filesystem::path MakeFolder(std::u16string_view windowsPath) const;

    // The engine's files under this root.
    std::filesystem::path LogFile() const;
    // The log with its lines ending in LF (CR LF on Windows, as written).
    std::string ReadLog() const;
    std::vector<std::string> LogMessages() const;  // messages without stamp and tag
    std::vector<LogLine> LogLines() const;          // tag and message of each line

private:
    // Notes the topmost item of `path` that does not exist yet (Windows only).
    void NoteCreated(const std::filesystem::path& path) const;

    std::filesystem::path root_;
    mutable std::vector<std::filesystem::path> created_;
};

std::string ReadFileBytes(const std::filesystem::path& path);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_MACHINE_ROOT_H_
