// The content layer's core: recognises containers and encodings by their
// content, hands them to their format, scans every member that comes back
// and looks inside it in turn, keeping the limits of the whole scan.
#ifndef HALVO_DETECTION_CONTENT_CONTENT_SCANNER_H_
#define HALVO_DETECTION_CONTENT_CONTENT_SCANNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Halvo::Detection::Content {

// The limits of one scanned file (all its members, at every depth).
struct Limits {
    bool enabled = true;                                  // false: nothing is opened
    std::uint64_t maxTotalBytes = 400ull * 1024 * 1024;   // decoded bytes in all
    std::uint64_t maxMemberBytes = 100ull * 1024 * 1024;  // decoded bytes of one member
    std::uint32_t maxDepth = 16;                          // containers inside containers
    std::uint64_t maxMembers = 10000;                     // members at every depth
    std::uint64_t maxRatio = 1000;                        // decoded : compressed, past the first MiB; 0 none
    std::uint64_t timeLimitMs = 120000;                   // for the whole file; 0 none
};

// A member that was examined only in part, and why.
struct PartialMember {
    std::string member;  // "inv.zip!evil.exe"; empty: the scanned content itself
    std::string reason;  // "encrypted", "cut short", ...
};

// What the layer found inside one content.
struct Outcome {
    bool infected = false;
    std::string virusName;
    std::string member;  // where: the members' names joined by '!' ("inv.zip!evil.exe")
    std::vector<PartialMember> partial;  // in the order found
};

// Matches one decoded member: true with `name` set when a signature occurs
// in it. May throw; the scan then ends and says so.
using MemberMatcher = std::function<bool(std::string_view bytes, std::string& name)>;

// Scans what a content holds. One object per scanned content; not shared
// between threads.
class ContentScanner {
public:
    ContentScanner(const Limits& limits, MemberMatcher matcher);

    // Whether the layer would open `head`, a content's first bytes.
    static bool IsContainer(const Limits& limits, std::string_view head);

    // Decodes `content` when a format recognises it, and each member in
    // turn (nested containers first, then the member's own bytes), until a
    // member matches or every member has been seen. The raw bytes of
    // `content` itself are the caller's to match. Never throws: a failure
    // (memory exhausted, a matcher that throws) ends the scan and is listed
    // in `partial`. `name` is the content's own file name (UTF-8, no
    // folder), from which the one stream of a compressed file that stores no
    // name of its own is named ("x.tgz" holds "x.tar").
    Outcome Scan(std::string_view content, std::string_view name = {});

private:
    bool Inspect(std::string_view content, const std::string& path, std::string_view name, std::uint32_t depth);
    bool Stop(const std::string& path, const char* reason);
    bool TimeUp() const;
    std::uint64_t MemberRoom() const;
    void AddPartial(std::string member, std::string_view reason);

    Limits limits_;
    MemberMatcher matcher_;
    Outcome outcome_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t decoded_ = 0;
    std::uint64_t members_ = 0;
    bool stopped_ = false;
};

// A member's name as users see it: control characters and bytes that are
// not UTF-8 become '?'; an empty name is its position ("#3").
std::string MemberName(std::string_view name, std::uint64_t position);

// The name of what a compressed file called `name` decompresses to: "x.tar"
// for "x.tar.gz" or "x.tgz", "x" for "x.gz" (also .bz2, .xz, .lzma, .z,
// .zst and their tar forms); empty when `name` has no such suffix.
std::string DecompressedName(std::string_view name);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_CONTENT_SCANNER_H_
