/*
 * Draws the scan's status line on stderr from a thread of its own, so that the scanning thread
 * never waits for the terminal. Begin resets the figures and starts or wakes that thread;
 * OnProgress finds the current line through a global pointer and updates atomics, which the next
 * redraw reads. The mutex covers the label, the stop flag and the terminal itself, so Interrupt
 * can print between two redraws. Stop must run before the object goes, and the destructor sees to
 * it.
 */
#include "progress.h"

#include <cstdio>
#include <iostream>

#include "cli.h"
#include "platform/terminal.h"

namespace HalvoCli {
namespace {

using Halvo::Platform::StandardStream;

constexpr int kBarWidth = 20;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The line the engine's callback feeds; one scan command runs at a time.
std::atomic<ProgressLine*> g_current{nullptr};

// 75 seconds give "1:15", 3661 give "1:01:01".
std::string Elapsed(std::chrono::steady_clock::duration d) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

// The last `width` columns of `text`, marked as cut; UTF-8 sequences stay
// whole.
std::string Tail(const std::string& text, std::size_t width) {
    std::size_t columns = 0;
    // Continuation bytes (10xxxxxx) are skipped, so each code point counts as one column.
    for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
    if (columns <= width) return text;
    if (width < 4) return "";
    // Three columns go to the dots: 15 columns cut to a width of 10 drop 8 and keep the last 7.
    std::size_t drop = columns - (width - 3), at = 0;
    while (at < text.size() && drop > 0) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        --drop;
    }
    return "..." + text.substr(at);
}

}  // namespace

bool ProgressLine::Wanted() {
    // Never with --json: the document is the whole output.
    return !Output().quiet && !Output().json && Halvo::Platform::IsTerminal(StandardStream::Error);
}

ProgressLine::ProgressLine(bool enabled) : enabled_(enabled) { g_current.store(this); }

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Stop() {
    // Cleared first, so that callbacks from here on find no line. A second call returns at the
    // joinable test.
    g_current.store(nullptr);
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which Run must take again to leave its wait; holding it here would
    // deadlock.
    thread_.join();
    std::lock_guard lock(mutex_);
    ClearLocked();
}

void ProgressLine::Begin(std::size_t index, std::size_t count, const std::string& label,
                         std::uint64_t filesBefore) {
    percent_.store(-1);
    files_.store(filesBefore);
    if (!enabled_) return;
    {
        std::lock_guard lock(mutex_);
        label_ = (count > 1 ? "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " : "") +
                 Printable(label);
    }
    // The first target starts the drawing, which draws at once.
    if (!thread_.joinable())
        thread_ = std::thread([this] { Run(); });
    else
        wake_.notify_all();
}

void ProgressLine::Interrupt(const std::function<void()>& print) {
    if (!enabled_) {
        print();
        return;
    }
    std::lock_guard lock(mutex_);
    ClearLocked();
    // Runs under the mutex, so `print` must not call Begin, Interrupt or Stop on this line.
    print();
    // Flushed before the mutex is released, or buffered text could appear after the next redraw.
    std::cout.flush();
}

void ProgressLine::Settle(std::uint64_t files) { files_.store(files); }

void ProgressLine::OnProgress(std::int32_t percent) {
    ProgressLine* line = g_current.load();
    if (line == nullptr) return;
    line->percent_.store(percent);
    line->files_.fetch_add(1);
}

void ProgressLine::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        DrawLocked();
        // The wait releases the mutex, which lets Begin, Interrupt and Stop in. An early wake-up
        // merely redraws sooner.
        wake_.wait_for(lock, kRedrawInterval);
    }
}

void ProgressLine::DrawLocked() {
    const int percent = percent_.load();
    // The clamp also keeps the fill loop inside the bar: 47 fills 47 * 20 / 100 = 9 cells, but 150
    // would write 30 into 20.
    const int shown = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    std::string bar(kBarWidth, ' ');
    for (int i = 0; i < shown * kBarWidth / 100; ++i) bar[i] = '#';
    char figures[96];
    const unsigned long long files = files_.load();
    if (percent < 0)
        std::snprintf(figures, sizeof figures, "[%s]  --%%  %llu file%s  %s  ", bar.c_str(), files,
                      files == 1 ? "" : "s", Elapsed(std::chrono::steady_clock::now() - start_).c_str());
    else
        std::snprintf(figures, sizeof figures, "[%s] %3d%%  %llu file%s  %s  ", bar.c_str(), shown, files,
                      files == 1 ? "" : "s", Elapsed(std::chrono::steady_clock::now() - start_).c_str());
    int columns = Halvo::Platform::TerminalColumns(StandardStream::Error);
    if (columns <= 0) columns = 80;
    // One column short of the edge, so that no terminal wraps the line.
    const std::size_t width = static_cast<std::size_t>(columns) - 1;
    std::string line = figures;
    // Cutting by bytes is fine here, as the figures are plain ASCII; the label, which may not be,
    // is cut by Tail.
    if (line.size() > width) line.resize(width);
    line += Tail(label_, width - line.size());
    std::size_t length = 0;
    for (unsigned char c : line) length += (c & 0xC0) != 0x80;
    // Spaces over what is left of a longer previous line.
    const std::string pad(drawn_ > length ? drawn_ - length : 0, ' ');
    std::cerr << '\r' << line << pad << std::flush;
    // Kept in columns, not bytes, for the next padding and for ClearLocked.
    drawn_ = length;
}

void ProgressLine::ClearLocked() {
    if (drawn_ == 0) return;
    std::cerr << '\r' << std::string(drawn_, ' ') << '\r' << std::flush;
    drawn_ = 0;
}

}  // namespace HalvoCli
