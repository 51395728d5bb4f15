#include "detection/content/binhex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::string_view kMarker = "(This file must be converted with BinHex";
constexpr std::size_t kBidWindow = 4096;
constexpr std::string_view kAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
static_assert(kAlphabet.size() == 64);
constexpr std::uint8_t kRunMarker = 0x90;

constexpr std::array<int, 256> MakeTable() {
    std::array<int, 256> table{};
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return table;
}
constexpr auto kTable = MakeTable();

enum class StreamEnd { kNone, kDone, kMalformed };

// The bytes of the file: six-bit characters to bytes, then runs expanded.
// Next() hands out one byte at a time and says why it ran out.
class BinHexStream {
public:
    BinHexStream(std::string_view text) : text_(text) {}

    std::optional<std::uint8_t> Next() {
        if (repeat_ > 0) {
            --repeat_;
            return last_;
        }
        auto byte = Raw();
        if (!byte) return std::nullopt;
        if (*byte != kRunMarker) {
            last_ = *byte;
            return last_;
        }
        const auto count = Raw();
        if (!count) return std::nullopt;
        if (*count == 0) {
            last_ = kRunMarker;
            return last_;
        }
        // The byte before the marker, repeated count times in all.
        repeat_ = static_cast<std::uint32_t>(*count) - 1;
        if (repeat_ == 0) return Next();
        --repeat_;
        return last_;
    }

    // Bytes to pass over without keeping them; runs are passed in one step.
    bool Skip(std::uint64_t count) {
        while (count > 0) {
            if (repeat_ > 0) {
                const auto step = std::min<std::uint64_t>(repeat_, count);
                repeat_ -= static_cast<std::uint32_t>(step);
                count -= step;
                continue;
            }
            if (!Next()) return false;
            --count;
        }
        return true;
    }

    StreamEnd End() const { return end_; }

private:
    std::optional<std::uint8_t> Raw() {
        while (bitsHeld_ < 8) {
            if (end_ != StreamEnd::kNone) return std::nullopt;
            if (position_ >= text_.size()) {
                end_ = StreamEnd::kMalformed;  // no closing colon: cut short
                return std::nullopt;
            }
            const char c = text_[position_++];
            if (c == ':') {
                end_ = StreamEnd::kDone;
                return std::nullopt;
            }
            if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
            const int value = kTable[static_cast<unsigned char>(c)];
            if (value < 0) {
                end_ = StreamEnd::kMalformed;
                invalid_ = true;
                return std::nullopt;
            }
            bits_ = (bits_ << 6) | static_cast<std::uint32_t>(value);
            bitsHeld_ += 6;
        }
        bitsHeld_ -= 8;
        return static_cast<std::uint8_t>(bits_ >> bitsHeld_);
    }

public:
    bool Invalid() const { return invalid_; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::uint32_t bits_ = 0;
    int bitsHeld_ = 0;
    std::uint8_t last_ = 0;
    std::uint32_t repeat_ = 0;
    StreamEnd end_ = StreamEnd::kNone;
    bool invalid_ = false;
};

// CRC-16 with the polynomial 0x1021 and start value 0, as BinHex uses.
class Crc16 {
public:
    void Add(std::uint8_t byte) {
        value_ = static_cast<std::uint16_t>(value_ ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            value_ = static_cast<std::uint16_t>((value_ & 0x8000) ? (value_ << 1) ^ 0x1021 : value_ << 1);
        }
    }
    std::uint16_t Value() const { return value_; }

private:
    std::uint16_t value_ = 0;
};

class BinHexDecoder {
public:
    BinHexDecoder(std::string_view data, DecodeContext& context) : stream_(data), context_(context) {}

    void Run() {
        std::string header;
        const auto nameLength = Byte(&header);
        if (!nameLength || *nameLength == 0 || *nameLength > 63) return Malformed("", "malformed: header");
        // name, version byte, type, creator, flags, data length, resource length
        for (std::size_t i = 0; i < *nameLength + 1u + 4 + 4 + 2 + 8; ++i) {
            if (!Byte(&header)) return Malformed("", "cut short");
        }
        const std::string name = header.substr(1, *nameLength);
        const std::size_t lengths = 1 + *nameLength + 1 + 10;
        const auto u32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[at])) << 24 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[at + 1])) << 16 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[at + 2])) << 8 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[at + 3]));
        };
        const std::uint32_t dataLength = u32(lengths);
        const std::uint32_t resourceLength = u32(lengths + 4);
        if (!CheckCrc(name, "malformed: header checksum mismatch")) return;
        if (!Fork(name, dataLength)) return;
        if (resourceLength > 0) Fork(name + "/rsrc", resourceLength);
    }

private:
    std::optional<std::uint8_t> Byte(std::string* keep) {
        const auto byte = stream_.Next();
        if (byte) {
            crc_.Add(*byte);
            if (keep) keep->push_back(static_cast<char>(*byte));
        }
        return byte;
    }

    void Malformed(std::string_view name, std::string_view reason) {
        ReportPartial(context_, name, stream_.Invalid() ? "malformed: character outside the BinHex alphabet" : reason);
    }

    // Reads the CRC after a section and compares it with the one computed.
    // False: the stream ended.
    bool CheckCrc(const std::string& name, std::string_view reason) {
        const std::uint16_t computed = crc_.Value();
        const auto high = stream_.Next();
        const auto low = high ? stream_.Next() : std::nullopt;
        if (!low) {
            Malformed(name, "cut short");
            return false;
        }
        if (static_cast<std::uint16_t>(*high << 8 | *low) != computed) ReportPartial(context_, name, reason);
        crc_ = Crc16();
        return true;
    }

    // One fork of `length` bytes; false when the decode must end.
    bool Fork(const std::string& name, std::uint32_t length) {
        // Run-length coding expands at most 255:2, far below any ratio limit.
        MemberBuffer buffer(context_, false);
        std::string chunk;
        chunk.reserve(8192);
        bool complete = true;
        std::uint32_t read = 0;
        for (; read < length; ++read) {
            const auto byte = Byte(nullptr);
            if (!byte) {
                complete = false;
                break;
            }
            chunk.push_back(static_cast<char>(*byte));
            if (chunk.size() == 8192) {
                const bool more = buffer.Append(chunk);
                chunk.clear();
                if (!more) break;
                if (StopRequested(context_)) return false;
            }
        }
        if (!buffer.Full()) {
            buffer.Append(chunk);
        }
        if (!complete) {
            Malformed(name, "cut short");
            DeliverMember(context_, name, buffer);
            return false;
        }
        if (buffer.Full()) {
            // Cut at a limit: what is left of the file is not decoded.
            DeliverMember(context_, name, buffer);
            return false;
        }
        const bool crcRead = CheckCrc(name, "malformed: checksum mismatch");
        return DeliverMember(context_, name, buffer) && crcRead;
    }

    BinHexStream stream_;
    DecodeContext& context_;
    Crc16 crc_;
};

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Where the data begins (just past its opening colon) in a BinHex file whose
// header line starts within the first `window` bytes: the header line must
// start a line, and the first line after it that is not blank must open the
// data with a colon and a character of the alphabet (or the closing colon of
// an empty file). A text that merely quotes the header line is not BinHex.
// npos when there is none.
std::size_t FindData(std::string_view content, std::size_t window) {
    // Only the window is searched for the header line; what follows it may
    // lie beyond.
    const std::string_view head = content.substr(0, std::min(content.size(), window + kMarker.size()));
    for (std::size_t marker = head.find(kMarker); marker != std::string_view::npos && marker < window;
         marker = head.find(kMarker, marker + 1)) {
        if (marker != 0 && content[marker - 1] != '\n' && content[marker - 1] != '\r') continue;
        std::size_t line = content.find('\n', marker);
        while (line != std::string_view::npos) {
            ++line;
            const std::size_t end = std::min(content.find('\n', line), content.size());
            const std::string_view text = content.substr(line, end - line);
            if (IsBlank(text)) {
                line = end < content.size() ? end : std::string_view::npos;
                continue;
            }
            if (text.size() >= 2 && text[0] == ':' &&
                (text[1] == ':' || kTable[static_cast<unsigned char>(text[1])] >= 0))
                return line + 1;
            break;
        }
    }
    return std::string_view::npos;
}

int Bid(std::string_view content) { return FindData(content, kBidWindow) == std::string_view::npos ? 0 : 90; }

void Decode(std::string_view content, DecodeContext& context) {
    const auto data = FindData(content, content.size());
    if (data == std::string_view::npos) return ReportPartial(context, "", "malformed: no BinHex data");
    BinHexDecoder(content.substr(data), context).Run();
}

}  // namespace

const Format kBinHexFormat{"binhex", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
