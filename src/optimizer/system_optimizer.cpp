// The optimiser's lists and the optimisation run.
#include "optimizer/system_optimizer.h"

#include <chrono>

namespace Halvo::Optimizer {

// Delegates with skipServices true, so OptimizeServices returns 0 before it opens the service
// manager, and a run reports no changed services.
SystemOptimizer::SystemOptimizer() : SystemOptimizer(true) {}

SystemOptimizer::SystemOptimizer(ServicePhaseForTesting) : SystemOptimizer(false) {}

// excludedPaths_ is not listed and so stays empty, which makes IsExcludedPath false for every
// path. The protected entries serve two tests in MayDelete: as plain text, "C:\Program Files" also
// matches "C:\Program Files (x86)", but IsWithin compares whole path components, so the second
// folder needs its own entry.
SystemOptimizer::SystemOptimizer(bool skipServices)
    : skipServices_(skipServices),
      essentialServices_{u"wuauserv", u"BITS",     u"Dhcp",         u"Dnscache",          u"EventLog",
                         u"PlugPlay", u"RpcSs",    u"LanmanServer", u"LanmanWorkstation", u"Winmgmt",
                         u"W32Time",  u"Themes",   u"AudioSrv",     u"CryptSvc"},
      optionalServices_{u"Fax",           u"TabletInputService", u"WSearch",        u"DiagTrack",
                        u"dmwappushservice", u"RemoteRegistry", u"RetailDemo",     u"XblAuthManager",
                        u"XblGameSave",   u"XboxNetApiSvc"},
      protectedPaths_{u"C:\\Windows\\System32", u"C:\\Windows\\SysWOW64", u"C:\\Program Files",
                      u"C:\\Program Files (x86)"} {}

void SystemOptimizer::SetProgressCallback(ProgressCallback callback) {
    std::lock_guard<std::mutex> guard(callbackMutex_);
    progressCallback_ = std::move(callback);
}

OptimizationResult SystemOptimizer::RunOptimization() {
    const auto started = std::chrono::steady_clock::now();
    ProgressCallback callback;
    {
        std::lock_guard<std::mutex> guard(callbackMutex_);
        // Copied so that the lock is released before any call: the mutex is not recursive, and a
        // callback that calls SetProgressCallback would otherwise block on it.
        callback = progressCallback_;
    }
    const auto progress = [&callback](std::int32_t percent, std::u16string_view message) {
        if (callback) callback(percent, std::u16string(message));
    };

    OptimizationResult result;
    // No phase clears this; a cleaner's filesystem error leaves as an exception, and the caller
    // then gets no result at all.
    result.success = true;
    CleanupTotals cleaned;

    progress(0, u"Démarrage de l'optimisation système...");
    progress(10, u"Nettoyage des fichiers temporaires...");
    cleaned += CleanTemporaryFiles();
    progress(40, u"Nettoyage des données de navigation...");
    cleaned += CleanBrowserData();
    progress(60, u"Nettoyage du registre...");
    result.itemsCleaned += CleanRegistry();
    progress(80, u"Optimisation des services...");
    // Kept in a local because it feeds two figures: with three services disabled,
    // servicesOptimized is 3 and itemsCleaned grows by 3.
    const std::uint32_t services = OptimizeServices();
    result.itemsCleaned += services;
    result.servicesOptimized = services;
    progress(95, u"Optimisation de la mémoire...");
    OptimizeMemory();

    result.spaceSaved = cleaned.bytesFreed;
    result.spaceFreed = cleaned.bytesFreed;
    result.tempFilesDeleted = cleaned.filesDeleted;
    progress(100, u"Optimisation terminée !");
    // Taken after the last callback, so time spent in callbacks counts; the cast truncates, making
    // 1.9 ms into 1.
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    return result;
}

}  // namespace Halvo::Optimizer
