// Signature packs: the load of 1,000,000 hash signatures and 10,000
// wildcard signatures (the first, then warm), its peak and resident memory,
// and a folder scan of the detection corpus with 10,000 literals plus that
// pack against the same scan with the 10,000 literals alone (default jobs:
// one thread per core, warm page cache), each database served by the
// matcher its load chose; also the wildcards alone, the hashes alone, and a
// million MD5 hashes alone.
//
//   signature_bench [repetitions, default 5] [jobs, default one per core]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <random>
#include <thread>

#include "bench/detection_bench.h"
#include "common/signature_pack.h"
#include "detection/file_scanner.h"
#include "detection/signature_set.h"
#include "detection/virus_database.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/memory.h"

using namespace HalvoBench;
namespace fs = std::filesystem;
using Halvo::Common::SignaturePack;

namespace {

std::string Hex(const std::string& bytes) { return Halvo::Common::HexOf(bytes); }

// 10,000 body signatures of every wildcard form, 4 to 8 fixed bytes a part.
void AddWildcards(SignaturePack& pack, std::mt19937_64& rng, std::size_t count) {
    static const char* kForms[] = {"??", "*", "{4}", "{2-8}", "{-6}", "{3-}", "(4142|434445)", "!(00|ff)", "a?", "?5"};
    std::vector<std::string> errors;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        std::string pattern = Hex(RandomBytes(rng, 4 + rng() % 5));
        for (int k = 0, parts = 1 + static_cast<int>(rng() % 3); k < parts; ++k)
            pattern += std::string(kForms[rng() % 10]) + Hex(RandomBytes(rng, 4 + rng() % 5));
        const char* offset = i % 10 == 0 ? "EOF-512,256" : i % 10 == 1 ? "0,64" : "*";
        text += "Bench.Wild." + std::to_string(i) + ":0:" + offset + ":" + pattern + "\n";
    }
    if (!Halvo::Common::ParseSignatureText(text, Halvo::Common::SourceForm::Ndb, pack, errors, 5))
        std::printf("(wildcard source: %s)\n", errors.front().c_str());
}

// 1,000,000 hashes: MD5, SHA-1 and SHA-256 in turn, sizes spread
// log-uniformly from 1 KiB to 64 MiB (none of any size: such an entry makes
// every file's digest of its kind computed).
void AddHashes(SignaturePack& pack, std::mt19937_64& rng, std::size_t count, bool md5Only = false) {
    using Halvo::Platform::DigestKind;
    pack.hashes.reserve(count);
    std::uniform_real_distribution<double> exponent(10, 26);
    for (std::size_t i = 0; i < count; ++i) {
        Halvo::Common::HashSignature h;
        h.kind = md5Only || i % 3 == 0 ? DigestKind::Md5 : i % 3 == 1 ? DigestKind::Sha1 : DigestKind::Sha256;
        h.digest = RandomBytes(rng, Halvo::Platform::DigestLength(h.kind));
        h.size = static_cast<std::uint64_t>(std::exp2(exponent(rng)));
        h.name = "Bench.Hash." + std::to_string(i);
        pack.hashes.push_back(std::move(h));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TempRoot root;
    std::mt19937_64 rng(25);
    SignaturePack pack;
    AddWildcards(pack, rng, 10000);
    AddHashes(pack, rng, 1000000);
    const fs::path folder = root.Path() / "db";
    fs::create_directories(folder);
    const std::string bytes = Halvo::Common::SerializePack(pack);
    if (const std::error_code ec = Halvo::Platform::WriteFileAtomically(folder / "bench.hsp", bytes)) {
        std::fprintf(stderr, "signature_bench: cannot write %s: %s\n", (folder / "bench.hsp").string().c_str(),
                     ec.message().c_str());
        return 1;
    }
    const std::size_t bodies = pack.bodies.size();
    // The two halves on their own, to tell their costs apart.
    std::shared_ptr<const Halvo::Detection::SignatureSet> wildOnly;
    std::shared_ptr<const Halvo::Detection::SignatureSet> hashOnly;
    {
        SignaturePack half;
        half.bodies = pack.bodies;
        Halvo::Detection::SignatureSet::Builder w;
        w.Add(half);
        wildOnly = w.Finish();
        half.bodies.clear();
        half.hashes = std::move(pack.hashes);
        Halvo::Detection::SignatureSet::Builder h;
        h.Add(half);
        hashOnly = h.Finish();
    }
    // A million MD5 hashes alone (as the largest public hash lists are).
    std::shared_ptr<const Halvo::Detection::SignatureSet> md5Only;
    {
        SignaturePack md5;
        std::mt19937_64 other(26);
        AddHashes(md5, other, 1000000, true);
        Halvo::Detection::SignatureSet::Builder m;
        m.Add(md5);
        md5Only = m.Finish();
    }
    pack = SignaturePack{};

    // Load: the first reads the file cold (unless the page cache has it),
    // the others warm.
    const std::u16string dbFolder = folder.u16string();
    Halvo::Platform::TrimWorkingSet();
    const long before = StatusKiB("VmRSS:");
    ResetPeakResident();
    auto start = Clock::now();
    auto load = Halvo::Detection::LoadSignaturePacks(dbFolder);
    const double cold = SecondsSince(start);
    const double peak = PeakResidentMiB() - before / 1024.0;
    Halvo::Platform::TrimWorkingSet();
    const double resident = (StatusKiB("VmRSS:") - before) / 1024.0;
    load = {};
    std::vector<double> warm;
    for (int r = 0; r < reps; ++r) {
        start = Clock::now();
        load = Halvo::Detection::LoadSignaturePacks(dbFolder);
        warm.push_back(SecondsSince(start));
        if (r + 1 < reps) load = {};
    }
    std::printf("%-44s %8.1f MiB file, %zu hashes, %zu wildcards\n", "signature pack", bytes.size() / 1048576.0,
                load.set->HashCount(), load.set->BodyCount());
    std::printf("%-44s %10.3f s\n", "  load, first", cold);
    std::printf("%-44s %10.3f s  (target at most 0.5)\n", "  load, warm", Median(warm));
    std::printf("%-44s %10.0f MiB above the process (target at most 200)\n", "  load, peak", peak);
    std::printf("%-44s %10.0f MiB (target at most 120)\n", "  resident once loaded", resident);
    Row("pack load, 1,000,000 hashes + 10,000 wildcards, warm", Text("%.3f s", Median(warm)), "<= 0.5 s");
    Row("  pack load, peak above the process", Text("%.0f MiB", peak), "<= 200 MiB");
    Row("  pack resident once loaded", Text("%.0f MiB", resident), "<= 120 MiB");

    // Scans of the corpus, the two databases side by side.
    const auto literals = RandomSignatures(10000, 10000);
    const Corpus corpus = MakeCorpus(root.Path() / "corpus", literals);
    // Each served by the matcher its load chose (as the engine's is).
    const auto database = [&literals](std::shared_ptr<const Halvo::Detection::SignatureSet> extras) {
        auto db = std::make_shared<Halvo::Detection::VirusDatabase>();
        db->Replace(AsFile(literals), std::move(extras));
        db->WaitForMatcher();
        return db;
    };
    auto alone = database(nullptr);
    auto with = database(load.set);
    auto withWild = database(wildOnly);
    auto withHash = database(hashOnly);
    auto withMd5 = database(md5Only);
    Halvo::Detection::FileScanner scanAlone(alone);
    Halvo::Detection::FileScanner scanWith(with);
    Halvo::Detection::FileScanner scanWild(withWild);
    Halvo::Detection::FileScanner scanHash(withHash);
    Halvo::Detection::FileScanner scanMd5(withMd5);
    Halvo::Detection::ScanOptions options;
    options.jobs = argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2])))
                            : std::max(1u, std::thread::hardware_concurrency());
    const std::u16string path = (root.Path() / "corpus").u16string();
    std::size_t digestFiles = 0;
    for (const auto& f : corpus.files) digestFiles += load.set->WantsDigests(fs::file_size(f));
    // The floor of what the hashes cost: the digests they ask for, of the
    // contents in memory, on one thread.
    double digestSeconds = 0;
    std::uint64_t digestBytes = 0;
    for (const auto& f : corpus.files) {
        const unsigned kinds = load.set->DigestKindsFor(fs::file_size(f));
        if (kinds == 0) continue;
        std::ifstream in(f, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        start = Clock::now();
        for (unsigned k = 0; k < 3; ++k)
            if (kinds & (1u << k)) {
                (void)Halvo::Platform::DigestOf(static_cast<Halvo::Platform::DigestKind>(k), content);
                digestBytes += content.size();
            }
        digestSeconds += SecondsSince(start);
    }
    scanAlone.ScanDirectory(path, true, options);  // warm the page cache
    std::vector<double> a, b, w, h, m;
    Halvo::Detection::ScanResult ra, rb;
    for (int r = 0; r < reps; ++r) {
        start = Clock::now();
        ra = scanAlone.ScanDirectory(path, true, options);
        a.push_back(SecondsSince(start));
        start = Clock::now();
        rb = scanWith.ScanDirectory(path, true, options);
        b.push_back(SecondsSince(start));
        start = Clock::now();
        scanWild.ScanDirectory(path, true, options);
        w.push_back(SecondsSince(start));
        start = Clock::now();
        scanHash.ScanDirectory(path, true, options);
        h.push_back(SecondsSince(start));
        start = Clock::now();
        scanMd5.ScanDirectory(path, true, options);
        m.push_back(SecondsSince(start));
    }
    if (ra.threatsFound != corpus.infected || rb.threatsFound < corpus.infected)
        std::printf("(threats: %zu alone, %zu with the pack; %zu planted)\n", ra.threatsFound, rb.threatsFound,
                    corpus.infected);
    const double mib = static_cast<double>(corpus.bytes) / (1 << 20);
    std::printf("%-44s %8zu files %8.0f MiB, %u jobs, %zu files of a hashed size\n", "folder scan corpus",
                corpus.files.size(), mib, options.jobs, digestFiles);
    std::printf("%-44s %10.3f s\n", "  10,000 literals alone", Median(a));
    std::printf("%-44s %10.3f s\n", "  with 10,000 wildcards + 1,000,000 hashes", Median(b));
    std::printf("%-44s %10.2f x  (target at most 1.5)\n", "  ratio", Median(b) / Median(a));
    std::printf("%-44s %10.3f s  %.2f x\n", "  with the 10,000 wildcards only", Median(w), Median(w) / Median(a));
    std::printf("%-44s %10.3f s  %.2f x\n", "  with the 1,000,000 hashes only", Median(h), Median(h) / Median(a));
    std::printf("%-44s %10.3f s  %.2f x\n", "  with 1,000,000 MD5 hashes only", Median(m), Median(m) / Median(a));
    std::printf("%-44s %10.3f s  (%.0f MiB digested; compare a 1-job run's scan times)\n",
                "  the digests alone, one thread, in memory", digestSeconds, digestBytes / 1048576.0);
    Row(Text("folder scan, literals + %zu wildcards + 1M hashes vs literals", bodies),
        Text("%.3f s vs %.3f s, %.2fx", Median(b), Median(a), Median(b) / Median(a)), "<= 1.5x");
    Row("  wildcards only / hashes only / MD5 hashes only vs literals",
        Text("%.2fx / %.2fx / %.2fx", Median(w) / Median(a), Median(h) / Median(a), Median(m) / Median(a)), "-");
    return 0;
}
