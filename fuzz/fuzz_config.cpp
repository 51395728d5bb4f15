// config.json loading followed by the quarantine settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "infra/config.h"
#include "platform/text.h"

namespace {

std::filesystem::path ScratchFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("halvo-fuzz-config-" + std::to_string(getpid()) + ".json");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Halvo::Infra::Config config;
    config.LoadDefaults();
    if (!config.Load(Halvo::Platform::Utf8ToUtf16(ScratchFile().string()))) config.LoadDefaults();
    const auto settings = config.GetQuarantineSettings();
    // A path read from valid JSON is valid text and survives a round trip.
    if (Halvo::Platform::Utf8ToUtf16(Halvo::Platform::Utf16ToUtf8(settings.quarantinePath)) !=
        settings.quarantinePath)
        std::abort();
    return 0;
}
