// Libraries loaded at run time, at the first use of what they do: a library
// the engine links is mapped and relocated, with all it pulls in, at every
// start of every process of the engine, although most runs never call it.
#ifndef HALVO_PLATFORM_SHARED_LIBRARY_H_
#define HALVO_PLATFORM_SHARED_LIBRARY_H_

#include <optional>
#include <string>
#include <string_view>

namespace Halvo::Platform {

// One loaded library. It stays loaded for the rest of the process (there is
// no close): the entry points found in it stay valid, and a library is not
// worth unloading once something used it.
class SharedLibrary {
public:
    // Loads the library named `fileName`, a bare file name with no folder:
    // its stable name on Linux ("libarchive.so.13", the system's library
    // search); on Windows a DLL from the system folder or else from the
    // folder of the module holding the engine, never from the current
    // folder nor PATH. Nullopt, with the system's reason naming the
    // library in `error`, when it cannot be loaded.
    static std::optional<SharedLibrary> Open(std::string_view fileName, std::string& error);

    // The address of the entry point `symbol`; null where the library has
    // none of that name.
    void* Find(const char* symbol) const;

    // Sets `entry` to the entry point `symbol` as its function type; false
    // (and `entry` null) where the library has none.
    template <typename Function>
    bool Bind(const char* symbol, Function& entry) const {
        entry = reinterpret_cast<Function>(Find(symbol));
        return entry != nullptr;
    }

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    // The system's load of the library `fileName` (checked to be a bare file
    // name); null, with the system's reason in `error`, when it fails.
    static void* Load(const std::string& fileName, std::string& error);
    void* handle_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_SHARED_LIBRARY_H_
