// The folder that holds the engine's own files, and who may have put them
// there.
#ifndef HALVO_PLATFORM_ENGINE_FOLDER_H_
#define HALVO_PLATFORM_ENGINE_FOLDER_H_

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace Halvo::Platform {

// Creates the engine's folder `folder` (with its missing parents) so that
// only the engine's side may change what it holds. On Windows the folder,
// made or found, gets a protected DACL (EngineFolderDescriptor: SYSTEM and
// the Administrators full control, the running user too when the engine
// runs unelevated, the Users read and execute), inherited by every folder and
// file below it; one found with such a DACL already is left as it is, and
// one the engine may not change (another's, seen unelevated) is used as it
// is. Elsewhere the folder is created with the usual modes (the machine root
// is the engine's user's). The error of the creation, if any.
std::error_code CreateEngineFolder(const std::filesystem::path& folder);

// Why the engine must not believe its file `file` (config.json, virus.db,
// history.dat): its owner is none of SYSTEM, the Administrators and the
// engine's own user ("it is owned by HOST\\ana"). nullopt when it may be
// used or cannot be looked at (a missing file is its reader's to report).
// Elsewhere nullopt: the machine root is the engine's user's.
std::optional<std::string> ForeignOwner(const std::filesystem::path& file);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_ENGINE_FOLDER_H_
