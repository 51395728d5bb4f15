// history.dat loader: any bytes parse without crash or oversized allocation,
// and what was read serialises back to a prefix-equivalent file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reporting/report_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Halvo::Reporting::ReportManager;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto entries = ReportManager::Parse(bytes);
    const std::string again = ReportManager::Serialize(entries);
    // Re-reading our own output must give the same records, and read whole.
    bool complete = false;
    const auto reread = ReportManager::Parse(again, &complete);
    if (!complete || reread.size() != entries.size()) std::abort();
    if (ReportManager::Serialize(reread) != again) std::abort();
    return 0;
}
