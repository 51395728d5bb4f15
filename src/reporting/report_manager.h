// The report history, mirrored into history.dat.
#ifndef HALVO_REPORTING_REPORT_MANAGER_H_
#define HALVO_REPORTING_REPORT_MANAGER_H_

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reporting/report_entry.h"

namespace Halvo::Reporting {

// Keeps at most 10000 entries, oldest first, and saves them to
// CommonAppData\Halvo\Reports\history.dat at every hundredth entry and on
// destruction. A save replaces the file atomically: a crash leaves the old or
// the new history, whole. AddReport may be called from any thread (`mutex_`);
// construction and destruction must not overlap other calls.
class ReportManager {
public:
    // Told, with one line of text, of each history.dat that could not be
    // read whole and of each save that failed. Runs on the calling thread
    // with `mutex_` held: it must not call the manager.
    using WarningHandler = std::function<void(const std::string& message)>;

    // Creates the reports folder (a failure raises the file-system error
    // "create_directories") and loads history.dat if it exists.
    explicit ReportManager(WarningHandler onWarning = {});
    ~ReportManager();
    ReportManager(const ReportManager&) = delete;
    ReportManager& operator=(const ReportManager&) = delete;

    // Appends a copy; drops the oldest entry beyond 10000; saves when the
    // count is a multiple of 100. Always true.
    bool AddReport(const ReportEntry& entry);

    // Writes the whole history (nothing when the file already holds exactly
    // these entries: read whole, or written since the last change). False, with a warning, when the file could
    // not be written (the previous file then stays as it was). A history.dat
    // that LoadHistory found but could not read whole is first moved aside
    // to "history.dat.unreadable" (or ".unreadable.N" when taken), never
    // overwritten; when it cannot be moved, nothing is written.
    bool SaveHistory();
    // As SaveHistory, but only if no other thread holds the manager at this
    // moment (at process end); false when it did not save.
    bool TrySaveHistory();

    // Replaces the history with the file's records. False when there is no
    // file, or it cannot be opened or read: a link (not followed), a FIFO or
    // anything but a regular file, or more than kMaxFileBytes (the history
    // is then unchanged). A damaged file keeps the records read whole before
    // the damage. A file not read whole (damaged, or not read at all) is
    // warned about and set aside at the next save. A status query that fails
    // for another reason than absence raises "exists".
    bool LoadHistory();

    std::vector<ReportEntry> Entries();
    std::u16string ReportsDir() const { return reportsDir_; }

    // The file layout of a history, and its reader (which never allocates
    // more than the input can hold). Exposed for tools and tests.
    // Parse sets `complete` to whether the bytes were exactly one whole
    // history: every announced record and nothing after them.
    static std::string Serialize(const std::deque<ReportEntry>& entries);
    static std::deque<ReportEntry> Parse(std::string_view bytes, bool* complete = nullptr);

    static constexpr std::int32_t kMaxEntries = 10000;
    static constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

private:
    bool SaveLocked();
    void Warn(const std::string& message);
    // Moves an unreadable history.dat aside; false when it stays in the way.
    bool SetAsideUnreadable(const std::filesystem::path& file);

    WarningHandler onWarning_;
    std::deque<ReportEntry> entries_;
    std::u16string reportsDir_;
    const std::int32_t maxEntries_ = kMaxEntries;
    // Set when history.dat exists but could not be read whole: its records
    // would be lost if a save replaced it.
    bool unreadableFile_ = false;
    // Set while history.dat holds exactly `entries_` (read whole, or
    // written since the last change): a save then writes nothing.
    bool stored_ = false;
    std::mutex mutex_;
};

}  // namespace Halvo::Reporting

#endif  // HALVO_REPORTING_REPORT_MANAGER_H_
