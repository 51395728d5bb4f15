/*
 * Starts a program that lies beside the running executable and keeps its process handle, through
 * which the other methods wait for it, end it and read its exit code. The code is fetched once, by
 * whichever of Kill or WaitForExit first sees the end, and later calls answer from the stored
 * value. A child that did not start makes the waiting and killing methods return false.
 */
#include "support/child_program.h"

#include <chrono>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace Halvo::Testing {

namespace {
// The exit code given to a killed child, by which Kill tells its own work from a normal end; a
// child must not exit with 99 itself.
constexpr DWORD kKilled = 99;
}  // namespace

struct ChildProgram::State {
    PROCESS_INFORMATION process{};
    bool started = false;
    DWORD error = 0;
    // STILL_ACTIVE means that no end has been collected yet.
    DWORD exitCode = STILL_ACTIVE;
};

ChildProgram::ChildProgram(const std::wstring& name,
                           const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                           const std::wstring& arguments)
    : state_(std::make_unique<State>()) {
    // The child inherits these because CreateProcessW gets no environment block. They stay set in
    // this process, so later children see them too.
    for (const auto& [variable, value] : environment) ::SetEnvironmentVariableW(variable.c_str(), value.c_str());
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path program = std::filesystem::path(std::wstring(self, n)).parent_path() / name;
    // Quoted so that a folder with spaces stays one argument; the program is found from this line
    // alone.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    if (!arguments.empty()) command += L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Under Wine a start now and then fails (seen once in some thousands): it
    // is tried again.
    for (int attempt = 0; attempt < 3 && !state_->started; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // CreateProcessW may write into the command line, hence the mutable buffer.
        state_->started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                           &startup, &state_->process) != 0;
        // Kept even if a later try succeeds, so it means something only when Started() is false.
        if (!state_->started) state_->error = ::GetLastError();
    }
    if (state_->started) ::CloseHandle(state_->process.hThread);
}

ChildProgram::~ChildProgram() {
    if (!state_->started) return;
    Kill();
    ::CloseHandle(state_->process.hProcess);
}

bool ChildProgram::Started() const { return state_->started; }

unsigned long ChildProgram::StartError() const { return state_->error; }

bool ChildProgram::WaitForFile(const std::filesystem::path& file) const {
    if (!state_->started) return false;
    std::error_code ec;
    // The one-millisecond wait on the process paces the polling and notices its end. There is no
    // overall time limit.
    while (!std::filesystem::exists(file, ec))
        // A program that makes the file and ends at once may end between
        // the look and the wait: the file decides, looked at once more.
        if (::WaitForSingleObject(state_->process.hProcess, 1) == WAIT_OBJECT_0)
            return std::filesystem::exists(file, ec);
    return true;
}

bool ChildProgram::Kill() {
    if (!state_->started) return false;
    // TerminateProcess returns before the child is gone, hence the wait. If the child had already
    // ended, the call fails and its own exit code is what gets read.
    if (state_->exitCode == STILL_ACTIVE) {
        ::TerminateProcess(state_->process.hProcess, kKilled);
        ::WaitForSingleObject(state_->process.hProcess, INFINITE);
        ::GetExitCodeProcess(state_->process.hProcess, &state_->exitCode);
    }
    return state_->exitCode == kKilled;
}

bool ChildProgram::WaitForExit(unsigned long milliseconds) {
    if (!state_->started) return false;
    if (state_->exitCode != STILL_ACTIVE) return true;
    // After a timeout nothing is stored, so the caller can wait again or call Kill.
    if (::WaitForSingleObject(state_->process.hProcess, milliseconds) != WAIT_OBJECT_0) return false;
    ::GetExitCodeProcess(state_->process.hProcess, &state_->exitCode);
    return true;
}

unsigned long ChildProgram::ExitCode() const { return state_->exitCode; }

}  // namespace Halvo::Testing
