#include "detection/content/archive_library.h"

#ifndef HALVO_HAVE_LIBARCHIVE
#define HALVO_HAVE_LIBARCHIVE 0
#endif
#if HALVO_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

#include <array>
#include <memory>
#include <string>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {

bool LibraryArchivesSupported() { return HALVO_HAVE_LIBARCHIVE != 0; }

#if HALVO_HAVE_LIBARCHIVE
namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string LibraryError(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

bool Support(archive* a, LibraryArchive kind) {
    switch (kind) {
    case LibraryArchive::kSevenZip:
        return archive_read_support_format_7zip(a) == ARCHIVE_OK;
    case LibraryArchive::kRar:
        return archive_read_support_format_rar(a) == ARCHIVE_OK && archive_read_support_format_rar5(a) == ARCHIVE_OK;
    case LibraryArchive::kCab:
        return archive_read_support_format_cab(a) == ARCHIVE_OK;
    }
    return false;
}

}  // namespace

void DecodeLibraryArchive(std::string_view content, LibraryArchive kind, const char*, DecodeContext& context) {
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader || !Support(reader.get(), kind) ||
        archive_read_open_memory(reader.get(), content.data(), content.size()) != ARCHIVE_OK) {
        return ReportPartial(context, "", "malformed: " + LibraryError(reader.get(), "cannot open"));
    }
    std::array<char, 64 * 1024> chunk;
    std::size_t entries = 0;
    while (true) {
        if (StopRequested(context)) return;
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            // A cut or broken directory: what came before stays scanned.
            return ReportPartial(context, "", (entries == 0 ? "malformed: " : "cut short: ") +
                                                  LibraryError(reader.get(), "bad header"));
        }
        ++entries;
        const char* path = archive_entry_pathname_utf8(entry);
        if (path == nullptr) path = archive_entry_pathname(entry);
        const std::string name = path != nullptr ? path : "";
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        if (archive_entry_is_encrypted(entry)) {
            ReportPartial(context, name, "encrypted");
            continue;
        }
        // The ratio is taken against the whole archive: members of a solid
        // block have no compressed size of their own.
        MemberBuffer buffer(context, true);
        buffer.CountInput(content.size());
        std::string problem;
        while (!buffer.Full()) {
            const la_ssize_t read = archive_read_data(reader.get(), chunk.data(), chunk.size());
            if (read == 0) break;
            if (read < 0) {
                if (read == ARCHIVE_WARN) continue;
                problem = LibraryError(reader.get(), "cannot decode");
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
