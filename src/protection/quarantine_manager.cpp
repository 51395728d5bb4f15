#include "protection/quarantine_manager.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace Halvo::Protection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The content file starts with this, so that it is recognised as ours.
constexpr std::string_view kContentMagic("HALVOQ1\n", 8);
// The original is read, hashed and enciphered in pieces of this size.
constexpr std::size_t kPieceBytes = 1024 * 1024;
// A piece grows by at most one block when enciphered.
constexpr std::size_t kMaxCipherBytes = kPieceBytes + 16;
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Leftovers of an interrupted operation are removed once this old; younger
// ones may belong to an operation of another process still under way.
constexpr auto kLeftoverAge = std::chrono::hours(1);
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::string Hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

template <std::size_t N>
bool FromHex(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != N * 2) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string PathText(const std::u16string& path) { return Platform::Utf16ToUtf8(path); }

// The reason a source file cannot be taken, as a phrase.
std::string OpenErrorText(std::error_code ec) {
    if (ec == std::errc::too_many_symbolic_link_levels) return "is a link, which is not followed";
    if (ec == std::errc::is_a_directory) return "is a folder, not a file";
    if (ec == std::errc::operation_not_supported) return "is not a regular file";
    return ec.message();
}

// Reads exactly `size` bytes; false at the end of the file or on an error.
bool ReadExact(Platform::SourceFile& file, char* out, std::size_t size, std::error_code& ec) {
    std::size_t got = 0;
    while (got < size) {
        const auto n = file.Read(out + got, size - got, ec);
        if (!n || *n == 0) return false;
        got += *n;
    }
    return true;
}

// Deciphers a content file piece by piece, handing each to `sink`; the
// SHA-256 and size of what was deciphered are returned. False with `error`
// when the file cannot be read or is damaged.
bool DecipherContent(const fs::path& path, const Platform::AesKey& key,
                     const std::function<bool(std::string_view)>& sink, std::string& digest,
                     std::uint64_t& size, std::string& error) {
    Platform::SourceFile file;
    if (const auto ec = file.Open(path)) {
        error = "its stored copy cannot be read: " + OpenErrorText(ec);
        return false;
    }
    std::error_code ec;
    std::string magic(kContentMagic.size(), '\0');
    if (!ReadExact(file, magic.data(), magic.size(), ec) || magic != kContentMagic) {
        error = ec ? "its stored copy cannot be read: " + ec.message() : "its stored copy is damaged";
        return false;
    }
    Platform::Sha256 hash;
    size = 0;
    std::string cipher;
    for (;;) {
        std::array<std::uint8_t, 4> length{};
        const auto got = file.Read(length.data(), length.size(), ec);
        if (!got) {
            error = "its stored copy cannot be read: " + ec.message();
            return false;
        }
        const std::size_t n = *got;
        if (n == 0) break;
        std::error_code more;
        if (n < length.size() &&
            !ReadExact(file, reinterpret_cast<char*>(length.data()) + n, length.size() - n, more)) {
            error = "its stored copy is damaged";
            return false;
        }
        const std::uint32_t cipherBytes = static_cast<std::uint32_t>(length[0]) |
                                          static_cast<std::uint32_t>(length[1]) << 8 |
                                          static_cast<std::uint32_t>(length[2]) << 16 |
                                          static_cast<std::uint32_t>(length[3]) << 24;
        Platform::AesIv iv{};
        if (cipherBytes == 0 || cipherBytes > kMaxCipherBytes ||
            !ReadExact(file, reinterpret_cast<char*>(iv.data()), iv.size(), ec)) {
            error = "its stored copy is damaged";
            return false;
        }
        cipher.resize(cipherBytes);
        if (!ReadExact(file, cipher.data(), cipher.size(), ec)) {
            error = "its stored copy is damaged";
            return false;
        }
        const auto plain = Platform::Aes256CbcDecrypt(key, iv, cipher, ec);
        if (!plain) {
            error = "its stored copy is damaged";
            return false;
        }
        hash.Update(*plain);
        size += plain->size();
        if (sink && !sink(*plain)) return false;
    }
    const Platform::Sha256Digest d = hash.Finish();
    digest = Hex(d.data(), d.size());
    return true;
}

json RecordOf(const QuarantineEntry& e, const std::string& key) {
    json record = {{"version", 1},
                   {"id", e.id},
                   {"originalPath", PathText(e.originalPath)},
                   {"threatName", Platform::SanitizeUtf8(e.threatName)},
                   {"quarantineTime", e.quarantineTime},
                   {"size", e.fileSize},
                   {"sha256", e.sha256},
                   {"mode", e.protection.mode},
                   {"attributes", e.protection.attributes},
                   {"owner", e.protection.owner},
                   {"key", key}};
    if (e.nativePath != e.originalPath) record["nativePath"] = PathText(e.nativePath);
    return record;
}

}  // namespace

QuarantineManager::~QuarantineManager() {
    {
        std::lock_guard<std::mutex> guard(expiryMutex_);
        stopExpiry_ = true;
    }
    expiryWake_.notify_all();
    if (expiry_.joinable()) expiry_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) {
        entries_.clear();
        initialized_ = false;
    }
}

bool QuarantineManager::IsValidId(std::string_view id) {
    return id.size() == 16 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool QuarantineManager::Initialize(const Infra::QuarantineSettings& settings) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) return true;
    quarantinePath_ = settings.quarantinePath;
    try {
        if (quarantinePath_.empty()) return false;
        const auto native = Platform::ToNative(quarantinePath_);
        if (!native) return false;
        if (Platform::MakePrivateFolder(*native)) return false;
        folder_ = *native;
        maxBytes_ = settings.maxQuarantineSize > 0
                        ? static_cast<std::int64_t>(settings.maxQuarantineSize) * 1024 * 1024
                        : 0;
        autoDeleteDays_ = settings.autoDeleteDays;
        RemoveLeftovers();
        entries_ = LoadEntries();
    } catch (const std::exception&) {
        return false;
    }
    initialized_ = true;
    return true;
}

std::vector<QuarantineEntry> QuarantineManager::GetEntries() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) {
        try {
            entries_ = LoadEntries();
        } catch (const std::exception&) {
            // The folder cannot be listed now; the list last read stands.
        }
    }
    return entries_;
}

std::u16string QuarantineManager::QuarantinePath() {
    std::lock_guard<std::mutex> guard(mutex_);
    return quarantinePath_;
}

std::optional<QuarantineEntry> QuarantineManager::LoadEntry(std::string_view id, std::string* key,
                                                           std::string& error) const {
    std::string text;
    if (const auto ec = Platform::ReadStateFile(folder_ / (std::string(id) + ".json"), kMaxRecordBytes, text)) {
        error = ec == std::errc::no_such_file_or_directory
                    ? "no quarantined item has the id " + std::string(id)
                    : "its record cannot be read: " + Platform::StateFileErrorText(ec);
        return std::nullopt;
    }
    const json record = json::parse(text, nullptr, false);
    try {
        if (!record.is_object() || record.at("id").get<std::string>() != id) throw std::invalid_argument("id");
        QuarantineEntry e;
        e.id = std::string(id);
        e.originalPath = Platform::Utf8ToUtf16(record.at("originalPath").get<std::string>());
        e.nativePath = record.contains("nativePath")
                           ? Platform::Utf8ToUtf16(record.at("nativePath").get<std::string>())
                           : e.originalPath;
        e.threatName = record.at("threatName").get<std::string>();
        e.quarantineTime = record.at("quarantineTime").get<std::int64_t>();
        e.fileSize = record.at("size").get<std::uint64_t>();
        e.sha256 = record.at("sha256").get<std::string>();
        e.protection.mode = record.at("mode").get<std::uint32_t>();
        e.protection.attributes = record.at("attributes").get<std::uint32_t>();
        e.protection.owner = record.at("owner").get<std::string>();
        if (key != nullptr) *key = record.at("key").get<std::string>();
        return e;
    } catch (const std::exception&) {
        error = "its record is damaged";
        return std::nullopt;
    }
}

namespace {

// The entries of the quarantine folder itself; what is below its subfolders
// is none of the quarantine's.
std::optional<Platform::FolderWalk> ListFolder(const fs::path& folder, bool readStatus, std::error_code& ec) {
    Platform::FolderWalk::Options options;
    options.subfolders = false;
    options.readStatus = readStatus;
    return Platform::FolderWalk::Open(folder, std::move(options), ec);
}

// An error entry that leaves the listing unknown from there on.
void ThrowIfBrokenOff(const Platform::WalkEntry& entry, const fs::path& folder) {
    if (entry.kind == Platform::WalkEntryKind::kError && entry.failure == Platform::WalkFailure::kListingBrokeOff)
        throw fs::filesystem_error("cannot list the quarantine folder", folder, entry.error);
}

}  // namespace

std::vector<QuarantineEntry> QuarantineManager::LoadEntries() const {
    std::vector<QuarantineEntry> out;
    std::error_code ec;
    auto walk = ListFolder(folder_, false, ec);
    if (!walk) throw fs::filesystem_error("cannot list the quarantine folder", folder_, ec);
    while (const auto item = walk->Next()) {
        ThrowIfBrokenOff(*item, folder_);
        const fs::path& name = item->relativePath;
        if (name.extension() != ".json") continue;
        const std::string id = name.stem().string();
        if (!IsValidId(id)) continue;
        std::string error;
        if (auto e = LoadEntry(id, nullptr, error)) out.push_back(std::move(*e));
    }
    std::sort(out.begin(), out.end(), [](const QuarantineEntry& a, const QuarantineEntry& b) {
        return a.quarantineTime != b.quarantineTime ? a.quarantineTime < b.quarantineTime : a.id < b.id;
    });
    return out;
}

void QuarantineManager::RemoveLeftovers() const {
    const auto cutoff = fs::file_time_type::clock::now() - kLeftoverAge;
    std::error_code ec;
    auto walk = ListFolder(folder_, true, ec);
    if (!walk) return;  // tried again at the next start
    while (const auto item = walk->Next()) {
        // Only plain files are ever left over; a link is not looked through.
        if (item->kind != Platform::WalkEntryKind::kRegularFile) continue;
        const fs::path& name = item->relativePath;
        const std::string text = name.string();
        const bool temporary = text.size() > 1 && text[0] == '.' && text.find(".tmp-") != std::string::npos;
        bool orphan = false;
        if (name.extension() == ".data") {
            std::error_code missing;
            orphan = !fs::exists(folder_ / fs::path(name).replace_extension(".json"), missing) && !missing;
        }
        if ((temporary || orphan) && item->lastWrite < cutoff) (void)walk->RemoveCurrent();  // tried again at the next start
    }
}

void QuarantineManager::RemoveItemFiles(const std::string& id) const {
    // The record goes first: without it the item is gone, and the content
    // left behind by a crash is a leftover.
    std::error_code ec;
    fs::remove(folder_ / (id + ".json"), ec);
    fs::remove(folder_ / (id + ".data"), ec);
    (void)Platform::SyncFolder(folder_);  // the files are gone either way; only their durability is at stake
}

QuarantineOutcome QuarantineManager::Quarantine(const std::u16string& path, const fs::path& native,
                                                bool force, ContentCheck* check) {
    QuarantineOutcome out;
    std::lock_guard<std::mutex> store(storeMutex_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!initialized_) {
            out.error = "the quarantine is not ready";
            return out;
        }
    }
    const std::string shown = PathText(path);
    Platform::SourceFile source;
    std::error_code absoluteError;
    // The record names the place for good, whatever the working folder.
    const fs::path place = fs::absolute(native, absoluteError);
    if (const auto ec = absoluteError ? absoluteError : source.Open(place)) {
        out.error = shown + ": " + OpenErrorText(ec);
        return out;
    }
    {
        // Taking the store's own files would leave their item without them.
        std::error_code same;
        if (fs::equivalent(place.parent_path(), folder_, same)) {
            out.error = shown + ": is in the quarantine folder";
            return out;
        }
    }
    const std::uint64_t size = source.Size();
    if (maxBytes_ > 0) {
        std::uint64_t used = 0;
        for (const QuarantineEntry& e : GetEntries()) used += e.fileSize;
        if (used + size > static_cast<std::uint64_t>(maxBytes_)) {
            out.error = shown + ": the quarantine is full: it holds " + std::to_string(used) +
                        " bytes, and this file's " + std::to_string(size) +
                        " bytes would take it above its limit of " + std::to_string(maxBytes_ / (1024 * 1024)) +
                        " MiB (maxQuarantineSize)";
            return out;
        }
    }

    std::array<std::uint8_t, 8> idBytes{};
    Platform::AesKey key{};
    if (Platform::RandomBytes(idBytes) || Platform::RandomBytes(key)) {
        out.error = shown + ": no random numbers for the item's id and key";
        return out;
    }
    QuarantineEntry& e = out.entry;
    e.id = Hex(idBytes.data(), idBytes.size());
    e.originalPath = path;
    e.nativePath = Platform::NativeToWide(place);
    e.quarantineTime = NowSeconds();
    e.fileSize = size;
    e.protection = source.Protection();
    const fs::path contentPath = folder_ / (e.id + ".data");
    const fs::path recordPath = folder_ / (e.id + ".json");

    try {
        Platform::NewFile content;
        if (const auto ec = content.Create(contentPath)) {
            out.error = shown + ": the quarantine cannot store it: " + ec.message();
            return out;
        }
        std::error_code ec = content.Write(kContentMagic);
        Platform::Sha256 hash;
        std::string piece(kPieceBytes, '\0');
        std::uint64_t read = 0;
        while (!ec) {
            std::error_code readError;
            std::size_t n = 0;
            // Whole pieces, so that each enciphered piece but the last is
            // full, and no further than the size found at the start: a file
            // that keeps growing would never end.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - read));
            while (n < want) {
                const auto got = source.Read(piece.data() + n, want - n, readError);
                if (!got || *got == 0) break;
                n += *got;
            }
            if (readError) {
                out.error = shown + ": cannot be read: " + readError.message();
                return out;
            }
            if (n == 0) break;
            const std::string_view bytes(piece.data(), n);
            read += n;
            hash.Update(bytes);
            if (check != nullptr && check->feed) check->feed(bytes);
            Platform::AesIv iv{};
            if (Platform::RandomBytes(iv)) {
                out.error = shown + ": no random numbers for the item's key";
                return out;
            }
            const std::string cipher = Platform::Aes256CbcEncrypt(key, iv, bytes);
            const auto length = static_cast<std::uint32_t>(cipher.size());
            const char header[4] = {static_cast<char>(length & 0xFF), static_cast<char>(length >> 8 & 0xFF),
                                    static_cast<char>(length >> 16 & 0xFF), static_cast<char>(length >> 24)};
            ec = content.Write(std::string_view(header, 4));
            if (!ec) ec = content.Write(std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
            if (!ec) ec = content.Write(cipher);
        }
        if (ec) {
            out.error = shown + ": the quarantine cannot store it: " + ec.message();
            return out;
        }
        bool unchanged = false;
        if (read != size || source.CheckUnchanged(unchanged) || !unchanged) {
            out.error = shown + ": it changed while it was being quarantined; nothing was moved";
            return out;
        }
        const Platform::Sha256Digest digest = hash.Finish();
        e.sha256 = Hex(digest.data(), digest.size());

        if (check != nullptr && check->finish) {
            std::optional<std::string> threat;
            try {
                threat = check->finish();
            } catch (const std::exception& failure) {
                out.error = shown + ": its content cannot be checked: " + failure.what();
                return out;
            }
            if (!threat && !force) {
                out.error = shown + ": no threat is detected in it, so it was not quarantined";
                return out;
            }
            e.threatName = threat.value_or("");
        }

        if (const auto commit = content.Commit(false)) {
            out.error = shown + ": the quarantine cannot store it: " + commit.message();
            return out;
        }
    } catch (const std::exception& failure) {
        out.error = shown + ": the quarantine cannot store it: " + failure.what();
        return out;
    }

    // The copy on disk, read back, must be the file.
    std::string storedDigest, error;
    std::uint64_t storedSize = 0;
    bool verified = false;
    try {
        verified = DecipherContent(contentPath, key, nullptr, storedDigest, storedSize, error) &&
                   storedDigest == e.sha256 && storedSize == e.fileSize;
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified) {
        RemoveItemFiles(e.id);
        out.error = shown + ": its stored copy could not be verified; nothing was moved";
        return out;
    }
    if (const auto ec = Platform::CreateFileAtomically(recordPath, RecordOf(e, Hex(key.data(), key.size())).dump())) {
        RemoveItemFiles(e.id);
        out.error = shown + ": the quarantine cannot store it: " + ec.message();
        return out;
    }

    using Removal = Platform::SourceFile::Removal;
    Removal removal = Removal::kChanged;
    const std::error_code removeError = source.Remove(removal);
    // A file that left its place meanwhile (deleted, or renamed away) is
    // kept: the stored copy may be the only one left.
    if (removeError || removal == Removal::kChanged) {
        RemoveItemFiles(e.id);
        out.error = removeError ? shown + ": cannot be removed from its place: " + removeError.message()
                                : shown + ": it changed while it was being quarantined; nothing was moved";
        return out;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.push_back(e);
    }
    out.success = true;
    return out;
}

QuarantineOutcome QuarantineManager::Restore(std::string_view id, const std::u16string& destination,
                                             const fs::path& destinationNative, bool overwrite) {
    QuarantineOutcome out;
    std::lock_guard<std::mutex> store(storeMutex_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!initialized_) {
            out.error = "the quarantine is not ready";
            return out;
        }
    }
    if (!IsValidId(id)) {
        out.error = "no quarantined item has the id " + Platform::SanitizeUtf8(id);
        return out;
    }
    std::string keyText, error;
    auto loaded = LoadEntry(id, &keyText, error);
    if (!loaded) {
        out.error = error.rfind("no quarantined", 0) == 0 ? error : std::string(id) + ": " + error;
        return out;
    }
    out.entry = *loaded;
    const QuarantineEntry& e = out.entry;
    Platform::AesKey key{};
    if (!FromHex(keyText, key)) {
        out.error = std::string(id) + ": its record is damaged";
        return out;
    }

    // A relative original name meant the working folder of its time.
    std::u16string shownPath = !destination.empty()                     ? destination
                               : Platform::IsNativePath(e.originalPath) ? e.nativePath
                                                                        : e.originalPath;
    std::optional<fs::path> target;
    if (destination.empty()) {
        target = Platform::ToNative(e.nativePath);
    } else {
        target = destinationNative;
    }
    if (!target || target->empty()) {
        out.error = PathText(shownPath) + ": not a path on this machine";
        return out;
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(*target, ec))) {
        const auto originalNative = Platform::ToNative(e.nativePath);
        const fs::path name = originalNative ? originalNative->filename() : fs::path();
        if (name.empty()) {
            out.error = PathText(shownPath) + ": is a folder";
            return out;
        }
        *target /= name;
        shownPath = Platform::JoinPath(shownPath, Platform::NativeToWide(name));
    }
    const std::string shown = PathText(shownPath);
    const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) {
        out.error = shown + ": its folder does not exist";
        return out;
    }
    if (!overwrite && fs::symlink_status(*target, ec).type() != fs::file_type::not_found) {
        out.error = shown + ": a file of that name exists; it is replaced only when asked to (overwrite)";
        return out;
    }

    try {
        Platform::NewFile file;
        if (const auto created = file.Create(*target)) {
            out.error = shown + ": cannot be written: " + created.message();
            return out;
        }
        std::error_code writeError;
        std::string digest;
        std::uint64_t size = 0;
        const bool read = DecipherContent(
            folder_ / (std::string(id) + ".data"), key,
            [&](std::string_view piece) {
                writeError = file.Write(piece);
                return !writeError;
            },
            digest, size, error);
        if (writeError) {
            out.error = shown + ": cannot be written: " + writeError.message();
            return out;
        }
        if (!read) {
            out.error = std::string(id) + ": " + error;
            return out;
        }
        if (digest != e.sha256 || size != e.fileSize) {
            out.error = std::string(id) + ": its stored copy does not match its record (SHA-256 or size differ)";
            return out;
        }
        if (const auto applied = file.Apply(e.protection)) {
            out.error = shown + ": its mode cannot be set: " + applied.message();
            return out;
        }
        if (const auto committed = file.Commit(overwrite)) {
            out.error = committed == std::errc::file_exists
                            ? shown + ": a file of that name exists; it is replaced only when asked to (overwrite)"
                            : shown + ": cannot be written: " + committed.message();
            return out;
        }
    } catch (const std::exception& failure) {
        out.error = shown + ": cannot be written: " + failure.what();
        return out;
    }
    RemoveItemFiles(e.id);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(entries_, [&](const QuarantineEntry& x) { return x.id == e.id; });
    }
    out.restoredPath = shownPath;
    out.success = true;
    return out;
}

QuarantineOutcome QuarantineManager::Delete(std::string_view id) {
    QuarantineOutcome out;
    std::lock_guard<std::mutex> store(storeMutex_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!initialized_) {
            out.error = "the quarantine is not ready";
            return out;
        }
    }
    if (!IsValidId(id)) {
        out.error = "no quarantined item has the id " + Platform::SanitizeUtf8(id);
        return out;
    }
    std::error_code ec;
    const fs::path record = folder_ / (std::string(id) + ".json");
    if (fs::symlink_status(record, ec).type() == fs::file_type::not_found) {
        out.error = "no quarantined item has the id " + std::string(id);
        return out;
    }
    std::string error;
    if (auto e = LoadEntry(id, nullptr, error)) out.entry = std::move(*e);
    out.entry.id = std::string(id);
    if (!fs::remove(record, ec) || ec) {
        out.error = std::string(id) + ": its record cannot be removed: " + ec.message();
        return out;
    }
    RemoveItemFiles(out.entry.id);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(entries_, [&](const QuarantineEntry& x) { return x.id == out.entry.id; });
    }
    out.success = true;
    return out;
}

std::vector<QuarantineEntry> QuarantineManager::DeleteExpired() {
    std::vector<QuarantineEntry> removed;
    if (autoDeleteDays_ <= 0) return removed;
    const std::int64_t cutoff = NowSeconds() - static_cast<std::int64_t>(autoDeleteDays_) * kSecondsPerDay;
    for (const QuarantineEntry& e : GetEntries()) {
        if (e.quarantineTime >= cutoff) continue;
        if (Delete(e.id).success) removed.push_back(e);
    }
    return removed;
}

void QuarantineManager::StartExpiry(std::chrono::milliseconds interval,
                                    std::function<void(const QuarantineEntry&)> onDeleted) {
    std::lock_guard<std::mutex> guard(expiryMutex_);
    if (expiry_.joinable() || stopExpiry_) return;
    expiry_ = std::thread([this, interval, onDeleted = std::move(onDeleted)] { ExpiryLoop(interval, onDeleted); });
}

void QuarantineManager::ExpiryLoop(std::chrono::milliseconds interval,
                                   std::function<void(const QuarantineEntry&)> onDeleted) {
    std::unique_lock<std::mutex> lock(expiryMutex_);
    for (;;) {
        if (expiryWake_.wait_for(lock, interval, [this] { return stopExpiry_; })) return;
        lock.unlock();
        try {
            for (const QuarantineEntry& e : DeleteExpired())
                if (onDeleted) onDeleted(e);
        } catch (const std::exception&) {
            // Tried again at the next round.
        }
        lock.lock();
    }
}

}  // namespace Halvo::Protection
