// Text sources of signature databases, as the signature tool reads them.
//
// One record per line, "Name:HEXPATTERN", or a body line of the .ndb form
// "Name:0:*:HEXPATTERN" (any file type, anywhere in the file). Lines whose
// first non-blank character is '#', and blank lines, are ignored; blanks
// around a line and a trailing CR are dropped. Hex digits are case-blind.
#ifndef HALVO_COMMON_SIGNATURE_SOURCE_H_
#define HALVO_COMMON_SIGNATURE_SOURCE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/signature_file.h"

namespace Halvo::Common {

// Parses a whole source into records (attributes 0), in line order. False at
// the first line it cannot take, with `error` "line N: reason": another field
// layout, another target type or offset, wildcards or other non-hex
// characters, an odd number of hex digits, an empty pattern, an empty, overlong
// or non-UTF-8 name, or a name used before. `records` is then unspecified.
bool ParseSignatureSource(std::string_view text, std::vector<SignatureRecord>& records,
                          std::string& error);
// The same, going on past a bad line: `errors` gets "line N: reason" for each
// line it cannot take, in line order, at most `maxErrors` of them (the parse
// stops at that one). True when there are none.
bool ParseSignatureSource(std::string_view text, std::vector<SignatureRecord>& records,
                          std::vector<std::string>& errors, std::size_t maxErrors);

}  // namespace Halvo::Common

#endif  // HALVO_COMMON_SIGNATURE_SOURCE_H_
