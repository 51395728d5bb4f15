// A machine root on a tiny file system that fills up: nothing crashes,
// nothing already stored is damaged, and every failure is reported as the
// engine reports it.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine.h"
#include "infra/logger.h"
#include "protection/quarantine_manager.h"
#include "reporting/report_manager.h"
#include "support/machine_root.h"
#include "support/quarantine_store.h"

namespace Halvo {
namespace {

// Mounts a small tmpfs over the temporary machine root (needs root).
class FullDiskTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    bool mounted_ = false;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        const std::string cmd = "mount -t tmpfs -o size=256k,nr_inodes=200 tmpfs '" + root_.Path().string() + "'";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) std::system(("umount '" + root_.Path().string() + "'").c_str());
    }

    // Fills the file system, leaving `keep` bytes or fewer.
    void Fill() const {
        std::ofstream out(root_.Path() / "ballast", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
};

TEST_F(FullDiskTest, LogLinesOnAFullDiskAreDroppedAndEarlierOnesStay) {
    root_.MakeFolder(u"C:\\Logs");
    Infra::Logger logger;
    logger.SetLogFile(u"C:\\Logs\\halvo.log");
    ASSERT_TRUE(logger.IsOpen());
    logger.Log(Infra::kInfo, "before the disk filled");
    Fill();
    for (int i = 0; i < 2000; ++i) logger.Log(Infra::kInfo, std::string(200, 'y'));
    logger.Close();
    const std::string text = Testing::ReadFileBytes(root_.Native(u"C:\\Logs\\halvo.log"));
    EXPECT_NE(text.find("] [INFO ] before the disk filled\n"), std::string::npos);
}

TEST_F(FullDiskTest, HistorySaveOnAFullDiskKeepsThePreviousFileWhole) {
    Reporting::ReportEntry e;
    e.timestamp = 1;
    e.type = "DatabaseUpdate";
    e.message = "Virus database updated";
    e.severity = "Info";
    const auto file = root_.Native(u"C:\\ProgramData\\Halvo\\Reports\\history.dat");
    {
        Reporting::ReportManager m;
        for (int i = 0; i < 100; ++i) m.AddReport(e);
    }
    const std::string before = Testing::ReadFileBytes(file);
    ASSERT_EQ(Reporting::ReportManager::Parse(before).size(), 100u);
    Fill();
    {
        std::vector<std::string> warnings;
        Reporting::ReportManager m([&](const std::string& w) { warnings.push_back(w); });
        EXPECT_EQ(m.Entries().size(), 100u);
        e.message = std::string(8000, 'm');  // larger than what is left
        for (int i = 0; i < 100; ++i) m.AddReport(e);
        EXPECT_FALSE(m.SaveHistory());
        ASSERT_EQ(warnings.size(), 2u);  // the hundredth entry's save, then this one
        EXPECT_NE(warnings[1].find("history.dat: No space left on device"), std::string::npos) << warnings[1];
    }
    EXPECT_EQ(Testing::ReadFileBytes(file), before);
}

TEST_F(FullDiskTest, QuarantineFolderOnAFullDiskFailsStartUp) {
    root_.MakeFolder(u"C:\\ProgramData\\Halvo\\Logs");
    Fill();
    // Use up the inodes as well, so that no folder can be created.
    for (int i = 0; i < 400; ++i) std::ofstream(root_.Path() / ("f" + std::to_string(i)));
    Protection::QuarantineManager q;
    Infra::QuarantineSettings s;
    s.quarantinePath = u"C:\\ProgramData\\Halvo\\Quarantine";
    EXPECT_FALSE(q.Initialize(s));
}

TEST_F(FullDiskTest, QuarantineOnAFullDiskLeavesTheOriginalInPlace) {
    Protection::QuarantineManager q;
    Infra::QuarantineSettings s;
    s.quarantinePath = u"C:\\Q";
    s.maxQuarantineSize = 1024;
    ASSERT_TRUE(q.Initialize(s));
    // The original lives outside the small file system and is larger than
    // what it has left.
    const std::filesystem::path original =
        std::filesystem::temp_directory_path() / ("halvo-full-disk-" + std::to_string(::getpid()) + ".exe");
    const std::string content(400 * 1024, 'v');
    std::ofstream(original, std::ios::binary) << content;
    const auto outcome = q.Quarantine(u"victim.exe", original, true, nullptr);
    const std::string after = Testing::ReadFileBytes(original);
    std::filesystem::remove(original);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error, "victim.exe: the quarantine cannot store it: No space left on device");
    EXPECT_EQ(after, content);
    EXPECT_TRUE(q.GetEntries().empty());
    EXPECT_TRUE(Testing::StoreItemNames(root_.Native(u"C:\\Q")).empty());
}

}  // namespace
}  // namespace Halvo
