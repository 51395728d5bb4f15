// Databases named for one scan (`halvo scan -d`), in place of the machine's.
#ifndef HALVO_DETECTION_GIVEN_DATABASES_H_
#define HALVO_DETECTION_GIVEN_DATABASES_H_

#include <memory>
#include <string>
#include <vector>

#include "detection/virus_database.h"

namespace Halvo::Detection {

// One database from the files at `paths` (engine paths), in that order:
// each a virus.db, a signature pack, or a text source in any accepted form
// (body_signature.h, signature_pack.h). A file that starts with the pack's
// magic is a pack; one named .hdb, .hsb or .ndb, or holding only text, is a
// source; anything else must decipher as a virus.db. Null, with `problems`
// naming each file that cannot be used and why, when any cannot.
std::shared_ptr<VirusDatabase> LoadGivenDatabases(const std::vector<std::u16string>& paths,
                                                  std::vector<std::string>& problems);

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_GIVEN_DATABASES_H_
