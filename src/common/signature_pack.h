// Signature packs: databases of whole-file hash signatures and body
// signatures with wildcards and offsets, beside virus.db, and their text
// sources.
//
// Text sources, one signature per line ('#' comments and blank lines
// ignored, blanks around a line and a trailing CR dropped), in the form the
// file's extension names:
//   .hdb   MD5:SIZE:Name                     SIZE a decimal or '*' (any size)
//   .hsb   SHA1:SIZE:Name or SHA256:SIZE:Name (told apart by length)
//   .ndb   Name:TargetType:Offset:Pattern    (body_signature.h)
//   other  Name:Pattern, or Name:TargetType:Offset:Pattern
// Hash and .ndb lines may carry one or two further decimal fields (the
// lowest and highest engine level the line is meant for); they are ignored.
//
// The pack file (doc/signature-pack.md), integers unsigned little-endian:
//   8 bytes "HALVOSP\0", u32 format (1), u32 version number V (as virus.db's),
//   u32 hash count H, u32 body count B,
//   H hashes: u8 kind (0 MD5, 1 SHA-1, 2 SHA-256), u64 size (2^64-1: any),
//             digest (16, 20 or 32 bytes), u16 name length, name
//   B bodies: u8 target type, u16 name length, name, u16 offset length,
//             offset text, u32 pattern length, pattern text
//   32 bytes: SHA-256 of everything before them.
#ifndef HALVO_COMMON_SIGNATURE_PACK_H_
#define HALVO_COMMON_SIGNATURE_PACK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/body_signature.h"
#include "platform/crypto.h"

namespace Halvo::Common {

inline constexpr std::string_view kPackExtension = ".hsp";
// The largest pack file read.
inline constexpr std::size_t kMaxPackFileBytes = std::size_t{1} << 30;
inline constexpr std::uint64_t kAnySize = UINT64_MAX;

struct HashSignature {
    Platform::DigestKind kind = Platform::DigestKind::Md5;
    std::string digest;  // raw bytes
    std::uint64_t size = kAnySize;
    std::string name;
};

struct BodySignature {
    std::string name;
    TargetType target = TargetType::Any;
    std::string offsetText;
    std::string patternText;
    BodyOffset offset;
    BodyPattern pattern;
};

struct SignaturePack {
    std::uint32_t versionNumber = 0;
    std::vector<HashSignature> hashes;
    std::vector<BodySignature> bodies;  // database order
};

enum class SourceForm { Lines, Hdb, Hsb, Ndb };
// By the name's extension (ASCII case ignored).
SourceForm SourceFormOf(std::string_view fileName);

// Appends the signatures of a text source to `into`. `errors` gets
// "line N: reason" for each line it cannot take, in line order, until it
// holds `maxErrors`. True when it got none.
bool ParseSignatureText(std::string_view text, SourceForm form, SignaturePack& into,
                        std::vector<std::string>& errors, std::size_t maxErrors);

// The lower-case hex of bytes.
std::string HexOf(std::string_view bytes);

std::string SerializePack(const SignaturePack& pack);

// What a pack's reader hands on, as it reads: the header, then each hash
// (one object, reused) and each body signature, in file order.
struct PackSink {
    std::function<void(std::uint32_t version, std::uint32_t hashes, std::uint32_t bodies)> onStart;
    std::function<void(const HashSignature&)> onHash;
    std::function<void(BodySignature&&)> onBody;
};
// False with `why` when the bytes are not a whole, unaltered pack of a
// format this build reads, or a signature in it cannot be taken; the digest
// is checked before anything is handed on.
bool ParsePack(std::string_view bytes, const PackSink& sink, std::string& why);
bool ParsePack(std::string_view bytes, SignaturePack& out, std::string& why);
// Reads the pack at `path` (engine path): only a regular file (not through a
// link), at most kMaxPackFileBytes. False with `error` naming the file and
// the reason.
bool ReadPackFile(std::u16string_view path, const PackSink& sink, std::string& error);

// A pack from a compiled file or any text source: the pack format when the
// file starts with its magic, else the text form its name says. False with
// `errors` (each naming the file) when it cannot be taken.
bool LoadSignatureSource(std::u16string_view path, SignaturePack& out, std::vector<std::string>& errors,
                         std::size_t maxErrors);

}  // namespace Halvo::Common

#endif  // HALVO_COMMON_SIGNATURE_PACK_H_
