#include "platform/shared_library.h"

namespace Halvo::Platform {

std::optional<SharedLibrary> SharedLibrary::Open(std::string_view fileName, std::string& error) {
    const std::string name(fileName);
    // A bare file name: a folder (or, on Windows, a drive) in it would take
    // the library from wherever the name points.
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) {
        error = "'" + name + "' is not the file name of a library";
        return std::nullopt;
    }
    void* handle = Load(name, error);
    if (handle == nullptr) return std::nullopt;
    return SharedLibrary(handle);
}

}  // namespace Halvo::Platform
