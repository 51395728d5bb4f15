// What tests may do to the protection area and nothing else does: make a
// real-time monitor's watcher thread fail to start as if the system had
// refused it. Process-wide; no product code calls this.
#ifndef HALVO_PROTECTION_TESTING_H_
#define HALVO_PROTECTION_TESTING_H_

namespace Halvo::Protection::TestHooks {

// Makes the `nth` next watcher-thread creation of any RealtimeMonitor (1:
// the next) fail as if the system had refused it; 0 turns it off.
void FailThreadStart(int nth);

}  // namespace Halvo::Protection::TestHooks

#endif  // HALVO_PROTECTION_TESTING_H_
