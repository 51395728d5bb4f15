// Scans from several threads while the signature database is reloaded: every
// answer comes from one whole database, old or new, and a reload that fails
// leaves the signatures in use untouched.
#include "detection/virus_database.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detection/file_scanner.h"
#include "support/database_files.h"
#include "support/machine_root.h"

namespace Halvo::Detection {
namespace {

namespace fs = std::filesystem;

const std::string kOne = "MARKER-ONE-\x01\x02\x03-in-both-databases";
// The explicit length of 30 keeps the leading NUL byte; built from a plain C string, the marker
// would stop there and be empty.
const std::string kTwo = std::string("\0MARKER-TWO-only-in-the-second", 30);

class VirusDatabaseConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A: 1.0.1, Sig.One last behind many others. B: 2.0.2, Sig.Two first,
        // then the same Sig.One.
        Testing::Signatures a = Testing::RandomSignatures(1500, 1);
        a.emplace_back("Sig.One", kOne);
        Testing::Signatures b = {{"Sig.Two", kTwo}};
        for (auto& s : Testing::RandomSignatures(1500, 2)) b.push_back(std::move(s));
        b.emplace_back("Sig.One", kOne);
        Testing::WriteDatabase(dbA_, "1.0.1", a);
        Testing::WriteDatabase(dbB_, "2.0.2", b);
        root_.WriteFile(garbage_.u16string(), std::string(64, '\x5a'));  // deciphers to nothing valid

        const std::string pad(5000, 'p');
        // Folders of this test's own (Own): on Windows the drive is shared
        // by the tests that run beside this one.
        files_ = {root_.WriteFile(root_.Own(u"C:\\Scan\\one.exe"), pad + kOne + pad),
                  root_.WriteFile(root_.Own(u"C:\\Scan\\both.exe"), pad + kTwo + pad + kOne),
                  root_.WriteFile(root_.Own(u"C:\\Scan\\two.exe"), kTwo + pad),
                  root_.WriteFile(root_.Own(u"C:\\Scan\\clean.exe"), pad)};
    }

    // The threat names a file may be given: under A or under B.
    static std::set<std::string> Allowed(std::size_t file) {
        // Record order decides when a file holds both markers. For both.exe, A knows only kOne and
        // gives Sig.One, while B lists Sig.Two first and gives that. two.exe is clean under A,
        // hence the empty name.
        switch (file) {
            case 0: return {"Sig.One"};
            case 1: return {"Sig.One", "Sig.Two"};
            case 2: return {"", "Sig.Two"};
            default: return {""};
        }
    }

    Testing::MachineRoot root_;
    fs::path dbA_ = root_.Native(u"C:\\Db\\a.db");
    fs::path dbB_ = root_.Native(u"C:\\Db\\b.db");
    fs::path garbage_ = root_.Native(u"C:\\Db\\garbage.db");
    fs::path missing_ = root_.Native(u"C:\\Db\\missing.db");
    std::vector<fs::path> files_;
};

TEST_F(VirusDatabaseConcurrencyTest, ScansDuringReloadsSeeOneWholeDatabase) {
    auto database = std::make_shared<VirusDatabase>();
    ASSERT_TRUE(database->Load(dbA_.u16string()));
    FileScanner scanner(database);

    std::atomic<bool> stop{false};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    auto fail = [&](std::string text) {
        std::lock_guard<std::mutex> guard(failuresMutex);
        if (failures.size() < 20) failures.push_back(std::move(text));
    };

    std::vector<std::thread> threads;
    std::atomic<int> scans{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); !stop.load(); ++i) {
                const std::size_t f = i % files_.size();
                const ScanResult r = scanner.ScanFile(files_[f].u16string());
                if (!r.success || !Allowed(f).count(r.virusName) || r.infected == r.virusName.empty())
                    fail(files_[f].filename().string() + " gave '" + r.virusName + "'");
                scans.fetch_add(1);
            }
        });
    threads.emplace_back([&] {
        // In memory, through the database itself.
        const std::string both = kTwo + "and" + kOne;
        while (!stop.load()) {
            std::string name;
            if (!database->FindPattern(both, name) || (name != "Sig.One" && name != "Sig.Two"))
                fail("content with both markers gave '" + name + "'");
            const std::string version = database->GetVersion();
            if (version != "1.0.1" && version != "2.0.2") fail("version " + version);
        }
    });
    threads.emplace_back([&] {
        const std::u16string folder = root_.Native(root_.Own(u"C:\\Scan")).u16string();
        while (!stop.load()) {
            const ScanResult r = scanner.ScanDirectory(folder, true);
            if (!r.success || r.filesScanned != 4 || (r.threatsFound != 2 && r.threatsFound != 3))
                fail("folder scan: " + std::to_string(r.filesScanned) + " files, " +
                     std::to_string(r.threatsFound) + " threats");
        }
    });

    // The reloads, with what each must report and the version it leaves.
    struct Step {
        const fs::path* file;
        bool loads;
    };
    const Step steps[] = {{&dbB_, true}, {&garbage_, false}, {&dbA_, true},
                          {&missing_, false}, {&dbB_, true}, {&dbA_, true}};
    std::string expected = "1.0.1";
    for (int round = 0; round < 3; ++round) {
        for (const Step& step : steps) {
            std::string reason;
            EXPECT_EQ(database->Load(step.file->u16string(), &reason), step.loads) << *step.file;
            if (step.loads) {
                expected = step.file == &dbA_ ? "1.0.1" : "2.0.2";
            } else {
                EXPECT_NE(reason.find(step.file->filename().string()), std::string::npos) << reason;
            }
            EXPECT_EQ(database->GetVersion(), expected);
        }
    }
    stop.store(true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(database->RecordCount(), 1501u);  // A's, loaded last
}

}  // namespace
}  // namespace Halvo::Detection
