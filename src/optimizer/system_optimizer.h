// The system optimiser: temporary-file and cache cleaners, the registry,
// service and memory phases, and the optimisation run that chains them.
#ifndef HALVO_OPTIMIZER_SYSTEM_OPTIMIZER_H_
#define HALVO_OPTIMIZER_SYSTEM_OPTIMIZER_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "optimizer/optimization_result.h"

namespace Halvo::Optimizer {

// Called by the run before each phase and once at the end, on the run's
// thread, with a percentage and a message.
using ProgressCallback = std::function<void(std::int32_t percent, const std::u16string& message)>;

// What a cleaner removed: the files (links included) and the bytes they held.
struct CleanupTotals {
    std::uint64_t bytesFreed = 0;
    std::uint64_t filesDeleted = 0;

    CleanupTotals& operator+=(const CleanupTotals& other) {
        bytesFreed += other.bytesFreed;
        filesDeleted += other.filesDeleted;
        return *this;
    }
};

// Locations are Windows paths of the emulated machine. Nothing outside the
// folder being cleaned is removed: links found in it are removed as links,
// links to folders are never entered, and a location that is itself a link
// is not cleaned. No file under a protected prefix is ever removed.
//
// The lists are fixed at construction and only read afterwards. The cleaners
// and phases run on the caller's thread and take no lock; two runs must not
// overlap. Only the progress-callback slot is shared with other threads; it
// is guarded by `callbackMutex_`.
class SystemOptimizer {
public:
    SystemOptimizer();
    // An optimiser whose service phase runs (skipServices false). Production
    // code never builds one; tests do, to exercise the service phase.
    struct ServicePhaseForTesting {};
    explicit SystemOptimizer(ServicePhaseForTesting);

    SystemOptimizer(const SystemOptimizer&) = delete;
    SystemOptimizer& operator=(const SystemOptimizer&) = delete;

    // Installs (or, with an empty callable, removes) the progress callback.
    // Any thread; a run in progress keeps the callback it started with.
    void SetProgressCallback(ProgressCallback callback);

    // Runs every phase in order: temporary files, browser caches, registry,
    // services, memory. Fills every figure of the result and sets success.
    // A filesystem error of a cleaner (a location whose status cannot be
    // read) leaves it at once, as do exceptions thrown by the callback.
    OptimizationResult RunOptimization();

    // Cleaners. Each returns what it removed; a missing location removes
    // nothing. They throw std::filesystem::filesystem_error when a location's
    // status cannot be queried for another reason than not-found.

    // The nine temporary, prefetch, log, dump, thumbnail and downloaded
    // program locations, in order.
    CleanupTotals CleanTemporaryFiles();
    // The caches of "Chrome", "Firefox" and "Edge", in order.
    CleanupTotals CleanBrowserData();
    // One browser's cache; a name other than the three (compared exactly)
    // removes nothing.
    CleanupTotals CleanBrowserCache(std::u16string_view browser);
    // The regular files (and links to regular files) of `folder`, or of its
    // whole subtree, whose names match the Windows wildcard `pattern`. A
    // failure to list a folder or read an entry ends the walk; what was
    // removed until then stays counted.
    CleanupTotals CleanDirectory(std::u16string_view folder, std::u16string_view pattern,
                                 bool subfolders);
    // Removes one file (a link itself, never its target; never a folder)
    // unless the guard refuses it. False when refused, missing or not
    // removable; never throws for the file itself.
    bool SafeDeleteFile(std::u16string_view path);
    // True when `path` begins with an entry of the excluded paths (an empty
    // entry matches every path).
    bool IsExcludedPath(std::u16string_view path) const;

    // Registry, service and memory phases.

    // Removes nothing; always 0.
    std::uint32_t CleanRegistry();
    // The number of optional services disabled; 0 without touching the
    // service manager while the phase is switched off.
    std::uint32_t OptimizeServices();
    // Sets the service's start type to disabled; false when the manager or
    // the service cannot be opened (no administrator rights, no such
    // service) or the change fails.
    bool ChangeServiceStartType(std::u16string_view serviceName);
    // Hands the process's unused memory back to the system.
    void OptimizeMemory();

    bool SkipServices() const { return skipServices_; }
    const std::vector<std::u16string>& EssentialServices() const { return essentialServices_; }
    const std::vector<std::u16string>& OptionalServices() const { return optionalServices_; }
    const std::vector<std::u16string>& ProtectedPaths() const { return protectedPaths_; }

private:
    explicit SystemOptimizer(bool skipServices);

    CleanupTotals CleanUserTemp();
    CleanupTotals CleanSystemLogs();
    CleanupTotals CleanCrashDumps();
    CleanupTotals CleanThumbnailCache();

    // The one guard every deletion passes: false for a path under a
    // protected prefix or an excluded path, by its Windows text or by where
    // it really lies (`realPath`, links resolved) on this machine.
    bool MayDelete(std::u16string_view path, const std::filesystem::path& realPath,
                   const std::vector<std::filesystem::path>& protectedFolders) const;
    // Where the protected prefixes really lie on this machine.
    std::vector<std::filesystem::path> RealProtectedFolders() const;

    const bool skipServices_;
    const std::vector<std::u16string> excludedPaths_;
    ProgressCallback progressCallback_;
    const std::vector<std::u16string> essentialServices_;
    const std::vector<std::u16string> optionalServices_;
    const std::vector<std::u16string> protectedPaths_;
    std::mutex callbackMutex_;
};

}  // namespace Halvo::Optimizer

#endif  // HALVO_OPTIMIZER_SYSTEM_OPTIMIZER_H_
