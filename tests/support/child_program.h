// A program of the build run as a child process that a test kills at a moment
// of its choosing (Windows; POSIX tests fork instead).
#ifndef HALVO_TESTS_SUPPORT_CHILD_PROGRAM_H_
#define HALVO_TESTS_SUPPORT_CHILD_PROGRAM_H_

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Halvo::Testing {

class ChildProgram {
public:
    // Starts `name`, a program in the folder of this test program, with
    // `environment` added to this process's environment.
    // `arguments` follow the program's name on its command line as written.
    ChildProgram(const std::wstring& name, const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                 const std::wstring& arguments = L"");
    // Kills the child if it still runs.
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool Started() const;
    // The system's error code when the start failed.
    unsigned long StartError() const;
    // Waits until `file` exists; false if the child ended first.
    bool WaitForFile(const std::filesystem::path& file) const;
    // Kills the child and waits for its end; true if it was still running,
    // false if it had ended by itself (ExitCode() then says how).
    bool Kill();
    // Waits at most `milliseconds` for the child to end by itself; true if it
    // did (ExitCode() then says how).
    bool WaitForExit(unsigned long milliseconds);
    unsigned long ExitCode() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_CHILD_PROGRAM_H_
