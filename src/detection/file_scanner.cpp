#include "detection/file_scanner.h"

#include <chrono>
#include <new>
#include <system_error>

#include "detection/content/formats.h"
#include "platform/file_attributes.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Detection {
namespace {

// The bytes of a long program's first piece that the formats' bids are shown.
constexpr std::size_t kProgramHeadBytes = 16 * 1024;

// Both the alignment and the rounding unit of ReadBuffer. Allocation and release must use the same
// value.
constexpr std::size_t kPageBytes = 4096;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The steady clock is not moved by changes to the system time. The division drops the rest:
// 1,999,999 nanoseconds give 1 millisecond.
std::int64_t ElapsedMillis(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start)
               .count() /
           1000000;
}

enum class Read { Whole, Failed, Excluded };

// Why a file could not be checked, for the reasons that leave something
// unchecked; empty for a file that vanished or is no regular file any more
// (nothing is there to check).
std::string UncheckedReason(const std::error_code& ec, const char* what) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::operation_not_supported ||
        ec == std::errc::is_a_directory)
        return {};
    return std::string(what) + ec.message();
}

// Reads the first min(size, cap) bytes of `path` (setting `*size` to its
// length once known) in pieces of at most
// `buffer`'s size, handing each to `sink`. Failed when the file cannot be
// opened or sized, is empty, or delivers fewer bytes than its size promised;
// `why` then receives the reason when the file held something unchecked.
// Excluded, unread, when `excludeSystem` and the open file's system
// attribute is set (attributes that cannot be read exclude nothing).
template <typename Sink>
Read ReadPieces(const std::filesystem::path& path, char* buffer, std::size_t bufferSize,
                Sink&& sink, bool excludeSystem, std::uint64_t cap, std::uint64_t* sizeOut,
                std::string* why = nullptr) {
    // Stores the reason, if the caller wants one, and returns Failed, so each failing step can
    // leave in one statement.
    const auto fail = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return Read::Failed;
    };
    Platform::InputFile file;
    if (const std::error_code ec = file.Open(path)) return fail(UncheckedReason(ec, "cannot be read: "));
    if (excludeSystem) {
        std::uint32_t attributes = 0;
        if (!file.Attributes(attributes) && (attributes & Platform::kFileAttributeSystem) != 0)
            return Read::Excluded;
    }
    std::uint64_t size = 0;
    if (const std::error_code ec = file.Size(size)) return fail(UncheckedReason(ec, "cannot be read: "));
    if (sizeOut != nullptr) *sizeOut = size;
    // With a size of 10 MiB and a cap of 4 MiB, 4 MiB are read while the caller still gets 10 MiB
    // as the size. That difference is how ScanFile knows the check was partial.
    const std::uint64_t amount = std::min(size, cap);
    // An empty file fails with an empty reason, so no error is listed for it.
    if (amount == 0) return fail({});
    std::uint64_t done = 0;
    while (done < amount) {
        // The last piece is cut to what remains: 10 bytes with a buffer of 4 are asked for as 4, 4
        // and 2.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(amount - done, bufferSize));
        std::error_code ec;
        const auto n = file.Read(buffer, want, ec);
        if (!n) return fail(UncheckedReason(ec, "cannot be read: "));
        if (*n == 0) return fail("cannot be read whole: it shrank while being read");
        sink(std::string_view(buffer, *n));
        // Counts the bytes delivered, not those asked for, so a short read just leads to another
        // round.
        done += *n;
    }
    return Read::Whole;
}

// Takes what the content layer found into the verdict: a threat inside
// names the member it lies in (also when the container's own bytes matched:
// the member says more), and the members examined in part are listed.
void Record(Content::Outcome inside, bool& found, std::string& name, ScanResult& result) {
    if (inside.infected) {
        found = true;
        name = std::move(inside.virusName);
        result.member = std::move(inside.member);
    }
    for (Content::PartialMember& entry : inside.partial)
        result.partial.push_back({std::u16string(), 0, 0, std::move(entry.member), std::move(entry.reason)});
}

// The first `amount` bytes of a file read once already, straight into
// `out` (no buffer of its own: this runs for many small files); empty when
// they cannot all be read.
void ReadAgain(const std::filesystem::path& path, std::uint64_t amount, std::string& out) {
    out.clear();
    Platform::InputFile file;
    if (file.Open(path)) return;
    out.resize(static_cast<std::size_t>(amount));
    std::size_t done = 0;
    std::error_code ec;
    while (done < out.size()) {
        const auto n = file.Read(out.data() + done, out.size() - done, ec);
        if (!n || *n == 0) {
            out.clear();
            return;
        }
        done += *n;
    }
}

}  // namespace

Content::Outcome FileScanner::LookInside(std::string_view content, const VirusDatabase::Scan& scan,
                                         std::string_view name) const {
    Content::ContentScanner inside(inside_, [&scan](std::string_view bytes, std::string& name) {
        VirusDatabase::Scan member = scan.Again([bytes](std::string&) { return bytes; });
        try {
            for (std::size_t at = 0; at < bytes.size() && !member.Decided(); at += kReadChunkBytes)
                member.Feed(bytes.substr(at, kReadChunkBytes));
            return member.Finish(name);
        } catch (const MatcherFailure&) {
            return member.FinishFallback(bytes, name);
        }
    });
    return inside.Scan(content, name);
}

// Memory from the aligned operator new[] must go back through the matching aligned delete, which a
// plain delete[] would not call.
void FileScanner::ReadBuffer::Free::operator()(char* p) const {
    ::operator delete[](p, std::align_val_t(kPageBytes));
}

// Grows the buffer when needed and never shrinks it. Sizes are rounded up to whole pages: 5000
// becomes (5000 + 4095) / 4096 * 4096 = 8192. Growing discards the old content and invalidates
// pointers handed out before.
char* FileScanner::ReadBuffer::Get(std::size_t size) {
    if (size > size_) {
        const std::size_t rounded = (size + kPageBytes - 1) / kPageBytes * kPageBytes;
        data_.reset();
        // Set to zero before allocating: if the allocation throws, the buffer is validly empty and
        // a later call allocates again instead of returning null for a size it no longer has.
        size_ = 0;
        data_.reset(static_cast<char*>(::operator new[](rounded, std::align_val_t(kPageBytes))));
        size_ = rounded;
    }
    return data_.get();
}

FileScanner::ActiveScan::ActiveScan(FileScanner& scanner) : scanner_(scanner) {
    std::lock_guard<std::mutex> guard(scanner_.activeMutex_);
    ++scanner_.activeScans_;
}

FileScanner::ActiveScan::~ActiveScan() {
    std::lock_guard<std::mutex> guard(scanner_.activeMutex_);
    // Notifying under the lock keeps the destructor from returning, and idle_ from being
    // destroyed, before this call is done with them.
    if (--scanner_.activeScans_ == 0) scanner_.idle_.notify_all();
}

FileScanner::FileScanner(std::shared_ptr<VirusDatabase> database, Content::Limits inside)
    : database_(std::move(database)), inside_(inside) {}

// Sets the stop flag, then blocks until each ActiveScan is gone, so members are not destroyed
// under a running scan. Destroying the scanner from within such a scan would wait forever.
FileScanner::~FileScanner() {
    stopRequested_ = true;
    std::unique_lock<std::mutex> guard(activeMutex_);
    idle_.wait(guard, [this] { return activeScans_ == 0; });
}

void FileScanner::SetProgressCallback(std::function<void(int)> callback) {
    std::lock_guard<std::mutex> guard(callbackMutex_);
    progressCallback_ = std::move(callback);
}

void FileScanner::ReportProgress(int percent) {
    std::function<void(int)> callback;
    {
        std::lock_guard<std::mutex> guard(callbackMutex_);
        // The callback is copied under the lock and called outside it, so it may itself call
        // SetProgressCallback without a deadlock.
        callback = progressCallback_;
    }
    if (callback) callback(percent);
}

// Zero means the built-in maximum, and a larger request is cut down to it; options can only lower
// the limit.
std::uint64_t FileScanner::ReadLimit(const ScanOptions& options) {
    return options.maxReadBytes == 0 ? kMaxReadBytes : std::min(options.maxReadBytes, kMaxReadBytes);
}

ScanResult FileScanner::ScanFile(std::u16string_view path, const ScanOptions& options) {
    const auto native = Platform::ToNative(path);
    if (native) {
        std::error_code ec;
        const auto status = std::filesystem::status(*native, ec);
        if (status.type() != std::filesystem::file_type::not_found && ec)
            throw std::filesystem::filesystem_error("exists", *native, ec);
        if (status.type() != std::filesystem::file_type::not_found &&
            status.type() != std::filesystem::file_type::none)
            return ScanFile(path, *native, options);
    }
    // Nothing there: a result of its own, no scan.
    stopRequested_ = false;
    ScanResult result;
    result.filesScanned = 1;
    return result;
}

ScanResult FileScanner::ScanFile(std::u16string_view path, const std::filesystem::path& native,
                                 const ScanOptions& options) {
    ActiveScan active(*this);
    ScanResult result;
    result.filesScanned = 1;
    stopRequested_ = false;

    const auto start = std::chrono::steady_clock::now();
    ReadBuffer buffer;
    std::uint64_t size = 0;
    const std::uint64_t cap = ReadLimit(options);
    std::string why;
    result.success =
        ScanContent(native, result, buffer, false, cap, size, &why) == FileOutcome::Kind::Checked;
    result.filePath = std::u16string(path);
    for (PartialEntry& entry : result.partial) entry.filePath = result.filePath;
    if (result.success && size > cap) result.partial.insert(result.partial.begin(), {result.filePath, size, cap, {}, {}});
    if (!why.empty()) result.errors.push_back({result.filePath, std::move(why)});
    result.duration = ElapsedMillis(start);
    if (result.infected) {
        result.threatsFound = 1;
        result.threats.push_back({result.filePath, result.virusName, result.severity, result.member});
    }
    return result;
}

// Short form for callers without a buffer of their own: system files are included and the built-in
// maximum applies. False means the content could not be checked, not that nothing was found.
bool FileScanner::ScanContent(const std::filesystem::path& native, ScanResult& result,
                              std::string* why) const {
    ReadBuffer buffer;
    std::uint64_t size = 0;
    return ScanContent(native, result, buffer, false, kMaxReadBytes, size, why) == FileOutcome::Kind::Checked;
}

FileScanner::FileOutcome::Kind FileScanner::ScanContent(const std::filesystem::path& native,
                                                        ScanResult& result, ReadBuffer& buffer,
                                                        bool excludeSystem, std::uint64_t cap,
                                                        std::uint64_t& size, std::string* why) const {
    using Kind = FileOutcome::Kind;
    try {
        std::optional<VirusDatabase::Scan> scan;
        // A signature pack's hash or anchor may ask for the whole content
        // at the end: it is read again then (most files never need it).
        if (database_)
            scan.emplace(database_->BeginScan([&native, cap, &size](std::string& storage) {
                ReadAgain(native, std::min(size, cap), storage);
                return std::string_view(storage);
            }));
        char* data = buffer.Get(kReadChunkBytes);
        // Once the answer is decided the rest is still read: a file that
        // turns out shorter than its size stays unreadable.
        bool matcherFailed = false;
        // A container is kept whole for the content layer, which needs all
        // of it; any other file is only streamed.
        bool first = true;
        bool keep = false;
        std::string kept;
        // A program may have an archive appended, known only by its end:
        // its last bytes are kept, and the whole file read again if they
        // end as an archive does.
        bool program = false;
        std::string tail;
        std::uint64_t offset = 0;
        const Read read = ReadPieces(
            native, data, kReadChunkBytes,
            [&](std::string_view piece) {
                if (first) {
                    first = false;
                    // A program longer than this piece: its head is shown to
                    // the formats whose bids read a few KiB at its start; the
                    // end of its first piece says nothing.
                    const bool longProgram = scan && inside_.enabled && std::min(size, cap) > piece.size() &&
                                             Content::MayHoldAppendedArchive(piece);
                    keep = scan && LooksInside(longProgram ? piece.substr(0, kProgramHeadBytes) : piece);
                    if (keep) kept.reserve(static_cast<std::size_t>(std::min(size, cap)));
                    program = longProgram && !keep;
                    // Digests a hash signature asks for go along with the read.
                    if (scan && size <= cap) scan->ExpectSize(size);
                }
                if (keep) kept.append(piece);
                if (program) {
                    // Only the last bytes are copied.
                    const std::uint64_t end = std::min(size, cap);
                    const std::uint64_t tailStart =
                        end > Content::kAppendedArchiveTailBytes ? end - Content::kAppendedArchiveTailBytes : 0;
                    if (offset + piece.size() > tailStart)
                        tail.append(piece.substr(static_cast<std::size_t>(tailStart > offset ? tailStart - offset : 0)));
                }
                offset += piece.size();
                if (!scan || matcherFailed || scan->Decided()) return;
                try {
                    scan->Feed(piece);
                } catch (const MatcherFailure&) {
                    matcherFailed = true;
                }
            },
            excludeSystem, cap, &size, why);
        if (read == Read::Excluded) return Kind::Excluded;
        if (read != Read::Whole) return Kind::Unread;
        std::string name;
        bool found = false;
        if (scan && size > cap) scan->ContentIsCut();
        if (scan && !matcherFailed) {
            try {
                found = scan->Finish(name);
            } catch (const MatcherFailure&) {
                matcherFailed = true;
            } catch (const ContentUnavailable& e) {
                if (why != nullptr) *why = e.what();
                return Kind::Unread;
            } catch (const Common::BodyMatchLimit& e) {
                if (why != nullptr) *why = std::string("cannot be checked: ") + e.what();
                return Kind::Unread;
            }
        }
        if (matcherFailed) {
            // The compiled matcher broke down on this file: take the whole
            // content to the fallback matcher instead of missing a detection.
            const std::string content = ReadFileContent(native, cap);
            if (content.empty()) {
                if (why != nullptr) *why = "cannot be read a second time for the signature search";
                return Kind::Unread;
            }
            try {
                found = scan->FinishFallback(content, name);
            } catch (const Common::BodyMatchLimit& e) {
                if (why != nullptr) *why = std::string("cannot be checked: ") + e.what();
                return Kind::Unread;
            }
        }
        if (program && Content::EndsAsAppendedArchive(tail)) {
            // (A program read in one piece was looked at whole already.)
            ReadAgain(native, std::min(size, cap), kept);
            keep = !kept.empty() && LooksInside(kept);
        }
        if (keep)
            Record(LookInside(kept, *scan, Platform::Utf16UnitsToUtf8(Platform::NativeToWide(native.filename()))),
                   found, name, result);
        if (found) {
            result.infected = true;
            result.severity = ClassifyThreat(name);
            result.virusName = std::move(name);
            result.detectionMethods.push_back("Signature");
        } else {
            result.infected = false;
            result.severity = 0;
        }
        return Kind::Checked;
    } catch (...) {
        if (why != nullptr) *why = "cannot be checked: out of memory";
        return Kind::Unread;
    }
}

// Returns the content up to the cap or nothing: a read that fails midway, or memory running out,
// gives an empty string and never a fragment.
std::string FileScanner::ReadFileContent(const std::filesystem::path& native, std::uint64_t cap) {
    try {
        std::string content;
        ReadBuffer buffer;
        char* data = buffer.Get(kReadChunkBytes);
        if (ReadPieces(native, data, kReadChunkBytes,
                       [&](std::string_view piece) { content.append(piece); }, false, cap,
                       nullptr) != Read::Whole)
            return {};
        return content;
    } catch (...) {
        return {};
    }
}

ScanResult FileScanner::ScanBytes(std::string_view content, std::u16string_view name,
                                  const ScanOptions& options) const {
    ScanResult result;
    result.filesScanned = 1;
    result.filePath = std::u16string(name);
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t cap = ReadLimit(options);
    const std::string_view examined = content.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(content.size(), cap)));
    if (examined.empty()) return result;
    std::string threat;
    bool found = false;
    std::optional<VirusDatabase::Scan> scan;
    if (database_) scan.emplace(database_->BeginScan([examined](std::string&) { return examined; }));
    if (scan) {
        if (content.size() > cap) scan->ContentIsCut();
        try {
            try {
                for (std::size_t at = 0; at < examined.size() && !scan->Decided(); at += kReadChunkBytes)
                    scan->Feed(examined.substr(at, kReadChunkBytes));
                found = scan->Finish(threat);
            } catch (const MatcherFailure&) {
                found = scan->FinishFallback(std::string(examined), threat);
            }
        } catch (const Common::BodyMatchLimit& e) {
            result.errors.push_back({result.filePath, std::string("cannot be checked: ") + e.what()});
            result.duration = ElapsedMillis(start);
            return result;
        }
    }
    result.success = true;
    if (content.size() > cap) result.partial.push_back({result.filePath, content.size(), cap, {}, {}});
    if (scan && LooksInside(examined)) {
        const std::size_t before = result.partial.size();
        Record(LookInside(examined, *scan, Platform::Utf16UnitsToUtf8(name)), found, threat, result);
        for (std::size_t i = before; i < result.partial.size(); ++i) result.partial[i].filePath = result.filePath;
    }
    if (found) {
        result.infected = true;
        result.severity = ClassifyThreat(threat);
        result.virusName = std::move(threat);
        result.detectionMethods.push_back("Signature");
        result.threatsFound = 1;
        result.threats.push_back({result.filePath, result.virusName, result.severity, result.member});
    }
    result.duration = ElapsedMillis(start);
    return result;
}

// Derives a severity from 1 to 4 from words in the threat name, ignoring ASCII case. A name
// without a listed word gets 2.
std::int32_t FileScanner::ClassifyThreat(std::string_view name) {
    struct Rule {
        std::string_view word;
        std::int32_t severity;
    };
    // Ordered from the highest severity down, because the first rule that matches wins, wherever
    // its word stands in the name. "Adware.Trojan" gives 3, not 2. A new rule must keep this
    // order, and its word must be lower case.
    static constexpr Rule kRules[] = {
        {"ransomware", 4}, {"cryptolocker", 4}, {"trojan", 3},  {"backdoor", 3},
        {"worm", 3},       {"virus", 3},        {"adware", 2},  {"spyware", 2},
        {"pup", 1},        {"potentially", 1},
    };
    std::string lowered(name);
    for (char& c : lowered) c = LowerAscii(c);
    for (const Rule& rule : kRules)
        if (lowered.find(rule.word) != std::string::npos) return rule.severity;
    return 2;
}

}  // namespace Halvo::Detection
