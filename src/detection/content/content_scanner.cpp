/*
 * Opens a content with the format that recognises it and searches the members that come out,
 * recursing into nested containers. Scan resets the state and calls Inspect, which gives the
 * format's decoder a context of callbacks; the member callback names each member, charges it to
 * the budget, calls Inspect on it and then runs the matcher. The byte count, member count,
 * deadline and stop flag are shared by all depths, so a limit reached deep inside ends the whole
 * scan. Once the flag is set, false travels back up through the callbacks and decoders.
 */
#include "detection/content/content_scanner.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "detection/content/content_format.h"
#include "detection/content/formats.h"

namespace Halvo::Detection::Content {
namespace {

// Longer names are cut: a name is for users only.
constexpr std::size_t kMaxNameBytes = 512;

// An empty path stands for the scanned content itself, so its direct members get no leading '!'.
std::string Join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + '!' + name;
}

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t min = 0;
    // Leads 0x80 to 0xC1 are continuation bytes or could only start overlong forms, and those
    // above 0xF4 would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    // The shift leaves just the lead's payload bits. For E2 82 AC the length is 3 and the mask
    // 0x0F, giving 2, then 0x82, then 0x20AC.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range and
    // surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string MemberName(std::string_view name, std::uint64_t position) {
    if (name.empty()) return "#" + std::to_string(position);
    std::string out;
    // The limit is checked before a whole character is added, so a sequence is never split and the
    // result may run up to three bytes over.
    for (std::size_t i = 0; i < name.size() && out.size() < kMaxNameBytes;) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
        } else if (const std::size_t length = Utf8Length(name, i); length != 0) {
            out.append(name.substr(i, length));
            i += length;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

std::string DecompressedName(std::string_view name) {
    struct Suffix {
        std::string_view suffix;
        std::string_view replacement;
    };
    static constexpr Suffix kSuffixes[] = {
        {".tgz", ".tar"}, {".taz", ".tar"}, {".tbz2", ".tar"}, {".tbz", ".tar"}, {".txz", ".tar"},
        {".gz", ""},      {".bz2", ""},     {".xz", ""},       {".lzma", ""},   {".zst", ""}, {".z", ""},
    };
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const Suffix& s : kSuffixes) {
        // A name that is nothing but a suffix, such as ".gz", would leave no base name and is
        // passed over.
        if (name.size() <= s.suffix.size()) continue;
        const std::string_view tail = name.substr(name.size() - s.suffix.size());
        // Only the name's side is lowered, so the suffixes in the table must be lower case.
        if (std::equal(tail.begin(), tail.end(), s.suffix.begin(), [&](char a, char b) { return lower(a) == b; }))
            return std::string(name.substr(0, name.size() - s.suffix.size())) + std::string(s.replacement);
    }
    return {};
}

namespace {

// Formats that hold one stream and usually no name for it.
bool IsCompressor(const Format& format) {
    const std::string_view name = format.name;
    return name == "gzip" || name == "bzip2" || name == "xz" || name == "lzma" || name == "zstd" ||
           name == "compress";
}

// The last part of a member path ("dir/x.tgz" of "a.zip!dir/x.tgz").
std::string_view LastName(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

ContentScanner::ContentScanner(const Limits& limits, MemberMatcher matcher)
    : limits_(limits), matcher_(std::move(matcher)) {}

// A depth limit of 0 means no container is opened, matching the depth check in Inspect.
bool ContentScanner::IsContainer(const Limits& limits, std::string_view head) {
    return limits.enabled && limits.maxDepth > 0 && Recognise(head) != nullptr;
}

Outcome ContentScanner::Scan(std::string_view content, std::string_view name) {
    outcome_ = Outcome();
    decoded_ = 0;
    members_ = 0;
    stopped_ = false;
    // With no time limit the deadline is the clock's largest value, which TimeUp does not reach in
    // practice.
    deadline_ = limits_.timeLimitMs == 0
                    ? std::chrono::steady_clock::time_point::max()
                    : std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.timeLimitMs);
    if (!limits_.enabled) return outcome_;
    try {
        Inspect(content, std::string(), LastName(name), 0);
    } catch (const std::exception&) {
        // Only the partial list can fail to grow here.
        outcome_.partial.clear();
        outcome_.partial.push_back({std::string(), "out of memory"});
    }
    return std::move(outcome_);
}

bool ContentScanner::TimeUp() const { return std::chrono::steady_clock::now() >= deadline_; }

std::uint64_t ContentScanner::MemberRoom() const {
    // The inner min keeps the subtraction from wrapping below zero. With the default limits and
    // 350 MiB decoded, 50 MiB of the total is left, less than the 100 MiB for one member.
    return std::min(limits_.maxMemberBytes, limits_.maxTotalBytes - std::min(decoded_, limits_.maxTotalBytes));
}

void ContentScanner::AddPartial(std::string member, std::string_view reason) {
    // A member reported twice for the same reason (a format and the core
    // may both see a limit) is listed once.
    for (const PartialMember& entry : outcome_.partial)
        if (entry.member == member && entry.reason == reason) return;
    outcome_.partial.push_back({std::move(member), std::string(reason)});
}

// Records only the first reason for ending the scan. It returns false in every case so that
// callers can pass the result straight on.
bool ContentScanner::Stop(const std::string& path, const char* reason) {
    if (!stopped_) AddPartial(path, reason);
    stopped_ = true;
    return false;
}

// False means the whole scan must end; true means the caller goes on, also when nothing was
// recognised or the nesting is too deep. With maxDepth 16, containers at depths 0 to 15 are opened
// and one at depth 16 is only reported.
bool ContentScanner::Inspect(std::string_view content, const std::string& path, std::string_view ownName,
                             std::uint32_t depth) {
    const Format* format = Recognise(content);
    if (format == nullptr) return true;
    if (depth >= limits_.maxDepth) {
        AddPartial(path, "nesting depth limit");
        return true;
    }
    if (MemberRoom() == 0) return Stop(path, "total decoded size limit");
    if (TimeUp()) return Stop(path, "time limit");

    std::uint64_t position = 0;
    DecodeContext context;
    context.maxMemberBytes = MemberRoom();
    context.maxCompressionRatio = limits_.maxRatio;
    context.stopRequested = [this] { return stopped_ || TimeUp(); };
    context.partial = [&](std::string_view name, std::string_view reason) {
        try {
            // A member cut where the whole file's budget ran out says so.
            if (reason == "decoded size limit" && context.maxMemberBytes < limits_.maxMemberBytes)
                reason = "total decoded size limit";
            // The position 0 is never shown, because MemberName uses it only for an empty name.
            AddPartial(name.empty() ? path : Join(path, MemberName(name, 0)), reason);
        } catch (const std::exception&) {
            // This callback returns nothing to the decoder, so the flag ends the decode through
            // stopRequested and the next member call.
            stopped_ = true;  // memory exhausted: the scan ends here
        }
    };
    context.member = [&](std::string_view name, std::string_view bytes) -> bool {
        if (stopped_) return false;
        ++position;
        std::string memberPath;
        try {
            std::string derived;
            // Only the first unnamed stream takes its name from the compressed file: "x.tgz" gives
            // "x.tar". Without a known suffix it falls back to "#1".
            if (name.empty() && position == 1 && IsCompressor(*format)) derived = DecompressedName(ownName);
            memberPath = Join(path, MemberName(derived.empty() ? name : std::string_view(derived), position));
            if (++members_ > limits_.maxMembers) return Stop(path, "member count limit");
            if (TimeUp()) return Stop(memberPath, "time limit");
            const std::uint64_t room = limits_.maxTotalBytes - std::min(decoded_, limits_.maxTotalBytes);
            const bool cut = bytes.size() > room;
            if (cut) bytes = bytes.substr(0, static_cast<std::size_t>(room));
            // Counted before the recursion, so that a nested container sees only the budget that
            // remains.
            decoded_ += bytes.size();
            // What lies deepest names the threat best: the members of a
            // nested container are seen before its own bytes.
            if (!Inspect(bytes, memberPath, LastName(derived.empty() ? name : std::string_view(derived)), depth + 1))
                return false;
            std::string threat;
            if (matcher_(bytes, threat)) {
                outcome_.infected = true;
                outcome_.virusName = std::move(threat);
                outcome_.member = std::move(memberPath);
                stopped_ = true;
                return false;
            }
            // The stop comes after matching, so a threat within the part that fitted is still
            // found.
            if (cut) return Stop(memberPath, "total decoded size limit");
            // At least 1 is kept when the budget is used up: a further member can then still yield
            // a byte, which exceeds the room of 0 and gets the total limit reported.
            context.maxMemberBytes = std::max<std::uint64_t>(MemberRoom(), 1);
            return !stopped_;
        } catch (const std::bad_alloc&) {
            return Stop(memberPath.empty() ? path : memberPath, "out of memory");
        } catch (const std::exception& e) {
            // Set before the report is built, since building it can throw as well and the scan
            // must end either way.
            stopped_ = true;
            try {
                AddPartial(memberPath.empty() ? path : memberPath, std::string("cannot be checked: ") + e.what());
            } catch (const std::exception&) {
            }
            return false;
        }
    };
    try {
        format->decode(content, context);
    } catch (const std::bad_alloc&) {
        return Stop(path, "out of memory");
    }
    // A decoder that returned early because stopRequested saw the deadline pass has not reported
    // it, so the time limit is recorded here.
    if (!stopped_ && TimeUp()) return Stop(path, "time limit");
    return !stopped_;
}

}  // namespace Halvo::Detection::Content
