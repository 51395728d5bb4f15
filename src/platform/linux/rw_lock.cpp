/*
 * Forwards exclusive and shared locking to mutex_, under the method names that std::unique_lock
 * and std::shared_lock expect.
 */
#include "platform/rw_lock.h"

namespace Halvo::Platform {

void RwLock::lock() { mutex_.lock(); }
bool RwLock::try_lock() { return mutex_.try_lock(); }
void RwLock::unlock() { mutex_.unlock(); }
void RwLock::lock_shared() { mutex_.lock_shared(); }
bool RwLock::try_lock_shared() { return mutex_.try_lock_shared(); }
void RwLock::unlock_shared() { mutex_.unlock_shared(); }

}  // namespace Halvo::Platform
