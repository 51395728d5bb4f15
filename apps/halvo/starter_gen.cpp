// Build-time tool: turns the starter signature source into a virus.db file
// and into a C++ source that embeds the same bytes in the halvo host.
//   halvo_starter_gen SOURCE VERSION OUT_DB OUT_CPP
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/signature_file.h"
#include "common/signature_source.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: halvo_starter_gen SOURCE VERSION OUT_DB OUT_CPP\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<Halvo::Common::SignatureRecord> records;
    std::string error;
    if (!Halvo::Common::ParseSignatureSource(text.str(), records, error)) {
        std::cerr << argv[1] << ": " << error << "\n";
        return 2;
    }
    const auto version = Halvo::Common::ParseVersionText(argv[2]);
    if (!version) {
        std::cerr << argv[2] << ": not a version X.Y.Z\n";
        return 2;
    }
    const std::string db = Halvo::Common::EncipherDatabase(
        Halvo::Common::SerializeDatabasePlaintext(*version, records));

    std::ofstream dbOut(argv[3], std::ios::binary | std::ios::trunc);
    dbOut.write(db.data(), static_cast<std::streamsize>(db.size()));
    std::ofstream cpp(argv[4], std::ios::trunc);
    cpp << "// Generated from " << argv[1] << "; do not edit.\n"
        << "#include <cstddef>\n\nnamespace HalvoCli {\n"
        << "extern const unsigned char kStarterDatabase[] = {";
    for (size_t i = 0; i < db.size(); ++i)
        cpp << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(static_cast<unsigned char>(db[i])) << ",";
    cpp << "\n};\nextern const std::size_t kStarterDatabaseSize = " << db.size() << ";\n"
        << "}  // namespace HalvoCli\n";
    if (!dbOut || !cpp) {
        std::cerr << "cannot write the outputs\n";
        return 2;
    }
    return 0;
}
