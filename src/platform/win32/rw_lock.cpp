/*
 * Forwards exclusive and shared locking to a Windows slim reader/writer lock held in a
 * pointer-sized member, where each release must match the mode that was acquired.
 */
#include "platform/rw_lock.h"

#include <windows.h>

namespace Halvo::Platform {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

// The size check above is what lets the pointer member stand in for an SRWLOCK.
PSRWLOCK Srw(void** state) { return reinterpret_cast<PSRWLOCK>(state); }

}  // namespace

// Not recursive: a thread already holding the lock must not call this.
void RwLock::lock() { AcquireSRWLockExclusive(Srw(&srw_)); }
bool RwLock::try_lock() { return TryAcquireSRWLockExclusive(Srw(&srw_)) != 0; }
void RwLock::unlock() { ReleaseSRWLockExclusive(Srw(&srw_)); }
void RwLock::lock_shared() { AcquireSRWLockShared(Srw(&srw_)); }
bool RwLock::try_lock_shared() { return TryAcquireSRWLockShared(Srw(&srw_)) != 0; }
void RwLock::unlock_shared() { ReleaseSRWLockShared(Srw(&srw_)); }

}  // namespace Halvo::Platform
