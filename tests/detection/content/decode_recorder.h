// Drives one format's decode directly and keeps what it hands over, for the
// format tests; and the encoders the tests build their cases with.
#ifndef HALVO_TESTS_DETECTION_CONTENT_DECODE_RECORDER_H_
#define HALVO_TESTS_DETECTION_CONTENT_DECODE_RECORDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detection/content/content_format.h"

namespace Halvo::Testing {

// Supplies the callbacks a decoder reports through and stores copies of the names, bytes and
// reasons it passes. The callbacks capture `this`, so an object must stay where it was built: a
// copy's context would still write to the original. Set stopAfterMembers and stopNow before Run to
// test early stops.
class DecodeRecorder {
public:
    // By default a member may reach 100 MiB and a ratio of 1000; tests of the limits pass smaller
    // values.
    explicit DecodeRecorder(std::uint64_t maxMemberBytes = 100u << 20, std::uint64_t maxRatio = 1000) {
        context_.maxMemberBytes = maxMemberBytes;
        context_.maxCompressionRatio = maxRatio;
        context_.member = [this](std::string_view name, std::string_view bytes) {
            members.emplace_back(std::string(name), std::string(bytes));
            // True asks for more. With stopAfterMembers at 2, the first member returns true and
            // the second false, and both are kept.
            return stopAfterMembers == 0 || members.size() < stopAfterMembers;
        };
        context_.partial = [this](std::string_view name, std::string_view reason) {
            partials.emplace_back(std::string(name), std::string(reason));
        };
        // Reads the flag at the moment of the call, so a change made during decoding takes effect.
        context_.stopRequested = [this] { return stopNow; };
    }

    // Decodes without asking for a bid, so tests that care about recognition check it themselves.
    // Results of earlier runs are kept, and a second run adds to them.
    void Run(const Detection::Content::Format& format, std::string_view content) {
        format.decode(content, context_);
    }

    // The bytes of the member `name`, or "<none>".
    std::string Member(std::string_view name) const {
        for (const auto& [n, bytes] : members) {
            if (n == name) return bytes;
        }
        return "<none>";
    }
    // Compares whole members; bytes found inside a longer member don't count.
    bool HasMemberWith(std::string_view bytes) const {
        for (const auto& member : members) {
            if (member.second == bytes) return true;
        }
        return false;
    }
    // "name: reason" for every partial report, joined by "; ".
    std::string Partials() const {
        std::string out;
        // A report on the content as a whole has an empty name and so reads ": cut short".
        for (const auto& [name, reason] : partials) out += (out.empty() ? "" : "; ") + name + ": " + reason;
        return out;
    }
    // Joins the names in the order they were handed over, so comparing the result also checks the
    // order.
    std::string Names() const {
        std::string out;
        for (const auto& member : members) out += (out.empty() ? "" : ", ") + member.first;
        return out;
    }

    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::pair<std::string, std::string>> partials;
    std::size_t stopAfterMembers = 0;  // 0: never ask to stop
    bool stopNow = false;

private:
    Detection::Content::DecodeContext context_;
};

// Breaks lines after a full group of four once lineLength is reached: 76 characters hold 57 bytes,
// and a length of 10 would give lines of 12. Zero means no breaks.
inline std::string Base64(std::string_view bytes, std::size_t lineLength = 76) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would set bits outside
        // their place in the group.
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        // Missing bytes count as zero bits and are marked by '='. The single byte "M", 0x4D,
        // splits into 19 and 16 and gives "TQ==".
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
        if (lineLength != 0 && (column += 4) >= lineLength) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

inline std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kDigits[static_cast<std::uint8_t>(c) >> 4]);
        out.push_back(kDigits[static_cast<std::uint8_t>(c) & 15]);
    }
    return out;
}

// Written byte by byte so that the result doesn't depend on the byte order of the machine running
// the tests.
inline std::string U32Le(std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}
inline std::string U16Le(std::uint16_t value) {
    return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

// "Package" native data carrying `data` as the file `name`.
inline std::string PackageNative(const std::string& name, std::string_view data) {
    // This path is stored with its length in front, and that length includes the closing zero. The
    // label and the first path have no length and end at their zero.
    const std::string temporary = "C:\\Temp\\" + name + std::string(1, '\0');
    return U16Le(2) + name + '\0' + "C:\\Users\\me\\" + name + '\0' + U16Le(0) + U16Le(3) +
           U32Le(static_cast<std::uint32_t>(temporary.size())) + temporary +
           U32Le(static_cast<std::uint32_t>(data.size())) + std::string(data);
}

// `bytes` uuencoded as the file `name`, lines of 45 bytes.
inline std::string Uuencoded(std::string_view name, std::string_view bytes) {
    std::string out = "begin 644 " + std::string(name) + "\n";
    for (std::size_t i = 0; i < bytes.size(); i += 45) {
        const auto line = bytes.substr(i, 45);
        // The line's byte count as a character: 45 gives 'M', and a last line of 30 gives '>'. It
        // tells the reader how many bytes of the final group are real, as short groups are filled
        // with zeros.
        out.push_back(static_cast<char>(' ' + line.size()));
        for (std::size_t k = 0; k < line.size(); k += 3) {
            std::uint32_t group = static_cast<std::uint8_t>(line[k]) << 16;
            if (k + 1 < line.size()) group |= static_cast<std::uint8_t>(line[k + 1]) << 8;
            if (k + 2 < line.size()) group |= static_cast<std::uint8_t>(line[k + 2]);
            for (int shift = 18; shift >= 0; shift -= 6) {
                const int v = (group >> shift) & 63;
                // Zero is written as a backquote, since the space it would otherwise be can get
                // lost at line ends.
                out.push_back(v == 0 ? '`' : static_cast<char>(' ' + v));
            }
        }
        out.push_back('\n');
    }
    // A line of length zero, then "end", closes the file; tests cut into this tail to make it
    // incomplete.
    return out + "`\nend\n";
}

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_DETECTION_CONTENT_DECODE_RECORDER_H_
