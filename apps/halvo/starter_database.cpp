// Installs the starter signature database when the machine has none.
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include "cli.h"
#include "common/engine_files.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace HalvoCli {

extern const unsigned char kStarterDatabase[];
extern const std::size_t kStarterDatabaseSize;

void InstallStarterDatabaseIfMissing() {
    namespace fs = std::filesystem;
    const auto path = Halvo::Platform::ToNative(Halvo::Common::DatabaseFile());
    if (!path) return;
    std::error_code ec;
    // Present, or not to be told: leave it to the engine.
    if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found) return;
    fs::create_directories(path->parent_path(), ec);
    const std::string_view bytes(reinterpret_cast<const char*>(kStarterDatabase),
                                 kStarterDatabaseSize);
    if (!ec) ec = Halvo::Platform::CreateFileAtomically(*path, bytes);
    if (ec == std::errc::file_exists) return;  // another process was first
    if (ec) {
        std::cerr << "halvo: no signature database at " << path->string()
                  << ", and the starter database cannot be installed there: " << ec.message()
                  << "\n";
        return;
    }
    Report::Note("no signature database found; installed the starter database (EICAR test "
                 "signature only) at " + path->string());
}

}  // namespace HalvoCli
