// The progress line of the scan commands: a bar with the percentage, the
// files done and the elapsed time, redrawn on stderr while a scan runs.
#ifndef HALVO_APPS_HALVO_PROGRESS_H_
#define HALVO_APPS_HALVO_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace HalvoCli {

// One per scan command. When enabled it owns a drawing thread that redraws
// the line ten times a second; the engine's progress callback (OnProgress,
// called on the scanning thread) only stores figures. Disabled, it draws
// nothing at all.
class ProgressLine {
public:
    // Enabled when stderr is a terminal and --quiet is not given.
    static bool Wanted();

    explicit ProgressLine(bool enabled);
    ~ProgressLine();  // Stop()
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A new target (file or folder) starts: `index` of `count`, shown as
    // `label`. `filesBefore` is the count of files done by earlier targets.
    void Begin(std::size_t index, std::size_t count, const std::string& label,
               std::uint64_t filesBefore);
    // Runs `print` with the line cleared, so that text written to the same
    // terminal does not mix with it; the next redraw brings it back.
    void Interrupt(const std::function<void()>& print);
    // A target is done: the count shown becomes `files`, the files checked
    // so far as the summary counts them (a file that could not be read
    // advanced the percentage but is no file checked).
    void Settle(std::uint64_t files);
    // Ends the drawing for good and clears the line; later calls do nothing.
    void Stop();
    // The progress callback handed to the engine: a folder scan calls it
    // once for each file it has checked.
    static void OnProgress(std::int32_t percent);

private:
    void Run();
    void DrawLocked();
    void ClearLocked();

    const bool enabled_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<int> percent_{-1};  // -1 until the target's first report
    std::atomic<std::uint64_t> files_{0};
    std::mutex mutex_;  // guards the fields below and the terminal line
    std::condition_variable wake_;
    bool stop_ = false;
    std::string label_;
    std::size_t drawn_ = 0;  // width of the line on screen, 0 when cleared
    std::thread thread_;
};

}  // namespace HalvoCli

#endif  // HALVO_APPS_HALVO_PROGRESS_H_
