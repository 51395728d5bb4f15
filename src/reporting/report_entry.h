// One record of the report history.
#ifndef HALVO_REPORTING_REPORT_ENTRY_H_
#define HALVO_REPORTING_REPORT_ENTRY_H_

#include <cstdint>
#include <map>
#include <string>

namespace Halvo::Reporting {

struct ReportEntry {
    std::int64_t timestamp = 0;  // seconds since 1970-01-01 UTC; set by the producer
    std::string type;
    std::string message;
    std::string severity;
    std::map<std::string, std::string> details;  // in memory only, not stored
};

}  // namespace Halvo::Reporting

#endif  // HALVO_REPORTING_REPORT_ENTRY_H_
