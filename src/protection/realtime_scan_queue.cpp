#include "protection/realtime_scan_queue.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "platform/file_attributes.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"

namespace Halvo::Protection {
namespace {

constexpr std::size_t kMaxScannedRemembered = 65536;

// Whether `error` means the folder is not there (any more), not that it may
// not be read.
bool IsGone(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Whether the native path `key` is `folder` or lies below it.
bool IsSameOrBelow(const std::filesystem::path::string_type& key, const std::filesystem::path::string_type& folder) {
    if (key.size() < folder.size() || key.compare(0, folder.size(), folder) != 0) return false;
    if (key.size() == folder.size()) return true;
    const auto next = key[folder.size()];
    return next == '/' || next == std::filesystem::path::preferred_separator;
}

}  // namespace

RealtimeScanQueue::RealtimeScanQueue(ScanFunction scan, DropFunction dropped)
    : RealtimeScanQueue(std::move(scan), std::move(dropped), Limits{}) {}

RealtimeScanQueue::RealtimeScanQueue(ScanFunction scan, DropFunction dropped, Limits limits)
    : scan_(std::move(scan)), dropped_(std::move(dropped)), limits_(limits) {}

RealtimeScanQueue::~RealtimeScanQueue() { Stop(); }

void RealtimeScanQueue::NoteChanged(const std::filesystem::path& native, const std::u16string& path) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return;
    if (AddLocked(native.native(), path, now)) return;
    // No room: the folder is looked through later, from a little before now.
    if (deferredCount_ == 0 && droppedCount_ == 0) firstDrop_ = now;
    std::filesystem::path folder = native.parent_path();
    // Already waiting from an earlier time: nothing to add.
    if (sweeps_.contains(folder.native())) {
        ++deferredCount_;
        return;
    }
    const std::u16string::size_type cut = path.find_last_of(u"\\/");
    const std::u16string folderPath = cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
    if (NoteFolderLocked(folder, folderPath, false, std::filesystem::file_time_type::clock::now()))
        ++deferredCount_;
    else
        ++droppedCount_;
}

bool RealtimeScanQueue::AddLocked(const Key& native, const std::u16string& path, Clock::time_point now) {
    if (const auto it = pending_.find(native); it != pending_.end()) {
        // Past the longest delay the entry keeps its place, so that a file
        // that never stops changing still comes up for its scan.
        if (now - it->second.first < limits_.maxDelay) {
            it->second.last = now;
            order_.splice(order_.end(), order_, it->second.position);
        }
        return true;
    }
    if (pending_.size() >= limits_.maxPending) return false;
    const bool wasEmpty = order_.empty();
    const auto inserted = pending_.emplace(native, Entry{now, now, {}, path}).first;
    order_.push_back(&inserted->first);
    inserted->second.position = std::prev(order_.end());
    // Otherwise the worker already waits for an earlier deadline.
    if (wasEmpty) wake_.notify_one();
    return true;
}

bool RealtimeScanQueue::NoteFolderChanged(const std::filesystem::path& native, const std::u16string& path,
                                          bool subfolders, FileTime since) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return false;
    return NoteFolderLocked(native, path, subfolders, since);
}

bool RealtimeScanQueue::NoteFolderLocked(const std::filesystem::path& native, const std::u16string& path,
                                         bool subfolders, FileTime since) {
    since -= kTimestampMargin;
    if (const auto it = sweeps_.find(native.native()); it != sweeps_.end()) {
        it->second.since = std::min(it->second.since, since);
        it->second.subfolders = it->second.subfolders || subfolders;
        return true;
    }
    if (sweeps_.size() >= limits_.maxFolders) return false;
    sweeps_.emplace(native.native(), FolderSweep{path, subfolders, since});
    wake_.notify_one();
    return true;
}

void RealtimeScanQueue::Forget(const std::filesystem::path& native) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(native.native());
    if (it == pending_.end()) return;
    order_.erase(it->second.position);
    pending_.erase(it);
}

void RealtimeScanQueue::RenameFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                                     std::u16string_view fromPath, std::u16string_view toPath) {
    const Key& old = from.native();
    // Below `old`: after its name, a separator ('/', and on Windows also '\\').
    const auto isBelow = [&old](const Key& key) {
        if (key.size() <= old.size() || key.compare(0, old.size(), old) != 0) return false;
        const auto next = key[old.size()];
        return next == '/' || next == std::filesystem::path::preferred_separator;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Key> moving;
    for (const auto& [key, entry] : pending_)
        if (isBelow(key)) moving.push_back(key);
    for (const Key& key : moving) {
        // The node keeps its address, so `order_` still points at its key.
        auto node = pending_.extract(key);
        node.key() = to.native() + key.substr(old.size());
        std::u16string& path = node.mapped().path;
        if (path.starts_with(fromPath)) path = std::u16string(toPath) + path.substr(fromPath.size());
        auto placed = pending_.insert(std::move(node));
        if (!placed.inserted) order_.erase(placed.node.mapped().position);
    }
}

void RealtimeScanQueue::Start() {
    if (running_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        accepting_ = true;
    }
    try {
        worker_ = std::thread([this] { Run(); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        throw;
    }
    running_.store(true);
}

void RealtimeScanQueue::Stop() {
    if (!running_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        accepting_ = false;
    }
    wake_.notify_all();
    worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    order_.clear();
    sweeps_.clear();
    activeSweep_.reset();
    scannedAt_.clear();
    unreadable_.clear();
    held_.clear();
    deferredCount_ = 0;
    droppedCount_ = 0;
    running_.store(false);
}

std::size_t RealtimeScanQueue::PendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

std::size_t RealtimeScanQueue::PendingFolderCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sweeps_.size() + (activeSweep_ ? 1 : 0);
}

void RealtimeScanQueue::ReportDrops(std::unique_lock<std::mutex>& lock, bool backlogEmpty) {
    if (deferredCount_ == 0 && droppedCount_ == 0) return;
    if (!backlogEmpty && Clock::now() - firstDrop_ < limits_.dropReportInterval) return;
    const std::size_t deferred = std::exchange(deferredCount_, 0);
    const std::size_t lost = std::exchange(droppedCount_, 0);
    lock.unlock();
    try {
        if (dropped_) dropped_(deferred, lost);
    } catch (...) {
    }
    lock.lock();
}

struct RealtimeScanQueue::ActiveSweep {
    std::filesystem::path root;
    FolderSweep sweep;
    bool started = false;
    std::optional<Platform::FolderWalk> walk;
    // Whether the folder at each depth (0: the root) was written since.
    std::vector<bool> folderChanged;
    // The folders of unreadable_ met unreadable by this sweep.
    std::set<Key> metUnreadable;
};

void RealtimeScanQueue::TellAccess(const Key& native, const std::u16string& path, const std::string& reason) {
    if (!access_) return;
    try {
        access_(std::filesystem::path(native), path, reason);
    } catch (...) {
        // A failing report leaves the sweep going.
    }
}

void RealtimeScanQueue::NoteUnreadable(const Key& native, const std::u16string& path, const std::error_code& error) {
    ActiveSweep& a = *activeSweep_;
    const std::string reason = error.message();
    const auto known = unreadable_.find(native);
    if (known != unreadable_.end()) {
        a.metUnreadable.insert(native);
        if (known->second.reason == reason) return;  // told already
        known->second.reason = reason;
    } else {
        // Past the bound the folders already told of stand for the rest.
        if (unreadable_.size() >= kMaxUnreadableRemembered) return;
        if (unreadable_.empty()) unreadableRetryDue_ = Clock::now() + limits_.unreadableRetry;
        unreadable_.emplace(native, Unreadable{path, reason, a.sweep.since + kTimestampMargin});
        a.metUnreadable.insert(native);
    }
    TellAccess(native, path, reason);
}

void RealtimeScanQueue::NoteSweepDone(bool rootGone) {
    const ActiveSweep& a = *activeSweep_;
    const Key& root = a.root.native();
    // What lies below a folder met unreadable was not looked at.
    const auto underUnreadable = [&a, &root](const Key& key) {
        for (std::filesystem::path up = std::filesystem::path(key).parent_path();
             up.native().size() >= root.size() && IsSameOrBelow(up.native(), root); up = up.parent_path()) {
            if (a.metUnreadable.contains(up.native())) return true;
            if (up == up.parent_path()) break;
        }
        return false;
    };
    std::vector<std::pair<Key, std::u16string>> readable;
    for (auto it = unreadable_.lower_bound(root); it != unreadable_.end() && it->first.starts_with(root);) {
        const bool inScope = it->first.size() == root.size() ||
                             ((rootGone || a.sweep.subfolders) && IsSameOrBelow(it->first, root));
        if (!inScope || a.metUnreadable.contains(it->first) || underUnreadable(it->first)) {
            ++it;
            continue;
        }
        readable.emplace_back(it->first, std::move(it->second.path));
        it = unreadable_.erase(it);
    }
    for (const auto& [native, path] : readable) TellAccess(native, path, "");
}

bool RealtimeScanQueue::MaySweepLocked() const {
    return (activeSweep_ != nullptr || !sweeps_.empty()) && pending_.size() < limits_.maxPending / 2 + 1;
}

void RealtimeScanQueue::SweepStep(std::unique_lock<std::mutex>& lock) {
    constexpr int kEntriesPerStep = 256;
    // A scan begun this long after a file's last write saw that write: the
    // system stamps writes with a clock that lags by up to a tick, so a scan
    // closer to the stamp may have read the file before the write. Backlog
    // scans come a quiet period (500 ms by default) after the last change.
    constexpr auto kScannedSince = std::chrono::milliseconds(250);
    namespace fs = std::filesystem;
    if (!activeSweep_) {
        auto next = sweeps_.begin();
        activeSweep_ = std::make_unique<ActiveSweep>();
        activeSweep_->root = fs::path(next->first);
        activeSweep_->sweep = std::move(next->second);
        sweeps_.erase(next);
    }
    ActiveSweep& a = *activeSweep_;
    // Files found are added to the backlog, so take no more than fit.
    const std::size_t room = limits_.maxPending - std::min(limits_.maxPending, pending_.size());
    lock.unlock();

    std::vector<std::pair<Key, std::u16string>> found;
    bool finished = false;
    std::error_code ec;
    if (!a.started) {
        a.started = true;
        const FileTime rootWritten = fs::last_write_time(a.root, ec);
        a.folderChanged.assign(1, !ec && rootWritten >= a.sweep.since);
        Platform::FolderWalk::Options options;
        options.subfolders = a.sweep.subfolders;
        options.stayOnVolume = false;
        a.walk = Platform::FolderWalk::Open(a.root, std::move(options), ec);
        if (!a.walk) {
            finished = true;
            if (IsGone(ec))
                NoteSweepDone(true);
            else
                NoteUnreadable(a.root.native(), a.sweep.path, ec);
        }
    }
    for (int n = 0; !finished && n < kEntriesPerStep && found.size() < room; ++n) {
        const std::optional<Platform::WalkEntry> entry = a.walk->Next();
        if (!entry) {
            finished = true;
            NoteSweepDone(false);
            break;
        }
        // What cannot be listed or examined is told of. An entry that cannot
        // be examined stands for the folder that holds it (which may not be
        // searched), unless it is a link, whose target is then what failed.
        if (entry->kind == Platform::WalkEntryKind::kError) {
            fs::path folder = entry->relativePath;
            if (entry->failure == Platform::WalkFailure::kCannotExamine) {
                std::error_code linkError;
                if (!fs::is_symlink(fs::symlink_status(a.root / folder, linkError)) || linkError)
                    folder = folder.parent_path();
            }
            NoteUnreadable((folder.empty() ? a.root : a.root / folder).native(),
                           Platform::DisplayPath(a.sweep.path, folder), entry->error);
            continue;
        }
        const std::size_t depth = entry->depth;
        if (entry->kind == Platform::WalkEntryKind::kFolder) {
            a.folderChanged.resize(depth + 2);
            a.folderChanged[depth + 1] = entry->lastWrite >= a.sweep.since;
            continue;
        }
        const bool isFile = entry->kind == Platform::WalkEntryKind::kRegularFile;
        if (!isFile && entry->kind != Platform::WalkEntryKind::kLinkToFile) continue;
        const fs::path native = a.root / entry->relativePath;
        // A link's target was written when the target was.
        std::error_code timeError;
        const FileTime written = isFile ? entry->lastWrite : fs::last_write_time(native, timeError);
        const bool inChangedFolder = depth < a.folderChanged.size() && a.folderChanged[depth];
        if (!inChangedFolder && (timeError || written < a.sweep.since)) continue;
        const auto scanned = scannedAt_.find(native.native());
        if (timeError || scanned == scannedAt_.end() || scanned->second - written < kScannedSince)
            found.emplace_back(native.native(), Platform::DisplayPath(a.sweep.path, entry->relativePath));
    }

    lock.lock();
    const Clock::time_point now = Clock::now();
    for (const auto& [native, path] : found) {
        if (AddLocked(native, path, now)) continue;
        // Changes noted meanwhile took the room: look here again later.
        const std::u16string::size_type cut = path.find_last_of(u'\\');
        if (!NoteFolderLocked(fs::path(native).parent_path(), path.substr(0, cut), false,
                              a.sweep.since + kTimestampMargin))
            ++droppedCount_;
    }
    if (finished) activeSweep_.reset();
}

bool RealtimeScanQueue::RetryLater(const std::filesystem::path& native, const std::u16string& path) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return true;
    const auto it = held_.find(native.native());
    if (it == held_.end()) {
        if (held_.size() >= limits_.maxPending) return false;
        held_.emplace(native.native(), Held{path, now, now + limits_.heldFirstWait, limits_.heldFirstWait});
        wake_.notify_one();
        return true;
    }
    if (now - it->second.first >= limits_.heldFor) {
        held_.erase(it);
        return false;
    }
    it->second.wait = std::min(it->second.wait * 2, limits_.heldLongestWait);
    it->second.due = now + it->second.wait;
    wake_.notify_one();
    return true;
}

std::size_t RealtimeScanQueue::HeldCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

RealtimeScanQueue::Clock::time_point RealtimeScanQueue::PromoteHeldLocked(Clock::time_point now) {
    Clock::time_point earliest = kInFlight;
    for (auto& [key, held] : held_) {
        if (held.due == kInFlight) continue;
        if (held.due > now) {
            earliest = std::min(earliest, held.due);
            continue;
        }
        // A full backlog takes it at the next try.
        if (!AddLocked(key, held.path, now)) {
            earliest = std::min(earliest, now + limits_.heldFirstWait);
            continue;
        }
        held.due = kInFlight;
    }
    return earliest;
}

RealtimeScanQueue::Clock::time_point RealtimeScanQueue::RetryUnreadableLocked(Clock::time_point now) {
    if (unreadable_.empty()) return kInFlight;
    if (now < unreadableRetryDue_) return unreadableRetryDue_;
    for (const auto& [native, folder] : unreadable_) {
        const std::filesystem::path path(native);
        // The folder of the active sweep comes again with it when it ends.
        if (activeSweep_ && activeSweep_->root == path) continue;
        if (!NoteFolderLocked(path, folder.path, true, folder.since)) break;  // full: next time
    }
    unreadableRetryDue_ = now + limits_.unreadableRetry;
    return unreadableRetryDue_;
}

void RealtimeScanQueue::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The next held file's try, or the next look at unreadable folders.
        const Clock::time_point timerDue =
            std::min(PromoteHeldLocked(Clock::now()), RetryUnreadableLocked(Clock::now()));
        if (order_.empty()) {
            if (MaySweepLocked()) {
                SweepStep(lock);
                continue;
            }
            ReportDrops(lock, true);
            const auto woken = [this] { return stopping_ || !order_.empty() || MaySweepLocked(); };
            if (timerDue == kInFlight)
                wake_.wait(lock, woken);
            else
                wake_.wait_until(lock, timerDue, woken);
            continue;
        }
        const auto entry = pending_.find(*order_.front());
        const Clock::time_point due = entry->second.last + limits_.quietPeriod;
        if (Clock::now() < due) {
            if (MaySweepLocked()) {
                SweepStep(lock);
                continue;
            }
            ReportDrops(lock, false);
            // Changes only move entries later, so the front's deadline is
            // the earliest one; a stop or a folder to look through ends the
            // wait early, and so does a held file's next try.
            wake_.wait_until(lock, std::min(due, timerDue), [this] { return stopping_ || MaySweepLocked(); });
            continue;
        }
        order_.pop_front();
        auto node = pending_.extract(entry);
        const std::filesystem::path native(std::move(node.key()));
        const std::u16string path = std::move(node.mapped().path);
        // Bounded: past the limit the oldest knowledge goes, which costs at
        // most a second scan of a file.
        if (scannedAt_.size() >= kMaxScannedRemembered) scannedAt_.clear();
        scannedAt_[native.native()] = std::filesystem::file_time_type::clock::now();
        lock.unlock();
        try {
            if (scan_) scan_(native, path);
        } catch (...) {
            // One file that cannot be scanned must not end the protection.
        }
        lock.lock();
        // Held no more (read, or failed for another reason): forgotten. One
        // held again has had its next try set by RetryLater.
        if (const auto held = held_.find(native.native()); held != held_.end() && held->second.due == kInFlight)
            held_.erase(held);
        ReportDrops(lock, false);
    }
}

}  // namespace Halvo::Protection
