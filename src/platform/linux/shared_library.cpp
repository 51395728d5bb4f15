#include "platform/shared_library.h"

#include <dlfcn.h>

#include <mutex>

namespace Halvo::Platform {
namespace {

// dlerror's text is per thread but the last failure of any dl call on it:
// the open and the reading of its reason are kept together.
std::mutex dlMutex;

}  // namespace

void* SharedLibrary::Load(const std::string& name, std::string& error) {
    std::lock_guard<std::mutex> guard(dlMutex);
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        // The loader's text names the library ("libx.so.1: cannot open
        // shared object file: ...").
        error = text != nullptr ? std::string(text) : name + ": cannot be loaded";
    }
    return handle;
}

void* SharedLibrary::Find(const char* symbol) const { return ::dlsym(handle_, symbol); }

}  // namespace Halvo::Platform
