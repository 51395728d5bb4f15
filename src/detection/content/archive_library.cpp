// libarchive is loaded at the first archive it is asked to read, not linked:
// with what it pulls in (XML, ICU, crypto, compression libraries) it would
// be mapped and relocated at every start of every engine process, over a
// millisecond each time, although most scans meet no 7z, RAR or cab file.
// Its headers give the types and constants; its soname fixes the ABI.
#include "detection/content/archive_library.h"

#ifndef HALVO_HAVE_LIBARCHIVE
#define HALVO_HAVE_LIBARCHIVE 0
#endif
#if HALVO_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "detection/content/member_buffer.h"
#include "detection/testing.h"
#include "platform/shared_library.h"

namespace Halvo::Detection::Content {

bool LibraryArchivesSupported() { return HALVO_HAVE_LIBARCHIVE != 0; }

#if HALVO_HAVE_LIBARCHIVE
namespace {

// Its soname: the ABI these headers describe (the only build with the
// library is the Linux one).
constexpr const char* kLibraryName = "libarchive.so.13";

// The entry points used, bound once from the loaded library.
struct ArchiveCalls {
    decltype(&::archive_read_new) readNew = nullptr;
    decltype(&::archive_read_free) readFree = nullptr;
    decltype(&::archive_error_string) errorString = nullptr;
    decltype(&::archive_read_support_format_7zip) support7zip = nullptr;
    decltype(&::archive_read_support_format_rar) supportRar = nullptr;
    decltype(&::archive_read_support_format_rar5) supportRar5 = nullptr;
    decltype(&::archive_read_support_format_cab) supportCab = nullptr;
    decltype(&::archive_read_open_memory) openMemory = nullptr;
    decltype(&::archive_read_next_header) nextHeader = nullptr;
    decltype(&::archive_read_data) readData = nullptr;
    decltype(&::archive_entry_pathname_utf8) entryPathnameUtf8 = nullptr;
    decltype(&::archive_entry_pathname) entryPathname = nullptr;
    decltype(&::archive_entry_filetype) entryFiletype = nullptr;
    decltype(&::archive_entry_is_encrypted) entryIsEncrypted = nullptr;
};

// The outcome of one load: the calls, or why there are none.
struct Binding {
    ArchiveCalls calls;
    std::string error;  // empty when every call is bound
};

bool BindAll(const Platform::SharedLibrary& library, ArchiveCalls& c, std::string& missing) {
    const auto bind = [&](const char* symbol, auto& entry) {
        if (!missing.empty()) return;
        if (!library.Bind(symbol, entry)) missing = symbol;
    };
    bind("archive_read_new", c.readNew);
    bind("archive_read_free", c.readFree);
    bind("archive_error_string", c.errorString);
    bind("archive_read_support_format_7zip", c.support7zip);
    bind("archive_read_support_format_rar", c.supportRar);
    bind("archive_read_support_format_rar5", c.supportRar5);
    bind("archive_read_support_format_cab", c.supportCab);
    bind("archive_read_open_memory", c.openMemory);
    bind("archive_read_next_header", c.nextHeader);
    bind("archive_read_data", c.readData);
    bind("archive_entry_pathname_utf8", c.entryPathnameUtf8);
    bind("archive_entry_pathname", c.entryPathname);
    bind("archive_entry_filetype", c.entryFiletype);
    bind("archive_entry_is_encrypted", c.entryIsEncrypted);
    return missing.empty();
}

// The current binding (null until the first use), and every one made: a
// binding is never freed, so a decode that read the pointer keeps valid
// calls even when a test makes the next use load again.
std::mutex loadMutex;
std::string libraryName = kLibraryName;     // guarded by loadMutex
std::list<Binding> bindings;                // guarded by loadMutex
std::atomic<const Binding*> current{nullptr};

const Binding& Loaded() {
    if (const Binding* binding = current.load(std::memory_order_acquire)) return *binding;
    std::lock_guard<std::mutex> guard(loadMutex);
    if (const Binding* binding = current.load(std::memory_order_acquire)) return *binding;
    Binding& binding = bindings.emplace_back();
    std::string why;
    const std::optional<Platform::SharedLibrary> library = Platform::SharedLibrary::Open(libraryName, why);
    std::string missing;
    if (!library) {
        binding.error = "the archive library could not be loaded: " + why;
    } else if (!BindAll(*library, binding.calls, missing)) {
        binding.calls = {};
        binding.error = "the archive library could not be loaded: " + libraryName + " lacks " + missing;
    }
    current.store(&binding, std::memory_order_release);
    return binding;
}

struct ArchiveFree {
    const ArchiveCalls* calls;
    void operator()(archive* a) const { calls->readFree(a); }
};

std::string LibraryError(const ArchiveCalls& c, archive* a, const char* fallback) {
    const char* text = a != nullptr ? c.errorString(a) : nullptr;
    return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

bool Support(const ArchiveCalls& c, archive* a, LibraryArchive kind) {
    switch (kind) {
    case LibraryArchive::kSevenZip:
        return c.support7zip(a) == ARCHIVE_OK;
    case LibraryArchive::kRar:
        return c.supportRar(a) == ARCHIVE_OK && c.supportRar5(a) == ARCHIVE_OK;
    case LibraryArchive::kCab:
        return c.supportCab(a) == ARCHIVE_OK;
    }
    return false;
}

}  // namespace

void DecodeLibraryArchive(std::string_view content, LibraryArchive kind, const char* formatName,
                          DecodeContext& context) {
    const Binding& binding = Loaded();
    // Without the library nothing of the archive is read: not examined.
    if (!binding.error.empty()) return ReportPartial(context, "", std::string(formatName) + ": " + binding.error);
    const ArchiveCalls& c = binding.calls;
    std::unique_ptr<archive, ArchiveFree> reader(c.readNew(), ArchiveFree{&c});
    if (!reader || !Support(c, reader.get(), kind) ||
        c.openMemory(reader.get(), content.data(), content.size()) != ARCHIVE_OK) {
        return ReportPartial(context, "", "malformed: " + LibraryError(c, reader.get(), "cannot open"));
    }
    std::array<char, 64 * 1024> chunk;
    std::size_t entries = 0;
    while (true) {
        if (StopRequested(context)) return;
        archive_entry* entry = nullptr;
        const int status = c.nextHeader(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            // A cut or broken directory: what came before stays scanned.
            return ReportPartial(context, "", (entries == 0 ? "malformed: " : "cut short: ") +
                                                  LibraryError(c, reader.get(), "bad header"));
        }
        ++entries;
        const char* path = c.entryPathnameUtf8(entry);
        if (path == nullptr) path = c.entryPathname(entry);
        const std::string name = path != nullptr ? path : "";
        if (c.entryFiletype(entry) != AE_IFREG) continue;
        if (c.entryIsEncrypted(entry)) {
            ReportPartial(context, name, "encrypted");
            continue;
        }
        // The ratio is taken against the whole archive: members of a solid
        // block have no compressed size of their own.
        MemberBuffer buffer(context, true);
        buffer.CountInput(content.size());
        std::string problem;
        while (!buffer.Full()) {
            const la_ssize_t read = c.readData(reader.get(), chunk.data(), chunk.size());
            if (read == 0) break;
            if (read < 0) {
                if (read == ARCHIVE_WARN) continue;
                problem = LibraryError(c, reader.get(), "cannot decode");
                break;
            }
            buffer.Append(std::string_view(chunk.data(), static_cast<std::size_t>(read)));
            if (StopRequested(context)) return;
        }
        if (!problem.empty()) ReportPartial(context, name, "cannot decode: " + problem);
        if (!DeliverMember(context, name, buffer)) return;
        // Past a member cut at a limit, the rest of a solid block would be
        // decoded only to be skipped; past a decoding error the library's
        // state is not to be trusted further.
        if (buffer.Full() || !problem.empty()) {
            return ReportPartial(context, "", "members after " + (name.empty() ? std::string("a cut member") : name) +
                                                  " not examined");
        }
    }
}
#else
void DecodeLibraryArchive(std::string_view, LibraryArchive, const char* formatName, DecodeContext& context) {
    ReportPartial(context, "", std::string(formatName) + ": not supported in this build");
}
#endif

}  // namespace Halvo::Detection::Content

namespace Halvo::Detection {

#if HALVO_HAVE_LIBARCHIVE
void TestHooks::SetArchiveLibraryName(std::string_view fileName) {
    std::lock_guard<std::mutex> guard(Content::loadMutex);
    Content::libraryName = fileName.empty() ? std::string(Content::kLibraryName) : std::string(fileName);
    Content::current.store(nullptr, std::memory_order_release);
}
#else
void TestHooks::SetArchiveLibraryName(std::string_view) {}
#endif

}  // namespace Halvo::Detection
