// The content layer: zips and tar.gz files decoded and matched by a folder
// scan (10,000 signatures), in MB/s of decoded bytes, beside `unzip -p` and
// `gzip -dc` of the same files; the same scan of a corpus of files that are
// no containers with the layer on and off, side by side; and the peak memory
// of a scan of a 1 GiB deflate bomb, in a process of its own.
//
//   content_bench [repetitions, default 5]
//   content_bench --bomb          (peak memory only)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/detection_bench.h"
#include "detection/file_scanner.h"
#include "detection/virus_database.h"
#include "tests/support/archives.h"

using namespace HalvoBench;
namespace fs = std::filesystem;
using Halvo::Testing::MakeGzip;
using Halvo::Testing::MakeTar;
using Halvo::Testing::MakeZip;

namespace {

// Text-like bytes (words of a small vocabulary) with some noise: compresses
// about as documents and programs do (3:1 to 4:1).
std::string Member(std::mt19937_64& rng, std::size_t bytes) {
    static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "scan ", "engine ", "file ",
                                         "member ", "archive ", "the ", "of ", "and ", "\n", "0x4d5a ", "data "};
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) {
        // The choices and the noise all come from `rng`, so an added or removed draw changes every
        // member made after it.
        if (rng() % 16 == 0)
            out += RandomBytes(rng, 64);
        else
            out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
    // The last piece can overshoot by up to 63 bytes; trimming gives exactly the size asked for.
    out.resize(bytes);
    return out;
}

// The temporary stream closes at the end of the statement, so the file is complete before anyone
// scans or measures it.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The time includes starting the shell and the programs it runs. A failed command is reported but
// still returns its time.
double Run(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::printf("(failed: %s)\n", command.c_str());
    return SecondsSince(start);
}

int Bomb() {
    TempRoot root;
    Halvo::Testing::ZipMember bomb{"zeros.bin", ""};
    // The deflate data and the decoded size of 1 GiB are set directly and the plain content stays
    // empty, so no string of that size is built here.
    bomb.compressed = Halvo::Testing::DeflateZeros(1ull << 30);
    bomb.decodedSize = 1ull << 30;
    Write(root.Path() / "bomb.zip", MakeZip({bomb}));
    const auto compressed = fs::file_size(root.Path() / "bomb.zip");
    auto db = std::make_shared<Halvo::Detection::VirusDatabase>();
    db->Replace(AsFile(RandomSignatures(1000, 1000)));
    // The same file is scanned twice, first with the default limits and then with maxRatio set to
    // 0, each time by a new scanner.
    for (const bool ratio : {true, false}) {
        Halvo::Detection::Content::Limits limits;
        if (!ratio) limits.maxRatio = 0;
        Halvo::Detection::FileScanner scanner(db, limits);
        // Must come right before the scan: it drops the peak left by building the bomb or by the
        // previous round. The peak read next is thus the memory in use before scanning.
        ResetPeakResident();
        const double before = PeakResidentMiB();
        const auto start = Clock::now();
        const auto result = scanner.ScanFile((root.Path() / "bomb.zip").u16string());
        const double seconds = SecondsSince(start);
        // Only the first reason is shown; "none" means the scan reported no partly examined file.
        const std::string reason = result.partial.empty() ? "none" : result.partial[0].reason;
        std::printf("1 GiB bomb (%llu bytes), %s: %s after %.3f s, peak %.0f MiB (%.0f MiB before)\n",
                    static_cast<unsigned long long>(compressed), ratio ? "default limits" : "no ratio limit",
                    reason.c_str(), seconds, PeakResidentMiB(), before);
        // Row reads the peak itself, so it has to run before the next round resets it.
        Row(Text("1 GiB deflate bomb, %s", ratio ? "default limits" : "no ratio limit (100 MiB member)"),
            Text("%s, %.3f s", reason.c_str(), seconds), "bounded memory");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Returns before any archive or corpus is made, so that their memory cannot enter the bomb's
    // peak.
    if (argc > 1 && std::string(argv[1]) == "--bomb") return Bomb();
    // Text that is no number gives 0 from atoi and is raised to 1. Without a run the medians would
    // be 0 and the rates below would divide by them.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Declared before the database and the scanners, so its folder is removed only after they are
    // destroyed.
    TempRoot root;
    const auto sigs = RandomSignatures(10000, 10000);
    auto db = std::make_shared<Halvo::Detection::VirusDatabase>();
    // AsFile takes a copy; `sigs` is needed again to plant signatures in the corpus.
    db->Replace(AsFile(sigs));
    // The fixed seed makes the same archive members on every run, which keeps figures comparable
    // between runs.
    std::mt19937_64 rng(7);

    // 8 zips and 8 tar.gz, each of 16 members of 2 MiB: 512 MiB decoded.
    const fs::path folder = root.Path() / "archives";
    fs::create_directories(folder / "zip");
    fs::create_directories(folder / "tgz");
    std::uint64_t decoded = 0, compressed = 0;
    for (int a = 0; a < 8; ++a) {
        std::vector<Halvo::Testing::ZipMember> zip;
        std::vector<Halvo::Testing::TarMember> tar;
        for (int m = 0; m < 16; ++m) {
            const std::string bytes = Member(rng, 2 << 20);
            zip.emplace_back("dir/m" + std::to_string(m) + ".bin", bytes);
            tar.emplace_back("dir/m" + std::to_string(m) + ".bin", bytes);
            // Counted twice because the same bytes go into a zip and a tar.gz: 8 x 16 x 2 MiB is
            // 256 MiB for each format.
            decoded += 2 * bytes.size();
        }
        const std::string z = MakeZip(zip);
        const std::string t = MakeGzip(MakeTar(tar));
        compressed += z.size() + t.size();
        Write(folder / "zip" / ("a" + std::to_string(a) + ".zip"), z);
        Write(folder / "tgz" / ("a" + std::to_string(a) + ".tgz"), t);
    }
    const std::string zipGlob = (folder / "zip").string() + "/*.zip";
    const std::string tgzGlob = (folder / "tgz").string() + "/*.tgz";

    Halvo::Detection::FileScanner scanner(db);
    // Used for the archive scans only; the corpus scans further down run with the default options.
    Halvo::Detection::ScanOptions all;
    all.allFiles = true;
    // Shares the database with `scanner` and differs from it only in `enabled`, so a difference in
    // time comes from the layer. The lambda is called on the spot to change that one field of the
    // default limits.
    Halvo::Detection::FileScanner noLayerScanner(db, [] {
        Halvo::Detection::Content::Limits off;
        off.enabled = false;
        return off;
    }());
    std::vector<double> scanZip, scanTgz, unzip, gunzip;
    // The four measurements take turns within a round, so that a change in the machine's load
    // touches them all and not just one.
    for (int r = 0; r < reps; ++r) {
        auto start = Clock::now();
        auto result = scanner.ScanDirectory((folder / "zip").u16string(), true, all);
        scanZip.push_back(SecondsSince(start));
        // A partial scan decodes less than the rate assumes, so the note warns that the figure
        // cannot be compared. It is printed after the time is taken.
        if (!result.partial.empty()) std::printf("(zip scan partial: %s)\n", result.partial[0].reason.c_str());
        start = Clock::now();
        result = scanner.ScanDirectory((folder / "tgz").u16string(), true, all);
        scanTgz.push_back(SecondsSince(start));
        if (!result.partial.empty()) std::printf("(tgz scan partial: %s)\n", result.partial[0].reason.c_str());
        // The output of the whole loop is discarded, so no disk writes are timed; each archive
        // still costs one process start.
        unzip.push_back(Run("for f in " + zipGlob + "; do unzip -p \"$f\"; done > /dev/null"));
        gunzip.push_back(Run("for f in " + tgzGlob + "; do gzip -dc \"$f\"; done > /dev/null"));
    }
    // The bytes of one format, 268435456. A median of 0.5 s therefore prints as 537 MB/s, in units
    // of a million bytes, while the sizes are in MiB.
    const double half = static_cast<double>(decoded) / 2;
    std::printf("%-44s %6.0f MiB decoded, %6.0f MiB compressed\n", "8 zips + 8 tar.gz, 16 members of 2 MiB",
                decoded / 1048576.0, compressed / 1048576.0);
    std::printf("%-44s %8.3f s %8.0f MB/s decoded+scanned\n", "  zips: folder scan", Median(scanZip), half / Median(scanZip) / 1e6);
    std::printf("%-44s %8.3f s %8.0f MB/s\n", "  zips: unzip -p", Median(unzip), half / Median(unzip) / 1e6);
    std::printf("%-44s %8.3f s %8.0f MB/s decoded+scanned\n", "  tar.gz: folder scan", Median(scanTgz), half / Median(scanTgz) / 1e6);
    std::printf("%-44s %8.3f s %8.0f MB/s\n", "  tar.gz: gzip -dc", Median(gunzip), half / Median(gunzip) / 1e6);
    // The ratio is scan time over unzip time, so a value below 1 means the scan was faster: 0.5 s
    // against 1.0 s gives 0.50x.
    Row("zips, 256 MiB decoded, 10,000 signatures: folder scan",
        Text("%.0f MB/s, %.2fx unzip -p", half / Median(scanZip) / 1e6, Median(scanZip) / Median(unzip)), "-");
    Row("tar.gz, 256 MiB decoded, 10,000 signatures: folder scan",
        Text("%.0f MB/s, %.2fx gzip -dc", half / Median(scanTgz) / 1e6, Median(scanTgz) / Median(gunzip)), "-");

    // Files that are no containers: the layer costs only a look at their
    // first bytes. The two scans alternate, so that both see the same machine.
    const Corpus corpus = MakeCorpus(root.Path() / "corpus", sigs);
    std::vector<double> on, off;
    for (int r = 0; r < reps; ++r) {
        auto start = Clock::now();
        // The result is dropped because only the time counts here.
        scanner.ScanDirectory((root.Path() / "corpus").u16string(), true);
        on.push_back(SecondsSince(start));
        start = Clock::now();
        noLayerScanner.ScanDirectory((root.Path() / "corpus").u16string(), true);
        off.push_back(SecondsSince(start));
    }
    // A ratio of 1.010 means that the layer made the scan 1% slower.
    std::printf("%-44s %8.3f s layer on, %8.3f s off: %.3fx\n", "bench corpus (no containers)", Median(on), Median(off),
                Median(on) / Median(off));
    Row(Text("bench corpus, %zu files, no containers: layer on / off", corpus.files.size()),
        Text("%.3f s / %.3f s = %.3fx", Median(on), Median(off), Median(on) / Median(off)), "within noise");
    return 0;
}
