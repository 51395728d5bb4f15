/*
 * Unpacks CHM, SZDD and KWAJ content with libmspack, which reads the content as a file named
 * "input" and writes each member to one named "output". DecodeMspack sets up a Run, which installs
 * its state for the thread; the function for the kind then creates a decompressor, opens the
 * content and passes each extraction through Run::Member. The callbacks find the content, the
 * current member's buffer and the memory count through tCurrent. A decompressor must be destroyed
 * while its Run still lives, because its frees go through that state. Without libmspack, the
 * content is only reported partial.
 */
#include "detection/content/mspack_library.h"

#if HALVO_HAVE_MSPACK
#include <mspack.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {

#if HALVO_HAVE_MSPACK
namespace {

constexpr const char* kInput = "input";
constexpr const char* kOutput = "output";

struct MemoryFile {
    bool output;
    std::size_t position;
};

// The library's view of the two files. The library hands copies of `base`
// to its decoders, so the callbacks find the run's state through tCurrent,
// never through the system pointer they are given.
struct MemorySystem {
    mspack_system base;
    std::string_view input;
    MemberBuffer* output = nullptr;
    // Held by pointer so that a handle given to the library stays put when the vector grows.
    // Handles live until the run ends, which is why Close has nothing to do.
    std::vector<std::unique_ptr<MemoryFile>> files;
    std::uint64_t allocated = 0;
};

// The system of the run on this thread.
thread_local MemorySystem* tCurrent = nullptr;

// Accepts just the two names, each in its one direction, so no name reaches the real file system.
// Each open gets a position of its own.
mspack_file* Open(mspack_system*, const char* filename, int mode) {
    MemorySystem* system = tCurrent;
    const bool output = std::strcmp(filename, kOutput) == 0 && mode == MSPACK_SYS_OPEN_WRITE;
    const bool input = std::strcmp(filename, kInput) == 0 && mode == MSPACK_SYS_OPEN_READ;
    if (!output && !input) return nullptr;
    system->files.push_back(std::make_unique<MemoryFile>(MemoryFile{output, 0}));
    return reinterpret_cast<mspack_file*>(system->files.back().get());
}

void Close(mspack_file*) {}

int Read(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<MemoryFile*>(file);
    if (f->output || bytes < 0) return -1;
    const std::string_view input = tCurrent->input;
    // The position never passes the end, since Seek refuses such a target, so the subtraction
    // can't wrap. With 100 bytes and position 90, a request for 32 returns 10 and the next returns
    // 0, which means end of file, not an error.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(bytes), input.size() - f->position);
    std::memcpy(buffer, input.data() + f->position, count);
    f->position += count;
    return static_cast<int>(count);
}

int Write(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<MemoryFile*>(file);
    if (!f->output || bytes < 0 || tCurrent->output == nullptr) return -1;
    // A member at its limit fails the write, which ends the extraction.
    if (!tCurrent->output->Append(std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(bytes)))) return -1;
    return bytes;
}

int Seek(mspack_file* file, off_t offset, int mode) {
    auto* f = reinterpret_cast<MemoryFile*>(file);
    if (f->output) return -1;
    const auto size = static_cast<long long>(tCurrent->input.size());
    long long target = offset;
    if (mode == MSPACK_SYS_SEEK_CUR) target += static_cast<long long>(f->position);
    if (mode == MSPACK_SYS_SEEK_END) target += size;
    // The end itself is a valid target. A refused seek leaves the position as it was: from 40 in
    // 100 bytes, a relative -50 gives -10 and fails.
    if (target < 0 || target > size) return -1;
    f->position = static_cast<std::size_t>(target);
    return 0;
}

off_t Tell(mspack_file* file) { return static_cast<off_t>(reinterpret_cast<MemoryFile*>(file)->position); }

void Message(mspack_file*, const char*, ...) {}

// Each block carries its size before it, so that frees can be counted.
// Blocks are zeroed: the library's KWAJ reader frees a header field that an
// early error leaves unset.
void* Alloc(mspack_system*, std::size_t bytes) {
    MemorySystem* system = tCurrent;
    // Comparing against what is left, not adding to what is used, keeps a huge request from
    // overflowing the test. With 60 MiB in use, a request above 4 MiB fails. The block's own
    // header is not counted.
    if (bytes > kMspackMemoryLimit - std::min(system->allocated, kMspackMemoryLimit)) return nullptr;
    auto* block = static_cast<std::uint64_t*>(std::calloc(1, bytes + sizeof(std::uint64_t) * 2));
    if (block == nullptr) return nullptr;
    block[0] = bytes;
    system->allocated += bytes;
    // Two words are skipped though only one is used, so the pointer keeps the alignment of
    // calloc's block up to 16 bytes. Free must step back by the same two.
    return block + 2;
}

void Free(void* pointer) {
    if (pointer == nullptr) return;
    auto* block = static_cast<std::uint64_t*>(pointer) - 2;
    tCurrent->allocated -= block[0];
    std::free(block);
}

// The library passes the source first, the reverse of memmove.
void Copy(void* source, void* destination, std::size_t bytes) { std::memmove(destination, source, bytes); }

const char* ErrorText(int code) {
    switch (code) {
    case MSPACK_ERR_READ:
    case MSPACK_ERR_SEEK:
        return "cut short";
    case MSPACK_ERR_NOMEMORY:
        return "decoder memory limit";
    case MSPACK_ERR_SIGNATURE:
    case MSPACK_ERR_DATAFORMAT:
        return "malformed: header";
    case MSPACK_ERR_CHECKSUM:
        return "malformed: checksum mismatch";
    case MSPACK_ERR_DECRUNCH:
        return "malformed: compressed data";
    default:
        return "malformed";
    }
}

class Run {
public:
    Run(std::string_view content, DecodeContext& context) : context_(context) {
        system_.base = {&Open, &Close, &Read, &Write, &Seek, &Tell, &Message, &Alloc, &Free, &Copy, nullptr};
        system_.input = content;
        previous_ = tCurrent;
        tCurrent = &system_;
    }
    // Puts back the state found at the start, so a run nested in another on the same thread leaves
    // the outer one working.
    ~Run() { tCurrent = previous_; }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    mspack_system* System() { return &system_.base; }

    // Extracts one member through `extract` (which writes "output").
    template <typename Extract>
    bool Member(const std::string& name, Extract extract) {
        MemberBuffer buffer(context_, true);
        // The ratio is taken against the whole content, so each member of a CHM file gets the same
        // bound, however small its own share of the input.
        buffer.CountInput(system_.input.size());
        system_.output = &buffer;
        const int status = extract();
        system_.output = nullptr;
        // When the buffer is full, the library's error only echoes the refused write, and
        // DeliverMember reports the limit instead. Bytes written before an error are delivered
        // either way.
        if (status != MSPACK_ERR_OK && !buffer.Full()) ReportPartial(context_, name, ErrorText(status));
        return DeliverMember(context_, name, buffer);
    }

private:
    MemorySystem system_;
    MemorySystem* previous_;
    DecodeContext& context_;
};

void DecodeChm(Run& run, DecodeContext& context) {
    mschm_decompressor* chm = mspack_create_chm_decompressor(run.System());
    if (chm == nullptr) return ReportPartial(context, "", "decoder memory limit");
    mschmd_header* header = chm->open(chm, kInput);
    if (header == nullptr) {
        ReportPartial(context, "", ErrorText(chm->last_error(chm)));
    } else {
        for (mschmd_file* file = header->files; file != nullptr; file = file->next) {
            if (file->length <= 0) continue;
            if (StopRequested(context)) break;
            const std::string name = file->filename != nullptr ? file->filename : "";
            if (!run.Member(name, [&] { return chm->extract(chm, file, kOutput); })) break;
        }
        // The file list belongs to the header, so the loop leaves by break, not return, and the
        // header is closed only once the list is done with.
        chm->close(chm, header);
    }
    mspack_destroy_chm_decompressor(chm);
}

void DecodeSzdd(Run& run, DecodeContext& context) {
    msszdd_decompressor* szdd = mspack_create_szdd_decompressor(run.System());
    if (szdd == nullptr) return ReportPartial(context, "", "decoder memory limit");
    if (msszddd_header* header = szdd->open(szdd, kInput)) {
        // The result can be ignored: this is the only member, and the header has to be closed
        // whatever it says.
        run.Member("", [&] { return szdd->extract(szdd, header, kOutput); });
        szdd->close(szdd, header);
    } else {
        ReportPartial(context, "", ErrorText(szdd->last_error(szdd)));
    }
    mspack_destroy_szdd_decompressor(szdd);
}

void DecodeKwaj(Run& run, DecodeContext& context) {
    mskwaj_decompressor* kwaj = mspack_create_kwaj_decompressor(run.System());
    if (kwaj == nullptr) return ReportPartial(context, "", "decoder memory limit");
    if (mskwajd_header* header = kwaj->open(kwaj, kInput)) {
        const std::string name = header->filename != nullptr ? header->filename : "";
        run.Member(name, [&] { return kwaj->extract(kwaj, header, kOutput); });
        kwaj->close(kwaj, header);
    } else {
        ReportPartial(context, "", ErrorText(kwaj->last_error(kwaj)));
    }
    mspack_destroy_kwaj_decompressor(kwaj);
}

}  // namespace

void DecodeMspack(std::string_view content, MspackFormat kind, const char*, DecodeContext& context) {
    Run run(content, context);
    switch (kind) {
    case MspackFormat::kChm:
        return DecodeChm(run, context);
    case MspackFormat::kSzdd:
        return DecodeSzdd(run, context);
    case MspackFormat::kKwaj:
        return DecodeKwaj(run, context);
    }
}
#else
void DecodeMspack(std::string_view, MspackFormat, const char* formatName, DecodeContext& context) {
    ReportPartial(context, "", std::string(formatName) + ": not supported in this build");
}
#endif

}  // namespace Halvo::Detection::Content
