/*
 * Checks how ReportManager keeps its history: what history.dat holds byte by byte, when it is
 * written, and what becomes of it when it is damaged, locked or unreadable, or the process is
 * killed while saving. The manager reads the file when constructed and saves at every hundredth
 * entry, on SaveHistory and when destroyed. Many tests therefore put it in a block of its own and
 * look at the file after the block ends. Others write raw bytes first and see what a new manager
 * makes of them.
 */
#include "reporting/report_manager.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/text.h"
#include "support/machine_root.h"
#if defined(_WIN32)
#include "support/child_program.h"
#else
#include "support/unprivileged.h"
#endif

namespace Halvo::Reporting {
namespace {

// With these strings one record takes 72 bytes: 8 for the time, then three strings of 14, 22 and 4
// bytes, each after an 8-byte length. The sizes and offsets in the tests below follow from that.
ReportEntry Update(std::int64_t when = 1700000000) {
    ReportEntry e;
    e.timestamp = when;
    e.type = "DatabaseUpdate";
    e.message = "Virus database updated";
    e.severity = "Info";
    return e;
}

// Each test gets a fixture and so a machine root of its own, and begins without a history. The
// root outlives the managers made in the test body, which still save into it when they are
// destroyed.
class ReportManagerTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::filesystem::path File() const { return root_.Native(u"C:\\ProgramData\\Halvo\\Reports\\history.dat"); }
    std::string Bytes() const { return Testing::ReadFileBytes(File()); }
    // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so
    // the bytes are there for the next reader.
    void WriteRaw(std::string_view bytes) const {
        std::filesystem::create_directories(File().parent_path());
        std::ofstream(File(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The number of records the file claims to hold, not how many can be read. Needs at least 8
    // bytes, and takes them in the machine's own byte order.
    static std::uint64_t CountOf(const std::string& bytes) {
        std::uint64_t n = 0;
        std::memcpy(&n, bytes.data(), 8);
        return n;
    }
};

TEST_F(ReportManagerTest, EmptyHistoryIsEightZeroBytes) {
    { ReportManager m; }
    // The manager saves when it is destroyed even with no entries: just the count, which is 0.
    EXPECT_EQ(Bytes(), std::string(8, '\0'));
}

TEST_F(ReportManagerTest, OneUpdateEntryIsEightyBytesInTheFileLayout) {
    {
        ReportManager m;
        // Eight different bytes, so a wrong byte order or a time cut to 32 bits would show.
        m.AddReport(Update(0x0102030405060708));
    }
    const std::string b = Bytes();
    ASSERT_EQ(b.size(), 80u);
    std::string expected;
    // The length is given because the zero bytes would otherwise end the literal.
    expected += std::string("\x01\0\0\0\0\0\0\0", 8);
    expected += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    // 0x0e is 14, the length of "DatabaseUpdate"; 0x16 below is 22, that of the message.
    expected += std::string("\x0e\0\0\0\0\0\0\0", 8) + "DatabaseUpdate";
    expected += std::string("\x16\0\0\0\0\0\0\0", 8) + "Virus database updated";
    expected += std::string("\x04\0\0\0\0\0\0\0", 8) + "Info";
    EXPECT_EQ(b, expected);
}

TEST_F(ReportManagerTest, SavesAtEveryHundredthEntry) {
    ReportManager m;
    for (int i = 0; i < 99; ++i) m.AddReport(Update());
    // Checked while the manager is alive, as its destructor would write the file.
    EXPECT_FALSE(std::filesystem::exists(File()));
    m.AddReport(Update());
    EXPECT_EQ(CountOf(Bytes()), 100u);
}

// A save rewrites history.dat (two flushes to disk) only when the entries
// differ from what the file holds: every engine start and shutdown saves.
TEST_F(ReportManagerTest, ASaveWritesOnlyWhenTheEntriesDifferFromTheFile) {
    { ReportManager m; m.AddReport(Update(1)); }
    // Whole seconds: every file system keeps them exactly (Windows keeps
    // 100 ns steps, some keep seconds only).
    const auto old = std::chrono::time_point_cast<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    // A stamp two days old serves as a marker: any write would replace it by the present time.
    std::filesystem::last_write_time(File(), old);
    {
        ReportManager m;
        EXPECT_TRUE(m.SaveHistory());
        EXPECT_EQ(std::filesystem::last_write_time(File()), old);  // read whole, unchanged: not written

        m.AddReport(Update(2));
        EXPECT_TRUE(m.SaveHistory());
        EXPECT_EQ(CountOf(Bytes()), 2u);
        std::filesystem::remove(File());  // removed (or cut) meanwhile: written again
        EXPECT_TRUE(m.SaveHistory());
        EXPECT_EQ(CountOf(Bytes()), 2u);
        // The file now holds one entry and the manager two. Comparing only with what it last saved
        // would miss this; the save must look at the file itself.
        WriteRaw(ReportManager::Serialize({Update(1)}));
        EXPECT_TRUE(m.SaveHistory());
        EXPECT_EQ(CountOf(Bytes()), 2u);
    }
    // A file read only in part is still set aside and replaced.
    WriteRaw(ReportManager::Serialize({Update(1)}) + "x");
    { ReportManager m; EXPECT_TRUE(m.SaveHistory()); }
    // The entries equal those that were read, yet the file was not whole, so it had to be written
    // again. The size shows that the extra byte is gone.
    EXPECT_EQ(CountOf(Bytes()), 1u);
    EXPECT_EQ(Bytes().size(), ReportManager::Serialize({Update(1)}).size());
}

TEST_F(ReportManagerTest, KeepsTheNewestTenThousand) {
    ReportManager m;
    // Times run from 0 to 10000, one more than the limit allows. The entry with time 0 makes room,
    // so the first one left has time 1.
    for (int i = 0; i < 10001; ++i) m.AddReport(Update(i));
    const auto entries = m.Entries();
    ASSERT_EQ(entries.size(), 10000u);
    EXPECT_EQ(entries.front().timestamp, 1);
    EXPECT_EQ(CountOf(Bytes()), 10000u);
}

TEST_F(ReportManagerTest, OversizedFileIsLoadedWholeAndStaysAtItsSize) {
    // 2000 over the limit. Loading does not trim, and adding one entry removes just one, so the
    // size stays at 12000 and does not fall to 10000.
    std::deque<ReportEntry> many(12000, Update());
    WriteRaw(ReportManager::Serialize(many));
    ReportManager m;
    EXPECT_EQ(m.Entries().size(), 12000u);
    m.AddReport(Update(5));
    EXPECT_EQ(m.Entries().size(), 12000u);
    EXPECT_EQ(CountOf(Bytes()), 12000u);  // 12000 is a multiple of 100: saved
}

TEST_F(ReportManagerTest, RoundTripDropsDetailsAndKeepsEmptyStrings) {
    {
        ReportManager m;
        ReportEntry e = Update();
        e.type = "SystemOptimization";
        e.message = "";
        // Details are not part of the file layout, so they are gone after loading. The empty
        // message is stored as length 0 with no bytes after it.
        e.details = {{"spaceSaved", "10"}, {"itemsCleaned", "0"}};
        m.AddReport(e);
    }
    ReportManager again;
    const auto entries = again.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, "SystemOptimization");
    EXPECT_EQ(entries[0].message, "");
    EXPECT_TRUE(entries[0].details.empty());
}

TEST_F(ReportManagerTest, DamagedFilesKeepTheWholeRecordsBeforeTheDamage) {
    // 8 + 3 * 72 = 224 bytes. Reading must stop at the first record that does not fit and keep
    // those before it. The absurd count must not be used to reserve memory, and the absurd length
    // has to be compared with the bytes left, as adding it to a position could overflow.
    const std::string three = ReportManager::Serialize({Update(1), Update(2), Update(3)});
    struct Case {
        std::string bytes;
        size_t kept;
    } cases[] = {
        {three.substr(0, three.size() - 1), 2},              // cut inside the last record
        {three.substr(0, 8), 0},                             // count only
        {three.substr(0, 5), 0},                             // not even a count
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + three.substr(8), 3},  // absurd count
        {three.substr(0, 8 + 8) + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8), 0},  // absurd length
    };
    for (const auto& c : cases) {
        WriteRaw(c.bytes);
        ReportManager m;
        EXPECT_EQ(m.Entries().size(), c.kept);
    }
}

TEST_F(ReportManagerTest, AFileReadOnlyInPartIsSetAsideBeforeAnythingIsSavedOverIt) {
    std::deque<ReportEntry> many(155, Update());
    std::string bytes = ReportManager::Serialize(many);
    // Turns the length 14 into 78 (0x0e to 0x4e), which still fits in the file. The type then
    // swallows the rest of the record and part of the next, and the message length is read from
    // the letters "seUpdate": a huge number. So not even the first record is kept.
    bytes[8 + 8] ^= 0x40;  // the first record's type length
    WriteRaw(bytes);
    std::vector<std::string> warnings;
    {
        ReportManager m([&](const std::string& w) { warnings.push_back(w); });
        EXPECT_TRUE(m.Entries().empty());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], ::testing::HasSubstr("history.dat is damaged; 0 entries were read"));
        // The hundredth entry saves, and by then the damaged file must have been moved away.
        for (int i = 0; i < 100; ++i) m.AddReport(Update(i));  // saves
    }
    EXPECT_EQ(Testing::ReadFileBytes(File().string() + ".unreadable"), bytes);
    EXPECT_EQ(CountOf(Bytes()), 100u);
    // Bytes after the last record make a file damaged as well.
    warnings.clear();
    WriteRaw(ReportManager::Serialize({Update(1)}) + "x");
    {
        ReportManager m([&](const std::string& w) { warnings.push_back(w); });
        EXPECT_EQ(m.Entries().size(), 1u);
        EXPECT_EQ(warnings.size(), 1u);
    }
    // The first copy keeps its name and the second gets a number, so an earlier damaged history is
    // not overwritten.
    EXPECT_TRUE(std::filesystem::exists(File().string() + ".unreadable.1"));
}

TEST_F(ReportManagerTest, FolderThatCannotBeCreatedRaises) {
    // A plain file where the folder belongs, so creating the folder fails in the constructor.
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\Reports", "a file in the way");
    EXPECT_THROW(ReportManager m, std::filesystem::filesystem_error);
}

#if defined(_WIN32)
TEST_F(ReportManagerTest, ASaveOverAFileAnotherProgramHoldsIsWarnedAboutAndChangesNothing) {
    // Another program opens the history after it was read, sharing it with
    // no one: it cannot be replaced then.
    const std::string bytes = ReportManager::Serialize({Update(1), Update(2)});
    WriteRaw(bytes);
    std::vector<std::string> warnings;
    ReportManager m([&](const std::string& w) { warnings.push_back(w); });
    ASSERT_EQ(m.Entries().size(), 2u);
    // Share mode 0 refuses every other open of the file. It is taken after the manager has read
    // the history, so only the save is hit.
    const HANDLE held =
        ::CreateFileW(File().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    m.AddReport(Update(3));
    // The result is kept and the handle closed before anything is checked: Bytes() could not open
    // the file while it is held.
    const bool saved = m.SaveHistory();
    ::CloseHandle(held);
    EXPECT_FALSE(saved);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::StartsWith("Failed to save report history " +
                                                   Platform::Utf16ToUtf8(Platform::CommonAppData()) +
                                                   "\\Halvo\\Reports\\history.dat: "));
    // The old history is still whole, so the save must not have touched it before it could be
    // replaced.
    EXPECT_EQ(Bytes(), bytes);
    // Nothing of the failed save is left beside it.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(File().parent_path())) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<std::filesystem::path>{File()});
    // Let go, the next save goes through.
    EXPECT_TRUE(m.SaveHistory());
    EXPECT_EQ(CountOf(Bytes()), 3u);
}
#else
// These need another user to run as.
TEST_F(ReportManagerTest, ASaveThatFailsIsWarnedAbout) {
    namespace fs = std::filesystem;
    const fs::path reports = File().parent_path();
    fs::create_directories(reports);
    Testing::GiveToUnprivileged(root_.Path());
    // The reports folder stays the owner's and read-only to everyone.
    ASSERT_EQ(::chown(reports.c_str(), 0, 0), ::geteuid() == 0 ? 0 : -1);
    // Can be entered and listed, but no file can be created in it.
    fs::permissions(reports, fs::perms(0555));
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::vector<std::string> warnings;
        ReportManager m([&](const std::string& w) { warnings.push_back(w); });
        m.AddReport(Update());
        EXPECT_FALSE(m.SaveHistory());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], ::testing::StartsWith("Failed to save report history C:\\ProgramData"));
        // Without the first letter, as systems differ in whether they write it as a capital.
        EXPECT_THAT(warnings[0], ::testing::HasSubstr("ermission denied"));
    }));
    fs::permissions(reports, fs::perms::owner_all);
}

TEST_F(ReportManagerTest, AFileThatCannotBeReadStartsEmptyAndAFolderThatCannotBeSearchedRaises) {
    namespace fs = std::filesystem;
    const fs::path reports = File().parent_path();
    WriteRaw(ReportManager::Serialize({Update(1), Update(2)}));
    Testing::GiveToUnprivileged(reports);
    // Only the file is closed, while its folder stays writable. Replacing a file takes rights on
    // the folder, not on the file, so the later save can succeed.
    fs::permissions(File(), fs::perms::none);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        ReportManager m;
        EXPECT_TRUE(m.Entries().empty());
        for (int i = 0; i < 100; ++i) m.AddReport(Update(i));
    }));
    // The save replaced the unreadable file.
    EXPECT_EQ(CountOf(Bytes()), 100u);

    // Now it cannot even be told whether there is a history. Starting empty would pass this off as
    // having none, so the constructor raises instead.
    fs::permissions(reports, fs::perms::none);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        try {
            ReportManager m;
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("exists"));
            EXPECT_EQ(e.code(), std::errc::permission_denied);
        }
    }));
    fs::permissions(reports, fs::perms::owner_all);
}

#endif

// A process killed at any moment while saving leaves a file that loads whole.
TEST_F(ReportManagerTest, KilledDuringSavesLeavesAWholeHistory) {
    {
        // Makes sure a whole file exists before the first round, even if that child is killed
        // before its first save.
        ReportManager m;
        for (int i = 0; i < 100; ++i) m.AddReport(Update(i));
    }
    for (int round = 0; round < 20; ++round) {
#if defined(_WIN32)
        // report_save_child.cpp, with the known folders of this test.
        const std::filesystem::path ready = root_.Path() / "ready";
        // Left from the round before, it would make the new child seem ready too early.
        std::filesystem::remove(ready);
        Testing::ChildProgram child(L"report_save_child.exe", {{L"HALVO_KILL_FOLDERS", root_.Path().wstring()},
                                                               {L"HALVO_KILL_READY", ready.wstring()}});
        ASSERT_TRUE(child.Started()) << "the child cannot be started: error " << child.StartError();
        ASSERT_TRUE(child.WaitForFile(ready)) << "the child ended before it began with " << child.ExitCode();
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 1500 * round));
        ASSERT_TRUE(child.Kill()) << "the child ended by itself with " << child.ExitCode();
#else
        // The child loops until it is killed and does not return into the test. SIGKILL cannot be
        // caught, so no destructor gets to finish a save.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ReportManager m;
            for (int i = 0; ; ++i) m.AddReport(Update(i));  // saves every 100 additions
        }
        // From 2 ms in the first round to 30.5 ms in the last, so the kill falls at different
        // points of the saving.
        usleep(2000 + 1500 * round);
        kill(child, SIGKILL);
        int status = 0;
        // Returns once the child is gone, so nothing writes to the file while it is read.
        waitpid(child, &status, 0);
#endif
        const std::string b = Bytes();
        const std::uint64_t n = CountOf(b);
        // As many records as the count claims: none was cut off. Writing them out again must give
        // the same bytes, so nothing stands after the last record either.
        ASSERT_EQ(ReportManager::Parse(b).size(), n) << "round " << round;
        ASSERT_EQ(ReportManager::Serialize(ReportManager::Parse(b)), b);
    }
}

}  // namespace
}  // namespace Halvo::Reporting
