// Folder scans with several jobs: the result of one job, progress on the
// scanning thread alone, one database per file while it is reloaded.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "detection/file_scanner.h"
#include "platform/file_attributes.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Detection {
namespace {

ScanOptions JobsOf(unsigned jobs) {
    ScanOptions options;
    options.jobs = jobs;
    return options;
}

class ParallelScanTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::shared_ptr<VirusDatabase> database_ = std::make_shared<VirusDatabase>();

    void UseDatabase(const Testing::Signatures& signatures) {
        const std::u16string path = At(u"C:\\db\\virus.db");
        root_.WriteFile(path, Testing::MakeDatabase(signatures));
        ASSERT_TRUE(database_->Load(path));
    }
    // The path of this test's own for a drive path.
    std::u16string At(std::u16string_view path) const { return root_.Own(path); }
};

std::u16string Wide(int n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

struct ScanRun {
    ScanResult result;
    std::vector<int> progress;
    bool otherThread = false;  // progress reported on another thread
    bool overlapped = false;   // progress reported twice at once
};

ScanRun ScanWith(FileScanner& scanner, std::u16string_view folder, unsigned jobs) {
    ScanRun run;
    std::atomic<int> inside{0};
    const auto caller = std::this_thread::get_id();
    scanner.SetProgressCallback([&](int percent) {
        if (inside.fetch_add(1) != 0) run.overlapped = true;
        if (std::this_thread::get_id() != caller) run.otherThread = true;
        run.progress.push_back(percent);
        inside.fetch_sub(1);
    });
    run.result = scanner.ScanDirectory(folder, true, JobsOf(jobs));
    scanner.SetProgressCallback({});
    return run;
}

TEST_F(ParallelScanTest, AnyNumberOfJobsGivesTheResultOfOne) {
    UseDatabase({{"Trojan.Bad", "BAD-BYTES"}, {"Adware.Meh", "MEH-BYTES"}});
    for (int i = 0; i < 300; ++i) {
        const std::u16string name = At(u"C:\\tree\\d") + std::u16string(1, char16_t(u'a' + i % 5)) + u"\\f" +
                                    Wide(i) +
                                    (i % 3 == 0 ? u".exe" : i % 3 == 1 ? u".dll" : u".txt");
        // Large clean files before small infected ones, so that workers
        // finish out of order; empty files are not counted.
        std::string content = i % 11 == 0 ? std::string(400000, 'x') : "clean " + std::to_string(i);
        if (i % 7 == 0) content += i % 2 ? "BAD-BYTES" : "MEH-BYTES";
        if (i % 23 == 0) content.clear();
        root_.WriteFile(name, content);
        if (i % 19 == 0) {
            ASSERT_FALSE(Platform::WriteFileAttributes(root_.Native(name), Platform::kFileAttributeSystem));
        }
    }
    FileScanner scanner(database_);
    const ScanRun one = ScanWith(scanner, At(u"C:\\tree"), 1);
    ASSERT_TRUE(one.result.success);
    ASSERT_GT(one.result.threatsFound, 10u);
    for (unsigned jobs : {2u, 8u, 64u}) {
        const ScanRun many = ScanWith(scanner, At(u"C:\\tree"), jobs);
        EXPECT_TRUE(many.result.success);
        EXPECT_EQ(many.result.filesScanned, one.result.filesScanned) << jobs;
        EXPECT_EQ(many.result.threatsFound, one.result.threatsFound) << jobs;
        ASSERT_EQ(many.result.threats.size(), one.result.threats.size()) << jobs;
        for (std::size_t i = 0; i < one.result.threats.size(); ++i) {
            EXPECT_EQ(many.result.threats[i].filePath, one.result.threats[i].filePath) << jobs;
            EXPECT_EQ(many.result.threats[i].virusName, one.result.threats[i].virusName) << jobs;
            EXPECT_EQ(many.result.threats[i].severity, one.result.threats[i].severity) << jobs;
        }
        EXPECT_EQ(many.progress, one.progress) << jobs;
        EXPECT_FALSE(many.otherThread) << jobs;
        EXPECT_FALSE(many.overlapped) << jobs;
    }
}

TEST_F(ParallelScanTest, AReloadNeverMixesSignaturesWithinAFile) {
    // Each file holds the new signature at its start and the old one past
    // the first piece read: matched against one database it is infected
    // with either name, matched piece by piece against both it is clean.
    const std::string oldSig = "OLD-SIGNATURE-AT-THE-END";
    const std::string newSig = "NEW-SIGNATURE-AT-THE-START";
    const std::u16string oldDb = At(u"C:\\db\\old.db"), newDb = At(u"C:\\db\\new.db");
    root_.WriteFile(oldDb, Testing::MakeDatabase({{"Old.Sig", oldSig}}));
    root_.WriteFile(newDb, Testing::MakeDatabase({{"New.Sig", newSig}}));
    ASSERT_TRUE(database_->Load(oldDb));
    constexpr int kFiles = 120;
    for (int i = 0; i < kFiles; ++i)
        root_.WriteFile(At(u"C:\\mixed\\f") + Wide(i) + u".exe",
                        newSig + std::string(700000, 'x') + oldSig);
    FileScanner scanner(database_);
    std::atomic<bool> done{false};
    std::atomic<int> reloads{0};
    std::thread reloader([&] {
        for (bool toNew = true; !done; toNew = !toNew) {
            ASSERT_TRUE(database_->Load(toNew ? newDb : oldDb));
            ++reloads;
        }
    });
    // Scans go on until several reloads fell within them (a load writes the
    // matcher cache, which a loaded machine may make slow).
    for (int round = 0; round < 3 || (reloads < 6 && round < 500); ++round) {
        const ScanResult r = scanner.ScanDirectory(At(u"C:\\mixed"), true, JobsOf(8));
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.filesScanned, static_cast<std::uint64_t>(kFiles));
        EXPECT_EQ(r.threatsFound, static_cast<std::uint64_t>(kFiles));
        for (const ThreatEntry& threat : r.threats)
            EXPECT_TRUE(threat.virusName == "Old.Sig" || threat.virusName == "New.Sig") << threat.virusName;
    }
    done = true;
    reloader.join();
    EXPECT_GT(reloads.load(), 1);
}

TEST_F(ParallelScanTest, AStopEndsAParallelScan) {
    UseDatabase({{"Trojan.Bad", "BAD-BYTES"}});
    for (int i = 0; i < 200; ++i)
        root_.WriteFile(At(u"C:\\many\\f") + Wide(i) + u".exe", std::string(20000, 'y'));
    FileScanner scanner(database_);
    int reports = 0;
    scanner.SetProgressCallback([&](int) {
        if (++reports == 5) scanner.RequestStop();
    });
    const ScanResult r = scanner.ScanDirectory(At(u"C:\\many"), true, JobsOf(8));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(reports, 5);
    EXPECT_EQ(r.filesScanned, 5u);
}

}  // namespace
}  // namespace Halvo::Detection
