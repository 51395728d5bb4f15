// A reader/writer lock: many readers or one writer.
//
// std::shared_mutex is what it is on POSIX. On Windows it is an SRW lock:
// mingw's std::shared_mutex sits on winpthreads' rwlock, which can deadlock
// under contention. Meets SharedMutex, so std::unique_lock and
// std::shared_lock take it.
#ifndef HALVO_PLATFORM_RW_LOCK_H_
#define HALVO_PLATFORM_RW_LOCK_H_

#if !defined(_WIN32)
#include <shared_mutex>
#endif

namespace Halvo::Platform {

class RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
#if defined(_WIN32)
    void* srw_ = nullptr;  // an SRWLOCK: one pointer, unlocked when null
#else
    std::shared_mutex mutex_;
#endif
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_RW_LOCK_H_
