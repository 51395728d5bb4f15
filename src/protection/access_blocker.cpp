#include "protection/access_blocker.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Halvo::Protection {
namespace {

// Verdicts kept at most; the cache starts anew beyond.
constexpr std::size_t kMaxCached = 65536;
constexpr std::chrono::milliseconds kListenerWait{200};

bool HasPrefix(const std::filesystem::path& path, const std::filesystem::path& folder) {
    constexpr auto kSeparator = std::filesystem::path::preferred_separator;
    const auto& p = path.native();
    auto f = folder.native();
    while (f.size() > 1 && f.back() == kSeparator) f.pop_back();
    if (p.size() < f.size() || p.compare(0, f.size(), f) != 0) return false;
    return p.size() == f.size() || p[f.size()] == kSeparator || (f.size() == 1 && f[0] == kSeparator);
}

}  // namespace

AccessBlocker::AccessBlocker(AccessScan scan, AccessNotice notice)
    : scan_(std::move(scan)), notice_(std::move(notice)) {}

AccessBlocker::~AccessBlocker() { Stop(); }

std::error_code AccessBlocker::Start(const AccessBlockerSettings& settings, std::string& what) {
    Stop();
    settings_ = settings;
    // Folders are compared by the names the kernel reports: their real paths.
    for (auto& folder : settings_.folders) {
        std::error_code ec;
        auto real = std::filesystem::canonical(folder, ec);
        if (!ec) folder = real;
    }
    if (const std::error_code ec = guard_.Open(settings_.opens, settings_.execs)) {
        what = "on-access blocking cannot start";
        return ec;
    }
    for (const auto& folder : settings_.folders) {
        if (const std::error_code ec = guard_.Watch(folder)) {
            what = "on-access blocking cannot watch " + folder.string();
            guard_.Close();
            return ec;
        }
    }
    ownPid_ = Platform::AccessGuard::OwnProcessId();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        running_ = true;
        counts_ = {};
        cache_.clear();
        uncovered_.clear();
    }
    listener_ = std::thread([this] { Listen(); });
    for (unsigned i = 0; i < std::max(1u, settings_.workers); ++i) workers_.emplace_back([this] { Work(); });
    return {};
}

void AccessBlocker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (listener_.joinable()) listener_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Whatever still waits is let through as the requests go.
        queue_.clear();
        inProgress_.clear();
        running_ = false;
    }
    guard_.Close();
}

bool AccessBlocker::IsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::vector<std::pair<std::filesystem::path, std::string>> AccessBlocker::UncoveredMounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uncovered_;
}

AccessBlocker::Counts AccessBlocker::GetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

bool AccessBlocker::Below(const std::filesystem::path& path) const {
    return std::any_of(settings_.folders.begin(), settings_.folders.end(),
                       [&](const std::filesystem::path& folder) { return HasPrefix(path, folder); });
}

bool AccessBlocker::Excluded(Platform::AccessRequest& request) const {
    const std::string text = request.Path().string();
    for (const std::string& fragment : settings_.excludedPaths)
        if (!fragment.empty() && text.find(fragment) != std::string::npos) return true;
    if (settings_.excludedPrograms.empty()) return false;
    const std::filesystem::path program = request.Program();
    return !program.empty() && std::find(settings_.excludedPrograms.begin(), settings_.excludedPrograms.end(),
                                         program) != settings_.excludedPrograms.end();
}

void AccessBlocker::Listen() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        std::error_code ec;
        std::vector<Platform::AccessRequest> requests = guard_.Wait(kListenerWait, ec);
        // A mount added below a folder is marked as soon as it is seen (Wait
        // returns when the mount table changes).
        for (const Platform::AccessGuard::NewMount& mount : guard_.MarkNewMounts()) {
            if (mount.error) {
                std::lock_guard<std::mutex> lock(mutex_);
                uncovered_.emplace_back(mount.path, mount.error.message());
            }
            if (mountNotice_) mountNotice_(mount.path, mount.error);
        }
        const auto now = std::chrono::steady_clock::now();
        for (Platform::AccessRequest& request : requests) {
            // The engine's own opens (its scans, the quarantine) and what is
            // not ours to judge go through at once: nothing here may wait on
            // a scan.
            if (request.pid == ownPid_ || !request.file.regular) {
                (void)request.Answer(true);
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_.passedThrough;
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // A cached verdict is about the content, wherever the file is
            // opened from: the path is looked up only without one.
            const auto hit = cache_.find(request.file);
            if (hit == cache_.end()) {
                lock.unlock();
                if (!Below(request.Path()) || Excluded(request)) {
                    // Not ours to judge here; no mark either, since the same
                    // file may also be linked below a watched folder.
                    (void)request.Answer(true);
                    std::lock_guard<std::mutex> relock(mutex_);
                    ++counts_.passedThrough;
                    continue;
                }
                lock.lock();
            }
            if (hit != cache_.end()) {
                const AccessVerdict verdict = hit->second;
                ++counts_.cached;
                if (verdict.infected) ++counts_.denied;
                lock.unlock();
                (void)request.Answer(!verdict.infected);
                if (verdict.infected && notice_) notice_(request.Path(), verdict, false);
                continue;
            }
            queue_.push_back(std::make_shared<Pending>(Pending{std::move(request), now + settings_.scanTimeout}));
            wake_.notify_one();
        }
        // Scans past their time let the open through; the scan goes on and
        // its verdict is cached.
        std::vector<std::shared_ptr<Pending>> late;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& list : {std::vector<std::shared_ptr<Pending>>(queue_.begin(), queue_.end()), inProgress_})
                for (const auto& pending : list)
                    if (pending->deadline <= now && !pending->request.Answered()) late.push_back(pending);
            counts_.timedOut += late.size();
        }
        for (const auto& pending : late) {
            (void)pending->request.Answer(true);
            if (notice_) notice_(pending->request.Path(), {}, true);
        }
        if (ec) {
            // The channel failed: every open would wait for ever; let them all
            // through and end.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
            return;
        }
    }
}

void AccessBlocker::Work() {
    for (;;) {
        std::shared_ptr<Pending> pending;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            pending = queue_.front();
            queue_.pop_front();
            inProgress_.push_back(pending);
        }
        Platform::AccessRequest& request = pending->request;
        AccessVerdict verdict;
        bool scanned = false;
        try {
            const AccessReader read = [&request](std::uint64_t offset, void* buffer, std::size_t size,
                                                 std::error_code& ec) {
                return request.Read(offset, buffer, size, ec);
            };
            verdict = scan_(request.Path(), request.file.size, read);
            scanned = true;
        } catch (const std::exception&) {
            // A scan that fails lets the open through, uncached.
        }
        const bool late = request.Answered();
        // A clean file is trusted by the kernel itself until it changes, so
        // that its next opens cost no round trip at all.
        if (scanned && !verdict.infected && !late) (void)request.TrustUntilModified();
        (void)request.Answer(!verdict.infected);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inProgress_.erase(std::remove(inProgress_.begin(), inProgress_.end(), pending), inProgress_.end());
            ++counts_.scanned;
            if (verdict.infected && !late) ++counts_.denied;
            if (scanned) {
                if (cache_.size() >= kMaxCached) cache_.clear();
                cache_[request.file] = verdict;
            }
        }
        if (verdict.infected && !late && notice_) notice_(request.Path(), verdict, false);
    }
}

}  // namespace Halvo::Protection
