#include "reporting/report_manager.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/engine_files.h"
#include "platform/atomic_file.h"
#include "platform/engine_files.h"
#include "platform/engine_folder.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Reporting {
namespace {

// Timestamp and three length fields: the least a record can take.
constexpr std::uint64_t kMinRecordBytes = 32;

// Writes the lowest byte first whatever the machine's byte order: 258 becomes 02 01 and six zero
// bytes. Reader::U64 relies on this order.
void PutU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutString(std::string& out, const std::string& s) {
    PutU64(out, s.size());
    out.append(s);
}

// A cursor over borrowed bytes, which must outlive it. A failed read may already have moved past a
// length field, so the caller has to stop there, as Parse does.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // Cannot wrap below zero, because `pos_` advances only after a check that enough bytes are
    // left.
    std::uint64_t Remaining() const { return bytes_.size() - pos_; }
    bool U64(std::uint64_t& v) {
        if (Remaining() < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
        pos_ += 8;
        return true;
    }
    bool String(std::string& s) {
        std::uint64_t len;
        // Comparing the length with what is left, instead of adding it to `pos_`, keeps a huge
        // damaged length from overflowing the check.
        if (!U64(len) || len > Remaining()) return false;
        s.assign(bytes_.substr(pos_, len));
        pos_ += len;
        return true;
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

std::filesystem::path NativeOrThrow(const std::u16string& path, const char* operation) {
    auto native = Platform::ToNative(path);
    if (!native)
        throw std::filesystem::filesystem_error(
            operation, std::make_error_code(std::errc::no_such_file_or_directory));
    return *native;
}

}  // namespace

std::string ReportManager::Serialize(const std::deque<ReportEntry>& entries) {
    std::string out;
    PutU64(out, entries.size());
    for (const ReportEntry& e : entries) {
        // The cast keeps the bit pattern, so times before 1970 survive; Parse casts back.
        PutU64(out, static_cast<std::uint64_t>(e.timestamp));
        PutString(out, e.type);
        PutString(out, e.message);
        PutString(out, e.severity);
    }
    return out;
}

std::deque<ReportEntry> ReportManager::Parse(std::string_view bytes, bool* complete) {
    std::deque<ReportEntry> out;
    if (complete != nullptr) *complete = false;
    Reader in(bytes);
    std::uint64_t announced;
    if (!in.U64(announced)) return out;
    // Never loop over more records than the rest of the input can hold.
    const std::uint64_t count = std::min(announced, in.Remaining() / kMinRecordBytes);
    // With 70 bytes left, at most 70 / 32 = 2 records are tried, even if a million are announced.
    for (std::uint64_t i = 0; i < count; ++i) {
        ReportEntry e;
        std::uint64_t stamp;
        if (!in.U64(stamp) || !in.String(e.type) || !in.String(e.message) || !in.String(e.severity))
            return out;  // damaged from here on: keep what was read whole
        e.timestamp = static_cast<std::int64_t>(stamp);
        out.push_back(std::move(e));
    }
    // Compares with the announced number, not the capped `count`: 5 announced but only 2 read is
    // incomplete. An empty history, eight zero bytes, is complete; empty input is not.
    if (complete != nullptr) *complete = out.size() == announced && in.Remaining() == 0;
    return out;
}

ReportManager::ReportManager(WarningHandler onWarning)
    : onWarning_(std::move(onWarning)), reportsDir_(Common::ReportsFolder()) {
    const auto native = NativeOrThrow(reportsDir_, "create_directories");
    std::error_code ec;
    std::filesystem::create_directories(native, ec);
    if (ec) throw std::filesystem::filesystem_error("create_directories", native, ec);
    LoadHistory();
}

ReportManager::~ReportManager() {
    try {
        // Saving can throw, for instance when memory runs out, and an exception leaving a
        // destructor would end the program.
        SaveHistory();
    } catch (...) {
    }
}

bool ReportManager::AddReport(const ReportEntry& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
    stored_ = false;
    if (entries_.size() > static_cast<size_t>(maxEntries_)) entries_.pop_front();
    if (entries_.size() % 100 == 0) SaveLocked();
    return true;
}

bool ReportManager::SaveHistory() {
    std::lock_guard<std::mutex> guard(mutex_);
    return SaveLocked();
}

bool ReportManager::TrySaveHistory() {
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    return guard.owns_lock() && SaveLocked();
}

void ReportManager::Warn(const std::string& message) {
    if (!onWarning_) return;
    try {
        onWarning_(message);
    } catch (...) {
        // A warning that cannot be given changes nothing stored.
    }
}

bool ReportManager::SaveLocked() {
    const std::u16string path = reportsDir_ + u"\\history.dat";
    const std::string shown = Platform::Utf16UnitsToUtf8(path);
    const auto native = Platform::ToNative(path);
    if (!native) {
        Warn("Failed to save report history " + shown + ": the path has no place on this machine");
        return false;
    }
    const std::string bytes = Serialize(entries_);
    // The file already holds exactly these entries: writing it again (two
    // flushes to disk) would change nothing. One removed or cut meanwhile
    // is written again.
    if (stored_ && !unreadableFile_) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(*native, ec);
        if (!ec && status.type() == std::filesystem::file_type::regular &&
            std::filesystem::file_size(*native, ec) == bytes.size() && !ec)
            return true;
    }
    if (unreadableFile_ && !SetAsideUnreadable(*native)) {
        Warn("Failed to save report history " + shown +
             ": the file that could not be read cannot be moved aside, so it is left as it is");
        return false;
    }
    if (const auto ec = Platform::WriteFileAtomically(*native, bytes)) {
        Warn("Failed to save report history " + shown + ": " + ec.message());
        return false;
    }
    stored_ = true;
    return true;
}

bool ReportManager::SetAsideUnreadable(const std::filesystem::path& file) {
    std::error_code ec;
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path aside = file;
        aside += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
        // The link itself is checked, not its target, so a dangling link also counts as a taken
        // name.
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
        std::filesystem::rename(file, aside, ec);
        // Gone meanwhile: nothing is left to keep.
        if (!ec || ec == std::errc::no_such_file_or_directory) {
            // Cleared only once the old file is out of the way; after any other rename error it
            // stays set and the next save tries again.
            unreadableFile_ = false;
            return true;
        }
        return false;
    }
    return false;
}

bool ReportManager::LoadHistory() {
    {
        // Until a whole file is read, the disk is not known to hold the
        // entries kept here.
        std::lock_guard<std::mutex> guard(mutex_);
        stored_ = false;
    }
    const std::u16string path = reportsDir_ + u"\\history.dat";
    const auto native = Platform::ToNative(path);
    if (!native) return false;
    std::error_code ec;
    // A link counts as a file (one that cannot be read): it is set aside,
    // never followed nor silently replaced.
    const auto status = std::filesystem::symlink_status(*native, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) throw std::filesystem::filesystem_error("exists", *native, ec);

    const std::string shown = Platform::Utf16UnitsToUtf8(path);
    // A history another user could have written is not believed; it is
    // kept aside as an unreadable one is.
    if (const auto foreign = Platform::ForeignOwner(*native)) {
        std::lock_guard<std::mutex> guard(mutex_);
        unreadableFile_ = true;
        Warn("Report history " + shown + " is not used (" + *foreign + "); it is moved aside at the next save");
        return false;
    }
    std::string bytes;
    if (const auto readError = Platform::ReadStateFile(*native, kMaxFileBytes, bytes)) {
        // Gone meanwhile: nothing to keep.
        if (readError == std::errc::no_such_file_or_directory) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        unreadableFile_ = true;
        Warn("Report history " + shown + " cannot be read (" + Platform::StateFileErrorText(readError) +
             "); it is moved aside at the next save");
        return false;
    }

    bool complete = false;
    auto loaded = Parse(bytes, &complete);
    std::lock_guard<std::mutex> guard(mutex_);
    entries_ = std::move(loaded);
    // A file read only in part keeps what could not be read: a save must not
    // replace it.
    unreadableFile_ = !complete;
    stored_ = complete;
    if (!complete)
        Warn("Report history " + shown + " is damaged; " + std::to_string(entries_.size()) +
             " entries were read, and the file is moved aside at the next save");
    return true;
}

std::vector<ReportEntry> ReportManager::Entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace Halvo::Reporting
