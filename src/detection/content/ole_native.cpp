/*
 * Unwraps two nested layers in which a document carries another file: ParseOle1Object takes an
 * embedded object down to its class name and native data, and ParsePackage takes such native data
 * down to a file name and its contents. Each walks its fields strictly in order through a
 * BoundedReader and gives nothing once a field is missing. The data views point into the caller's
 * bytes, which must outlive the result.
 */
#include "detection/content/ole_native.h"

#include <algorithm>
#include <cstdint>

#include "detection/content/bounded_reader.h"

namespace Halvo::Detection::Content {
namespace {

// A string with a 32-bit length (which counts its NUL) before it.
std::optional<std::string> LengthString(BoundedReader& reader) {
    const auto length = reader.U32Le();
    if (!length || *length > 4096) return std::nullopt;
    const auto bytes = reader.Take(*length);
    if (!bytes) return std::nullopt;
    std::string text(*bytes);
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

std::string BaseName(std::string_view path) {
    const auto slash = path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<Ole1Object> ParseOle1Object(std::string_view bytes) {
    BoundedReader reader(bytes);
    const auto version = reader.U32Le();
    const auto format = reader.U32Le();
    // Format 2 is an embedded object; linked (1) and static ones embed no file.
    if (!version || !format || *format != 2) return std::nullopt;
    auto className = LengthString(reader);
    // The two strings after the class name are read only to step over them, since the size field
    // lies behind them.
    if (!className || !LengthString(reader) || !LengthString(reader)) return std::nullopt;
    const auto size = reader.U32Le();
    if (!size) return std::nullopt;
    Ole1Object object;
    object.className = std::move(*className);
    // This must be worked out before Take moves the reader: a size of 100 with 60 bytes left sets
    // the flag and yields those 60.
    object.nativeCut = *size > reader.Left();
    object.nativeData = *reader.Take(std::min<std::size_t>(*size, reader.Left()));
    return object;
}

std::optional<PackagedFile> ParsePackage(std::string_view native) {
    BoundedReader reader(native);
    const auto signature = reader.U16Le();
    if (!signature || *signature != 2) return std::nullopt;
    const auto label = reader.TakeUntil('\0');
    // A missing field carries through as nullopt, so the one test of kind below covers label and
    // source too.
    const auto source = label ? reader.TakeUntil('\0') : std::nullopt;
    // Two 16-bit words (0 and 3 for an embedded file), then the temporary
    // path with its length.
    const auto kind = source ? reader.U32Le() : std::nullopt;
    if (!kind) return std::nullopt;
    const auto temporaryLength = reader.U32Le();
    if (!temporaryLength || !reader.Skip(*temporaryLength)) return std::nullopt;
    const auto size = reader.U32Le();
    if (!size) return std::nullopt;
    PackagedFile file;
    file.name = BaseName(!source->empty() ? *source : *label);
    file.cut = *size > reader.Left();
    file.data = *reader.Take(std::min<std::size_t>(*size, reader.Left()));
    return file;
}

}  // namespace Halvo::Detection::Content
