// Work done in a child process: a copy of this process whose memory, and
// whose failures, stay its own, handing its result back in a file held in
// memory.
#ifndef HALVO_PLATFORM_CHILD_PROCESS_H_
#define HALVO_PLATFORM_CHILD_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// A file that lives in memory only, with no name: written by a child, read
// by its parent. Movable; gone when the last process holding it closes it.
class MemoryFile {
public:
    // Fails with the OS error (not_supported where there is no such file).
    static std::optional<MemoryFile> Create(std::error_code& ec);

    MemoryFile(MemoryFile&& other) noexcept;
    MemoryFile& operator=(MemoryFile&& other) noexcept;
    ~MemoryFile();

    // Appends `bytes` at the end.
    std::error_code Append(std::string_view bytes);

    // The whole content, read-only, for as long as the view lives: mapped,
    // not copied, so that it costs this process only the pages it reads.
    class View {
    public:
        View(View&& other) noexcept;
        View& operator=(View&& other) noexcept;
        ~View();
        std::string_view Bytes() const { return {data_, size_}; }

    private:
        friend class MemoryFile;
        View(const char* data, std::size_t size) : data_(data), size_(size) {}
        const char* data_ = nullptr;
        std::size_t size_ = 0;
    };
    // Refuses (file_too_large) a content longer than `limit`.
    std::optional<View> Map(std::size_t limit, std::error_code& ec) const;

    // Replaces the file at `path` with the content as WriteFileAtomically
    // does (a crash leaves the old content or the new, whole), copied by
    // the system: none of it passes through this process's memory.
    std::error_code SaveAtomically(const std::filesystem::path& path) const;

private:
    friend class ChildProcess;
    explicit MemoryFile(int handle) : handle_(handle) {}
    int handle_ = -1;
};

// One child process running a function of this one. Start, Wait and Kill
// may be called from different threads.
class ChildProcess {
public:
    // How it ended.
    struct End {
        bool exited = false;  // by returning from its work: `code` holds what it returned
        int code = 0;
        int signal = 0;       // else the signal that ended it
        std::string Describe() const;
    };

    // Runs `work` in a copy of this process made now, in which only the
    // calling thread goes on: `work` must not wait for anything another
    // thread of this process holds, and should do little but compute (its
    // allocations are its own). The child sees `outputs` and no other handle
    // of this process (its standard input and output are the null device),
    // is ended should the calling thread end, and ends itself after
    // `limit`. What `work` returns (0..125) is its exit code; an exception
    // out of it is 126. Where a process cannot be copied (Windows, and
    // builds with the address sanitizer, whose allocator another thread
    // may hold locked at the copy) fails with not_supported.
    static std::unique_ptr<ChildProcess> Start(const std::function<int()>& work,
                                               std::span<const MemoryFile* const> outputs,
                                               std::chrono::seconds limit, std::error_code& ec);

    // Whether Start can work here (see above).
    static bool Supported();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Ends the child if it still runs, and waits for it.
    ~ChildProcess();

    // Waits until it has ended.
    End Wait();
    // Ends it at once (nothing when it has ended already).
    void Kill();

private:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_CHILD_PROCESS_H_
