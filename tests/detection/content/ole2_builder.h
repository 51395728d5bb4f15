// Builds small OLE2 compound files (512-byte sectors, mini stream for
// streams under 4096 bytes) for the tests, and tells where their parts are
// so that a test can break them.
#ifndef HALVO_TESTS_DETECTION_CONTENT_OLE2_BUILDER_H_
#define HALVO_TESTS_DETECTION_CONTENT_OLE2_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "detection/content/decode_recorder.h"

namespace Halvo::Testing {

// Node i of the list becomes directory entry i + 1, the same numbering that `parent` uses. Names
// are cut to 31 UTF-16 units when written.
struct Ole2Node {
    std::u16string name;
    bool storage = false;
    std::string bytes;
    int parent = 0;  // index in the list + 1 of the storage holding it; 0: the root
};

struct Ole2File {
    std::string bytes;
    // Streams of 4096 bytes or more have a regular sector number here, shorter ones a number in
    // the mini stream, and storages and empty streams 0xFFFFFFFE. Only the first kind may be
    // passed to SetFat.
    std::vector<std::uint32_t> starts;  // first sector of each node's stream
    std::uint32_t directoryStart = 0;
    std::size_t fatOffset = 0;          // where the FAT's first sector is in `bytes`

    // Points the FAT entry of `sector` at `next`.
    void SetFat(std::uint32_t sector, std::uint32_t next) {
        const std::string value = U32Le(next);
        // Entries are four bytes each. The FAT's sectors lie one after another in the file, so the
        // plain offset also holds for sectors past the first 128.
        bytes.replace(fatOffset + sector * 4, 4, value);
    }
    // Sets the size of the directory entry `entry` (0 is the root).
    void SetSize(std::size_t entry, std::uint32_t size) {
        // Skips the 512-byte header, then the sectors before the directory, then 128 bytes per
        // entry; the size field is at 120 within the entry. This relies on the directory's sectors
        // being contiguous, as BuildOle2 lays them out.
        bytes.replace(512 + (directoryStart * 512) + entry * 128 + 120, 4, U32Le(size));
    }
};

// Lays out the large streams in node order, then the mini stream, the mini FAT, the directory and
// last the FAT. The order matters: directory entries need the streams' first sectors, the FAT has
// to cover all sectors before it, and the header, though first in the file, needs the positions of
// all these.
inline Ole2File BuildOle2(const std::vector<Ole2Node>& nodes) {
    constexpr std::uint32_t kEnd = 0xFFFFFFFE;
    std::vector<std::string> sectors;
    std::vector<std::uint32_t> fat;
    // Appends data as consecutive sectors, the last padded with zeros, and returns the number of
    // the first. Empty data takes no sector and yields the end mark.
    auto chain = [&](const std::string& data) -> std::uint32_t {
        if (data.empty()) return kEnd;
        const auto start = static_cast<std::uint32_t>(sectors.size());
        for (std::size_t at = 0; at < data.size(); at += 512) {
            std::string sector = data.substr(at, 512);
            sector.resize(512, '\0');
            sectors.push_back(sector);
            // The sector has already been added, so the count is the number of the next one. For
            // 1100 bytes starting at sector 0 the entries become 1, 2, 3, and the last is then
            // overwritten with the end mark.
            fat.push_back(static_cast<std::uint32_t>(sectors.size()));
        }
        fat.back() = kEnd;
        return start;
    };
    Ole2File out;
    std::string miniStream;
    std::vector<std::uint32_t> miniFat;
    for (const auto& node : nodes) {
        if (node.storage || node.bytes.empty()) {
            out.starts.push_back(kEnd);
        } else if (node.bytes.size() >= 4096) {
            out.starts.push_back(chain(node.bytes));
        } else {
            // Exact, because each stream is padded to a multiple of 64 before it is appended. A
            // stream of 100 bytes takes 128, two mini sectors.
            const auto start = static_cast<std::uint32_t>(miniStream.size() / 64);
            std::string padded = node.bytes;
            padded.resize((padded.size() + 63) / 64 * 64, '\0');
            miniStream += padded;
            for (std::size_t i = 0; i < padded.size() / 64; ++i) miniFat.push_back(start + static_cast<std::uint32_t>(i) + 1);
            miniFat.back() = kEnd;
            out.starts.push_back(start);
        }
    }
    // The mini stream is itself kept in regular sectors; the root entry below records where it
    // starts and how long it is.
    const std::uint32_t miniStreamStart = chain(miniStream);
    std::string miniFatBytes;
    for (const auto id : miniFat) miniFatBytes += U32Le(id);
    const std::uint32_t miniFatStart = chain(miniFatBytes);

    // Directory: the root, then the nodes; siblings chained through "right".
    std::vector<std::string> entries(nodes.size() + 1, std::string(128, '\0'));
    // For each entry the first and latest child so far, 0xFFFFFFFF for none. The latest is the one
    // the next sibling gets linked to.
    std::vector<std::uint32_t> firstChild(nodes.size() + 1, 0xFFFFFFFF), lastChild(nodes.size() + 1, 0xFFFFFFFF);
    auto setU32 = [](std::string& entry, std::size_t at, std::uint32_t value) { entry.replace(at, 4, U32Le(value)); };
    for (auto& entry : entries) {
        // Left sibling, right sibling and child, all set to none; zero would instead point at the
        // root entry.
        setU32(entry, 68, 0xFFFFFFFF);
        setU32(entry, 72, 0xFFFFFFFF);
        setU32(entry, 76, 0xFFFFFFFF);
    }
    auto setName = [](std::string& entry, const std::u16string& name) {
        for (std::size_t i = 0; i < name.size() && i < 31; ++i) entry.replace(i * 2, 2, U16Le(name[i]));
        // The length is in bytes and counts the terminator: "Data" gives (4 + 1) * 2 = 10.
        entry.replace(64, 2, U16Le(static_cast<std::uint16_t>((std::min<std::size_t>(name.size(), 31) + 1) * 2)));
    };
    setName(entries[0], u"Root Entry");
    entries[0][66] = 5;
    setU32(entries[0], 116, miniStreamStart);
    setU32(entries[0], 120, static_cast<std::uint32_t>(miniStream.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto& entry = entries[i + 1];
        setName(entry, nodes[i].name);
        entry[66] = nodes[i].storage ? 1 : 2;
        setU32(entry, 116, out.starts[i]);
        setU32(entry, 120, static_cast<std::uint32_t>(nodes[i].bytes.size()));
        const int parent = nodes[i].parent;
        const auto id = static_cast<std::uint32_t>(i + 1);
        // The parent points at its first child, and each later child hangs on the right link of
        // the one before. The siblings thus form a plain list in node order, not a balanced tree.
        if (firstChild[parent] == 0xFFFFFFFF) {
            firstChild[parent] = id;
            setU32(entries[parent], 76, id);
        } else {
            setU32(entries[lastChild[parent]], 72, id);
        }
        lastChild[parent] = id;
    }
    std::string directory;
    for (const auto& entry : entries) directory += entry;
    out.directoryStart = chain(directory);

    // The FAT, at the end, in as many sectors as it takes to cover itself.
    std::size_t fatSectors = 1;
    while ((sectors.size() + fatSectors) > fatSectors * 128) ++fatSectors;
    const auto fatStart = static_cast<std::uint32_t>(sectors.size());
    // The FAT's own sectors get entries too, marked as FAT sectors, so that there stays one entry
    // per sector. One FAT sector covers 128 sectors, itself included: 127 others need one, 128
    // need two.
    for (std::size_t i = 0; i < fatSectors; ++i) fat.push_back(0xFFFFFFFD);
    std::string fatBytes;
    for (const auto id : fat) fatBytes += U32Le(id);
    // All ones mark the entries past the end of the file as free.
    fatBytes.resize(fatSectors * 512, '\xFF');
    for (std::size_t i = 0; i < fatSectors; ++i) sectors.push_back(fatBytes.substr(i * 512, 512));

    std::string header(512, '\0');
    header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    header.replace(24, 2, U16Le(0x3E));
    header.replace(26, 2, U16Le(3));
    header.replace(28, 2, U16Le(0xFFFE));
    // Sector sizes are stored as powers of two: 9 for 512 bytes, and 6 below for mini sectors of
    // 64.
    header.replace(30, 2, U16Le(9));
    header.replace(32, 2, U16Le(6));
    header.replace(44, 4, U32Le(static_cast<std::uint32_t>(fatSectors)));
    header.replace(48, 4, U32Le(out.directoryStart));
    // The size below which a stream goes to the mini stream. It must agree with the comparison
    // that sorts the nodes above, or readers would look for a stream in the wrong place.
    header.replace(56, 4, U32Le(4096));
    header.replace(60, 4, U32Le(miniFatStart));
    header.replace(64, 4, U32Le(static_cast<std::uint32_t>((miniFatBytes.size() + 511) / 512)));
    header.replace(68, 4, U32Le(0xFFFFFFFE));
    // The header has room for 109 FAT sector numbers and no further list is written, which limits
    // a file to 109 * 128 sectors, about 7 MB.
    for (std::size_t i = 0; i < 109; ++i) {
        header.replace(76 + i * 4, 4, U32Le(i < fatSectors ? fatStart + static_cast<std::uint32_t>(i) : 0xFFFFFFFF));
    }
    out.bytes = header;
    for (const auto& sector : sectors) out.bytes += sector;
    out.fatOffset = 512 + static_cast<std::size_t>(fatStart) * 512;
    return out;
}

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_DETECTION_CONTENT_OLE2_BUILDER_H_
