/*
 * Writes signature databases to disk and makes random signature lists to fill them. An atomic
 * write goes to a neighbouring ".new" file that is then renamed over the target, so a reader finds
 * either the old or the new content; an in-place write can be seen half done.
 */
#include "support/database_files.h"

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace Halvo::Testing {

void WriteDatabase(const std::filesystem::path& path, const std::string& version,
                   const Signatures& signatures, bool atomically) {
    const std::string bytes = MakeDatabase(signatures, version);
    std::filesystem::create_directories(path.parent_path());
    // Kept in the same folder, so that the rename stays within one file system.
    const std::filesystem::path target =
        atomically ? std::filesystem::path(path.string() + ".new") : path;
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing here reports a failed write before the rename can put a partial file in place.
        if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
    }
    if (!atomically) return;
#if defined(_WIN32)
    // Windows refuses to rename over a file while anyone has it open (the
    // engine reading it, sharing deletion, included): an updater there tries
    // again until the reader is done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    // The comma runs the rename first and then tests its result. Success clears the error and ends
    // the loop, as does an error other than permission denied.
    while ((std::filesystem::rename(target, path, ec), ec == std::errc::permission_denied) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ec) throw std::filesystem::filesystem_error("cannot replace", target, path, ec);
#else
    std::filesystem::rename(target, path);
#endif
}

Signatures RandomSignatures(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    Signatures out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The remainder is 0 to 28, so lengths run from 12 to 40.
        std::string pattern(12 + rng() % 29, '\0');
        for (char& c : pattern) c = static_cast<char>(rng() & 0xFF);
        out.emplace_back("Random." + std::to_string(i), std::move(pattern));
    }
    return out;
}

}  // namespace Halvo::Testing
