/*
 * Reads an OLE2 compound file, a small file system within one file, and hands over its non-empty
 * streams as members named by their storage paths. The header gives the sector size and the starts
 * of the tables. The FAT must be read before the rest, since the directory, the mini FAT and the
 * mini stream are chains through it. Each walk along a chain takes a new generation number, by
 * which a loop is noticed. A broken chain is reported partial, and what was read before the break
 * is still used. Embedded packages and PowerPoint objects follow the stream that holds them.
 */
#include "detection/content/ole2.h"

#include <cstdint>
#include <string>
#include <vector>

#include "detection/content/bounded_reader.h"
#include "detection/content/member_buffer.h"
#include "detection/content/ole_native.h"
#include "detection/content/powerpoint.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::size_t kHeaderSize = 512;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kEntrySize = 128;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
constexpr std::uint8_t kStorage = 1;
constexpr std::uint8_t kStream = 2;
constexpr std::uint8_t kRoot = 5;

// One 128-byte directory record. `left` and `right` lead to siblings in the same storage, `child`
// to the top of the tree a storage holds; all three are indexes into the directory, with kNoEntry
// for none.
struct Entry {
    std::string name;
    std::uint8_t type = 0;
    std::uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
};

// MSI installers pack stream names, two characters to one code unit.
void AppendMsiName(std::uint32_t unit, std::string& out) {
    constexpr std::string_view kMsi = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";
    if (unit == 0x4840) {
        out.push_back('!');
    } else if (unit >= 0x4800) {
        out.push_back(kMsi[(unit - 0x4800) & 0x3f]);
    } else {
        // Twelve bits hold two characters, the first in the low six: 0x411D less 0x3800 is 0x91D,
        // whose low six bits are 29 ("T") and high six 36 ("a"), giving "Ta".
        unit -= 0x3800;
        out.push_back(kMsi[unit & 0x3f]);
        out.push_back(kMsi[(unit >> 6) & 0x3f]);
    }
}

// A directory name (UTF-16LE) as UTF-8 text for users: control characters
// such as the "\x01" of "\x01Ole10Native" written as escapes.
std::string EntryName(std::string_view raw, std::uint16_t lengthBytes) {
    std::string out;
    // The name field has 64 bytes, so a larger stated length is cut to 32 units and the loop stays
    // inside the field.
    const std::size_t units = std::min<std::size_t>(lengthBytes, 64) / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t unit = LoadU16Le(raw, i * 2);
        if (unit == 0) break;
        if (unit >= 0x3800 && unit <= 0x4840) {
            AppendMsiName(unit, out);
        } else if (unit < 0x20) {
            // The escape is four visible characters, and DeliverStreams compares names in this
            // form, so a change here must be made there too.
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[unit >> 4]);
            out.push_back(kHex[unit & 15]);
        } else if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3f)));
        } else if (unit >= 0xD800 && unit < 0xE000) {
            out.push_back('?');  // names are for users only
        } else {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3f)));
        }
    }
    return out;
}

class CompoundFile {
public:
    CompoundFile(std::string_view file, DecodeContext& context) : file_(file), context_(context) {}

    void Run() {
        if (!ReadHeader()) return;
        ReadFat();
        ReadDirectory();
        // ReadMiniFat and NameEntries use entry 0, the root, without a check of their own, so an
        // empty directory has to end the run here.
        if (entries_.empty()) return ReportPartial(context_, "", "malformed: no directory");
        ReadMiniFat();
        NameEntries();
        DeliverStreams();
    }

private:
    bool ReadHeader() {
        // The size test also covers the fixed header offsets read later: the last of the 109 FAT
        // sector ids ends at 76 + 109 * 4 = 512.
        if (file_.size() < kHeaderSize || file_.substr(0, 8) != kSignature) {
            ReportPartial(context_, "", "malformed: header");
            return false;
        }
        const std::uint16_t major = LoadU16Le(file_, 26);
        const std::uint16_t shift = LoadU16Le(file_, 30);
        const std::uint16_t miniShift = LoadU16Le(file_, 32);
        // Shift 9 means 512-byte sectors and 12 means 4096; 6 means the 64-byte mini sectors that
        // kMiniSectorSize takes for granted.
        if (LoadU16Le(file_, 28) != 0xFFFE || (shift != 9 && shift != 12) || miniShift != 6) {
            ReportPartial(context_, "", "malformed: header");
            return false;
        }
        version3_ = major == 3;
        sectorSize_ = 1u << shift;
        // Sectors that begin inside the file (the last may be cut short).
        sectorCount_ = file_.size() <= sectorSize_ ? 0
                                                   : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                         (file_.size() - sectorSize_ + sectorSize_ - 1) / sectorSize_,
                                                         kMaxRegular));
        firstDirectory_ = LoadU32Le(file_, 48);
        const std::uint32_t cutoff = LoadU32Le(file_, 56);
        miniCutoff_ = cutoff == 0 ? 4096 : cutoff;
        firstMiniFat_ = LoadU32Le(file_, 60);
        firstDifat_ = LoadU32Le(file_, 68);
        difatCount_ = LoadU32Le(file_, 72);
        marks_.assign(sectorCount_, 0);
        return true;
    }

    // The bytes of a regular sector, shorter than a sector when the file
    // ends inside it; empty when it is outside the file.
    std::string_view Sector(std::uint32_t id) const {
        if (id >= sectorCount_) return {};
        // The header takes up the first sector's place, so ids start one sector in: with 512-byte
        // sectors, id 2 begins at 1536, and a file of 1537 bytes holds one byte of it.
        const std::uint64_t offset = (static_cast<std::uint64_t>(id) + 1) * sectorSize_;
        return file_.substr(static_cast<std::size_t>(offset), sectorSize_);
    }

    // Marks a sector as visited in the walk `generation`; false when this
    // walk has visited it before (a loop).
    bool Visit(std::uint32_t id) {
        // The id must be below sectorCount_, which callers check first. Marks and generation_ both
        // start at 0, so NewWalk has to come before the first visit.
        if (marks_[id] == generation_) return false;
        marks_[id] = generation_;
        return true;
    }
    void NewWalk() {
        // A new number makes all earlier marks stale without clearing them, so starting a walk
        // stays cheap however many streams there are. When the counter wraps to 0, old marks could
        // match again, so both tables are wiped and counting restarts at 1.
        if (++generation_ == 0) {
            std::fill(marks_.begin(), marks_.end(), 0);
            std::fill(miniMarks_.begin(), miniMarks_.end(), 0);
            generation_ = 1;
        }
    }

    void AddFatSector(std::uint32_t id) {
        // Entries past the file's last sector could never be used.
        if (fat_.size() >= sectorCount_) return;
        const auto sector = Sector(id);
        if (sector.size() < sectorSize_) {
            // Only noted here, so that ReadFat reports it once however many table sectors are
            // affected.
            fatProblem_ = "malformed: allocation table outside the file";
            return;
        }
        for (std::size_t i = 0; i + 4 <= sector.size() && fat_.size() < sectorCount_; i += 4) {
            fat_.push_back(LoadU32Le(sector, i));
        }
    }

    void ReadFat() {
        // The header lists the first 109 FAT sectors; the ids of further ones are in the chain of
        // DIFAT sectors followed below.
        for (std::size_t i = 0; i < kHeaderDifatEntries; ++i) {
            const std::uint32_t id = LoadU32Le(file_, 76 + i * 4);
            if (id == kFree || id == kEndOfChain) break;
            AddFatSector(id);
        }
        NewWalk();
        std::uint32_t id = firstDifat_;
        for (std::uint32_t n = 0; n < difatCount_ && id <= kMaxRegular; ++n) {
            if (id >= sectorCount_ || !Visit(id)) {
                ReportPartial(context_, "", id >= sectorCount_ ? "malformed: sector outside the file"
                                                               : "malformed: sector chain loops");
                break;
            }
            const auto sector = Sector(id);
            if (sector.size() < sectorSize_) break;
            // The strict comparison leaves out the last four bytes, which link to the next DIFAT
            // sector: 512 bytes give 127 ids and the link at 508.
            for (std::size_t i = 0; i + 4 < sector.size(); i += 4) {
                const std::uint32_t fatId = LoadU32Le(sector, i);
                if (fatId <= kMaxRegular) AddFatSector(fatId);
            }
            id = LoadU32Le(sector, sectorSize_ - 4);
        }
        if (fatProblem_ != nullptr) ReportPartial(context_, "", fatProblem_);
    }

    // The sectors of a chain of the FAT, in order; reports a loop or a
    // sector outside the file under `name`.
    std::vector<std::uint32_t> Chain(std::uint32_t start, std::string_view name) {
        std::vector<std::uint32_t> ids;
        NewWalk();
        for (std::uint32_t id = start; id != kEndOfChain;) {
            // A free mark ends the chain without a report. Whatever ends it, the ids gathered so
            // far are returned, and as none is taken twice there are at most sectorCount_ of them.
            if (id >= sectorCount_ || id >= fat_.size()) {
                if (id != kFree) ReportPartial(context_, name, "malformed: sector outside the file");
                break;
            }
            if (!Visit(id)) {
                ReportPartial(context_, name, "malformed: sector chain loops");
                break;
            }
            ids.push_back(id);
            id = fat_[id];
        }
        return ids;
    }

    void ReadDirectory() {
        std::string bytes;
        for (const auto id : Chain(firstDirectory_, "")) bytes.append(Sector(id));
        for (std::size_t at = 0; at + kEntrySize <= bytes.size(); at += kEntrySize) {
            const std::string_view raw(bytes.data() + at, kEntrySize);
            Entry entry;
            entry.name = EntryName(raw, LoadU16Le(raw, 64));
            entry.type = static_cast<std::uint8_t>(raw[66]);
            entry.left = LoadU32Le(raw, 68);
            entry.right = LoadU32Le(raw, 72);
            entry.child = LoadU32Le(raw, 76);
            entry.start = LoadU32Le(raw, 116);
            // In version 3 files the upper half of the size field is ignored, and the size is the
            // low 32 bits alone.
            entry.size = static_cast<std::uint64_t>(LoadU32Le(raw, 120)) |
                         (version3_ ? 0 : static_cast<std::uint64_t>(LoadU32Le(raw, 124)) << 32);
            // Unused records are kept too: left, right and child are positions in this list, and
            // leaving one out would shift the rest.
            entries_.push_back(std::move(entry));
        }
    }

    void ReadMiniFat() {
        for (const auto id : Chain(firstMiniFat_, "")) {
            const auto sector = Sector(id);
            for (std::size_t i = 0; i + 4 <= sector.size(); i += 4) miniFat_.push_back(LoadU32Le(sector, i));
        }
        // The root's own chain holds the mini stream, from which mini sectors are cut. Only its
        // sector ids are kept, enough to locate a mini sector without joining the stream in
        // memory.
        if (entries_[0].type == kRoot && entries_[0].start <= kMaxRegular) {
            miniStream_ = Chain(entries_[0].start, "");
        }
    }

    // Links each entry reachable from the root to the storage that holds it.
    void NameEntries() {
        // Entries the walk doesn't reach stay at kNoEntry. DeliverStreams goes by the list, not
        // the tree, so such streams are still handed over, under their bare names.
        parents_.assign(entries_.size(), kNoEntry);
        std::vector<bool> seen(entries_.size(), false);
        struct Step {
            std::uint32_t id;
            std::uint32_t parent;
        };
        seen[0] = true;
        // An explicit stack, because the tree's depth comes from the file and recursion could
        // exhaust the call stack.
        std::vector<Step> pending{{entries_[0].child, 0}};
        while (!pending.empty()) {
            const Step step = pending.back();
            pending.pop_back();
            // kNoEntry drops out here as out of range. Placing an entry only once also keeps
            // parents_ free of cycles, which PathOf relies on.
            if (step.id >= entries_.size() || seen[step.id]) continue;
            seen[step.id] = true;
            const Entry& entry = entries_[step.id];
            parents_[step.id] = step.parent;
            // Siblings share this entry's parent, while a storage's child lies inside the storage
            // itself.
            pending.push_back({entry.left, step.parent});
            pending.push_back({entry.right, step.parent});
            if (entry.type == kStorage) pending.push_back({entry.child, step.id});
        }
    }

    // "Storage/Sub/Stream" below the root, at most kMaxPathDepth storages
    // deep (deeper ones are left out of the name).
    std::string PathOf(std::uint32_t id) const {
        constexpr int kMaxPathDepth = 32;
        std::string path = entries_[id].name;
        std::uint32_t at = parents_[id];
        // Stops at entry 0, so the root's name is no part of the path. A stream under 33 storages
        // gets the nearest 32 names with ".../" in front.
        for (int depth = 0; at != kNoEntry && at != 0; ++depth) {
            if (depth == kMaxPathDepth) {
                path.insert(0, ".../");
                break;
            }
            path.insert(0, entries_[at].name + "/");
            at = parents_[at];
        }
        return path;
    }

    // The stream's bytes from the FAT (or the mini FAT, for small streams).
    void ReadStream(const Entry& entry, const std::string& name, MemberBuffer& out) {
        std::uint64_t left = entry.size;
        // With a cutoff of 4096, a stream of 4095 bytes is read through the mini FAT and one of
        // 4096 through the FAT.
        const bool mini = entry.size < miniCutoff_;
        const std::uint32_t unit = mini ? kMiniSectorSize : sectorSize_;
        const char* problem = nullptr;
        NewWalk();
        // Sized at first use, when ReadMiniFat has filled the table. The zeros can't match, as
        // generation_ is at least 1 after NewWalk.
        if (mini && miniMarks_.size() != miniFat_.size()) miniMarks_.assign(miniFat_.size(), 0);
        std::uint32_t id = entry.start;
        std::size_t steps = 0;
        // A full buffer ends the walk with no problem set, because DeliverMember reports the
        // limit.
        while (left > 0 && !out.Full()) {
            if (id == kEndOfChain || id == kFree) {
                problem = "malformed: sector chain shorter than the stream";
                break;
            }
            std::string_view bytes;
            std::uint32_t next = kEndOfChain;
            if (mini) {
                if (id >= miniFat_.size()) {
                    problem = "malformed: sector outside the file";
                    break;
                }
                if (miniMarks_[id] == generation_) {
                    problem = "malformed: sector chain loops";
                    break;
                }
                miniMarks_[id] = generation_;
                const std::uint64_t offset = static_cast<std::uint64_t>(id) * kMiniSectorSize;
                // Mini sector 10 starts at byte 640 of the mini stream; with 512-byte sectors that
                // is index 1 in its chain, 128 bytes in. As 64 divides the sector size, a mini
                // sector never straddles two sectors.
                const std::uint64_t index = offset / sectorSize_;
                if (index >= miniStream_.size()) {
                    problem = "malformed: sector outside the file";
                    break;
                }
                // The file's last sector may be cut short: the mini sector
                // must lie within what it holds.
                const std::string_view holder = Sector(miniStream_[index]);
                const std::size_t within = static_cast<std::size_t>(offset % sectorSize_);
                if (within >= holder.size()) {
                    problem = "malformed: sector outside the file";
                    break;
                }
                bytes = holder.substr(within, kMiniSectorSize);
                next = miniFat_[id];
            } else {
                if (id >= sectorCount_ || id >= fat_.size()) {
                    problem = "malformed: sector outside the file";
                    break;
                }
                if (!Visit(id)) {
                    problem = "malformed: sector chain loops";
                    break;
                }
                bytes = Sector(id);
                next = fat_[id];
            }
            // The last unit is used only as far as the stream goes: 100 bytes in mini sectors take
            // 64, then 36. A sector cut by the end of the file is accepted if it still holds that
            // much.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, unit));
            if (bytes.size() < take) {
                out.Append(bytes);
                problem = "cut short";
                break;
            }
            out.Append(bytes.substr(0, take));
            left -= take;
            id = next;
            // Asked once every 4096 sectors to keep the check cheap. This returns without a
            // report, and DeliverStreams asks again before it delivers anything.
            if (++steps % 4096 == 0 && StopRequested(context_)) return;
        }
        if (problem != nullptr) ReportPartial(context_, name, problem);
    }

    void DeliverStreams() {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& entry = entries_[i];
            if (entry.type != kStream || entry.size == 0) continue;
            if (StopRequested(context_)) return;
            const std::string name = PathOf(static_cast<std::uint32_t>(i));
            MemberBuffer stream(context_, false);
            ReadStream(entry, name, stream);
            if (StopRequested(context_)) return;
            if (entry.name == "EncryptedPackage") ReportPartial(context_, name, "encrypted");
            // Bit 0x0100 of the word at offset 10 marks an encrypted Word document, and reading
            // that word takes 12 bytes. The stream is still handed over, as it is stored.
            if (entry.name == "WordDocument" && stream.Size() >= 12 &&
                (LoadU16Le(stream.Bytes(), 10) & 0x0100) != 0) {
                ReportPartial(context_, name, "encrypted");
            }
            // The stream itself goes first, then the objects found in it. A false from any of
            // these calls ends the whole decode.
            if (!DeliverMember(context_, name, stream)) return;
            if (entry.name == "\\x01Ole10Native" && !DeliverPackage(name, stream.Bytes())) return;
            if (entry.name == "PowerPoint Document" && !DeliverPowerPointObjects(stream.Bytes(), name, context_)) return;
        }
    }

    // The file in a "\x01Ole10Native" stream: a 32-bit size, then a package.
    bool DeliverPackage(const std::string& streamName, std::string_view stream) {
        // True means "go on": a stream with no readable package is not reported, and its raw bytes
        // have already been delivered.
        if (stream.size() < 4) return true;
        const auto file = ParsePackage(stream.substr(4));
        if (!file) return true;
        // The file is named below its stream, as in "\x01Ole10Native/a.txt", or "package" when it
        // states no name.
        const std::string name = streamName + "/" + (file->name.empty() ? "package" : file->name);
        if (file->cut) ReportPartial(context_, name, "cut short");
        MemberBuffer buffer(context_, false);
        buffer.Append(file->data);
        return DeliverMember(context_, name, buffer);
    }

    std::string_view file_;
    DecodeContext& context_;
    bool version3_ = true;
    std::uint32_t sectorSize_ = 512;
    std::uint32_t sectorCount_ = 0;
    std::uint32_t firstDirectory_ = kEndOfChain;
    std::uint32_t miniCutoff_ = 4096;
    std::uint32_t firstMiniFat_ = kEndOfChain;
    std::uint32_t firstDifat_ = kEndOfChain;
    std::uint32_t difatCount_ = 0;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> miniFat_;
    // Sector ids of the mini stream in order: the one at index n holds the bytes from n *
    // sectorSize_ on.
    std::vector<std::uint32_t> miniStream_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> parents_;
    std::vector<std::uint32_t> marks_;
    // Indexed by mini sector, not by sector, but compared with the same generation_ as marks_, so
    // NewWalk has to wipe both.
    std::vector<std::uint32_t> miniMarks_;
    std::uint32_t generation_ = 0;
    const char* fatProblem_ = nullptr;
};

// Content shorter than the signature yields a shorter view, which compares unequal and gives 0.
int Bid(std::string_view content) { return content.substr(0, 8) == kSignature ? 95 : 0; }

void Decode(std::string_view content, DecodeContext& context) { CompoundFile(content, context).Run(); }

}  // namespace

const Format kOle2Format{"ole2", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
