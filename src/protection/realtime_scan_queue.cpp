#include "protection/realtime_scan_queue.h"

#include <iterator>
#include <utility>
#include <vector>

namespace Halvo::Protection {

RealtimeScanQueue::RealtimeScanQueue(ScanFunction scan, DropFunction dropped)
    : RealtimeScanQueue(std::move(scan), std::move(dropped), Limits{}) {}

RealtimeScanQueue::RealtimeScanQueue(ScanFunction scan, DropFunction dropped, Limits limits)
    : scan_(std::move(scan)), dropped_(std::move(dropped)), limits_(limits) {}

RealtimeScanQueue::~RealtimeScanQueue() { Stop(); }

void RealtimeScanQueue::NoteChanged(const std::filesystem::path& native, const std::u16string& path) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return;
    if (const auto it = pending_.find(native.native()); it != pending_.end()) {
        // Past the longest delay the entry keeps its place, so that a file
        // that never stops changing still comes up for its scan.
        if (now - it->second.first < limits_.maxDelay) {
            it->second.last = now;
            order_.splice(order_.end(), order_, it->second.position);
        }
        return;
    }
    if (pending_.size() >= limits_.maxPending) {
        if (droppedCount_++ == 0) firstDrop_ = now;
        return;
    }
    const bool wasEmpty = order_.empty();
    const auto inserted = pending_.emplace(native.native(), Entry{now, now, {}, path}).first;
    order_.push_back(&inserted->first);
    inserted->second.position = std::prev(order_.end());
    // Otherwise the worker already waits for an earlier deadline.
    if (wasEmpty) wake_.notify_one();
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
    const auto isBelow = [&old](const Key& key) {
        return key.size() > old.size() && key.compare(0, old.size(), old) == 0 &&
               key[old.size()] == std::filesystem::path::preferred_separator;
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
    droppedCount_ = 0;
    running_.store(false);
}

std::size_t RealtimeScanQueue::PendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void RealtimeScanQueue::ReportDrops(std::unique_lock<std::mutex>& lock, bool backlogEmpty) {
    if (droppedCount_ == 0) return;
    if (!backlogEmpty && Clock::now() - firstDrop_ < limits_.dropReportInterval) return;
    const std::size_t count = std::exchange(droppedCount_, 0);
    lock.unlock();
    try {
        if (dropped_) dropped_(count);
    } catch (...) {
    }
    lock.lock();
}

void RealtimeScanQueue::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (order_.empty()) {
            ReportDrops(lock, true);
            wake_.wait(lock, [this] { return stopping_ || !order_.empty(); });
            continue;
        }
        const auto entry = pending_.find(*order_.front());
        const Clock::time_point due = entry->second.last + limits_.quietPeriod;
        if (Clock::now() < due) {
            ReportDrops(lock, false);
            // Changes only move entries later, so the front's deadline is
            // the earliest one; a stop ends the wait early.
            wake_.wait_until(lock, due, [this] { return stopping_; });
            continue;
        }
        order_.pop_front();
        auto node = pending_.extract(entry);
        const std::filesystem::path native(std::move(node.key()));
        const std::u16string path = std::move(node.mapped().path);
        lock.unlock();
        try {
            if (scan_) scan_(native, path);
        } catch (...) {
            // One file that cannot be scanned must not end the protection.
        }
        lock.lock();
        ReportDrops(lock, false);
    }
}

}  // namespace Halvo::Protection
