// The fault seam's state (platform/testing.h, platform/file_calls.h): one
// slot per kind of file call.
#include "platform/file_calls.h"

#include <cstddef>

namespace Halvo::Platform {
namespace FileCalls::Detail {
namespace {

struct Slot {
    std::atomic<unsigned> count{0};
    std::atomic<unsigned> failAt{0};  // the count at which a call fails; 0: none
    std::atomic<int> error{0};
};

// Relies on kRemove being the last enumerator and on the values running from 0 without gaps, as
// they index g_slots.
constexpr std::size_t kCalls = static_cast<std::size_t>(FileCall::kRemove) + 1;
Slot g_slots[kCalls];

Slot& SlotOf(FileCall call) { return g_slots[static_cast<std::size_t>(call)]; }

}  // namespace

std::atomic<bool> g_armed{false};

// fetch_add returns the count before this call, so adding 1 gives each call its own number, even
// across threads, and just one can equal failAt.
std::optional<std::errc> Take(FileCall call) {
    Slot& slot = SlotOf(call);
    const unsigned n = slot.count.fetch_add(1) + 1;
    const unsigned at = slot.failAt.load();
    if (at == 0 || n != at) return std::nullopt;
    return static_cast<std::errc>(slot.error.load());
}

}  // namespace FileCalls::Detail

namespace TestHooks {

// With 5 calls counted, `nth` 2 sets failAt to 7: call 6 passes and call 7 fails. The error is
// stored before failAt, so a call that meets the new number finds its error. `nth` 0 still leaves
// g_armed set.
void FailFileCall(FileCall call, unsigned nth, std::errc error) {
    FileCalls::Detail::Slot& slot = FileCalls::Detail::SlotOf(call);
    slot.error.store(static_cast<int>(error));
    slot.failAt.store(nth == 0 ? 0 : slot.count.load() + nth);
    FileCalls::Detail::g_armed.store(true);
}

// The stored errors may stay, since Take reads them only when failAt is not 0.
void ClearFileCallFaults() {
    FileCalls::Detail::g_armed.store(false);
    for (FileCalls::Detail::Slot& slot : FileCalls::Detail::g_slots) {
        slot.failAt.store(0);
        slot.count.store(0);
    }
}

unsigned FileCallCount(FileCall call) { return FileCalls::Detail::SlotOf(call).count.load(); }

}  // namespace TestHooks
}  // namespace Halvo::Platform
