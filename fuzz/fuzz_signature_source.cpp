// Signature text sources: any bytes are taken or refused with a line number,
// never a crash; what is taken builds a database that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/signature_file.h"
#include "common/signature_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Halvo::Common;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<SignatureRecord> records;
    std::string error;
    if (!ParseSignatureSource(text, records, error)) {
        if (error.rfind("line ", 0) != 0) std::abort();
        return 0;
    }
    SignatureFile file;
    const std::string db = EncipherDatabase(SerializeDatabasePlaintext(10203, records));
    const auto plain = DecipherDatabase(db);
    if (!plain || !ParseDatabasePlaintext(*plain, file) || file.records.size() != records.size()) std::abort();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (file.records[i].name != records[i].name || file.records[i].pattern != records[i].pattern ||
            records[i].pattern.empty())
            std::abort();
    return 0;
}
