// Scans meeting a file system that changes under them or refuses them: files
// that vanish or change between the folder walk and the read, files rewritten
// while they are read, and files and folders an unprivileged user may not
// read. Nothing crashes or hangs, and every failure comes out as the engine
// reports it.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine.h"
#include "detection/file_scanner.h"
#include "core/commands.h"
#include "ipc/ipc_server.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/error_text.h"
#include "support/machine_root.h"
#include "support/signature_db.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo {
namespace {

namespace fs = std::filesystem;

const std::string kMarkerA = "FAULT-MARKER-A\x7f\x01";
const std::string kMarkerB = "FAULT-MARKER-B\x7f\x02";
// More than one read piece of the scanner.
const std::string kPad(300000, 'p');

class ScanFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::InstallDatabase(root_, {{"Fault.Trojan.A", kMarkerA}, {"Fault.Worm.B", kMarkerB}});
    }
    void TearDown() override { engine_.Shutdown(); }

    static void Write(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }

    Testing::MachineRoot root_;
    Core::Engine engine_;
};

// What a file is before the walk, what happens to it after the walk and
// before its read, and what the scan must then make of it.
struct Change {
    const char* name;
    std::string before;
    void (*apply)(const fs::path& file);
    bool counted;        // in filesScanned
    const char* threat;  // expected threat name, or nullptr
};

TEST_F(ScanFaultsTest, FilesThatVanishOrChangeAfterTheWalk) {
    const std::vector<Change> changes = {
        {"vanished.exe", kMarkerA, [](const fs::path& f) { fs::remove(f); }, false, nullptr},
        {"renamed.exe", kMarkerA, [](const fs::path& f) { fs::rename(f, f.string() + ".old"); }, false, nullptr},
        {"emptied.exe", kMarkerA, [](const fs::path& f) { fs::resize_file(f, 0); }, false, nullptr},
        {"folder.exe", kMarkerA, [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }, false, nullptr},
#if !defined(_WIN32)
        // A FIFO, a link to a device and a dangling link (Wine makes no links).
        {"fifo.exe", kMarkerA, [](const fs::path& f) { fs::remove(f); ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false, nullptr},
        {"device.exe", kMarkerA, [](const fs::path& f) { fs::remove(f); fs::create_symlink("/dev/zero", f); }, false, nullptr},
        {"dangling.exe", kMarkerA, [](const fs::path& f) { fs::remove(f); fs::create_symlink("missing-target", f); }, false, nullptr},
#endif
        {"infected-later.exe", kPad, [](const fs::path& f) { Write(f, kPad + kMarkerB); }, true, "Fault.Worm.B"},
        {"cleaned.exe", kPad + kMarkerA, [](const fs::path& f) { Write(f, kPad); }, true, nullptr},
        {"grown.exe", kPad, [](const fs::path& f) { std::ofstream(f, std::ios::app) << kPad << kMarkerA; }, true, "Fault.Trojan.A"},
        {"shrunk.exe", kPad + kMarkerA, [](const fs::path& f) { fs::resize_file(f, 1000); }, true, nullptr},
        {"untouched.exe", kPad + kMarkerB, [](const fs::path&) {}, true, "Fault.Worm.B"},
    };
    const fs::path folder = root_.MakeFolder(u"C:\\Scan");
    fs::create_directory(folder / "sub");
    std::map<fs::path, const Change*> byPath;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const fs::path p = folder / (i % 2 ? "sub" : "") / changes[i].name;
        Write(p, changes[i].before);
        byPath[p] = &changes[i];
    }
    // The walk lists the folder in this order; the first file is read
    // before the changes are made, the others after.
    const std::vector<fs::path> order = Detection::FileScanner::CollectFiles(folder, true);
    ASSERT_EQ(order.size(), changes.size());

    ASSERT_TRUE(engine_.Initialize(u""));
    std::vector<int> progress;
    engine_.SetProgressCallback([&](int percent) {
        if (progress.empty())
            for (std::size_t i = 1; i < order.size(); ++i) byPath.at(order[i])->apply(order[i]);
        progress.push_back(percent);
    });
    const auto result = engine_.ScanDirectory(u"C:\\Scan", true);

    std::size_t counted = 0;
    std::map<std::u16string, std::string> expectedThreats;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Change& c = *byPath.at(order[i]);
        // The first file was read as it was before.
        const bool asBefore = i == 0;
        const bool isCounted = asBefore || c.counted;
        const char* threat = asBefore ? (c.before.find(kMarkerA) != std::string::npos   ? "Fault.Trojan.A"
                                         : c.before.find(kMarkerB) != std::string::npos ? "Fault.Worm.B"
                                                                                        : nullptr)
                                      : c.threat;
        if (isCounted) ++counted;
        if (threat != nullptr) {
            // Shown below the folder as it was given, with "\" separators.
            std::u16string shown = u"C:\\Scan\\" + Platform::NativeToWide(order[i].lexically_relative(folder));
            std::replace(shown.begin(), shown.end(), u'/', u'\\');
            expectedThreats[shown] = threat;
        }
    }
    std::map<std::u16string, std::string> threats;
    for (const auto& t : result.threats) threats[t.filePath] = t.virusName;
    EXPECT_EQ(threats, expectedThreats);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.filesScanned, counted);
    EXPECT_EQ(result.threatsFound, expectedThreats.size());
    EXPECT_EQ(threats.size(), expectedThreats.size());
    // Every gathered file advanced the progress, readable or not.
    ASSERT_EQ(progress.size(), changes.size());
    EXPECT_EQ(progress.back(), 100);

    const auto lines = root_.LogMessages();
    EXPECT_EQ(lines.back(), "Scan completed: " + std::to_string(counted) + " files scanned, " +
                                std::to_string(expectedThreats.size()) + " threats found");
}

TEST_F(ScanFaultsTest, AFileReplacedOrRewrittenWhileItIsReadIsNeverMisreported) {
    // Large enough that a read takes many pieces; each marker sits at the end.
    const std::string pad(4 << 20, 'q');
    const std::string versionA = pad + kMarkerA, versionB = pad + kMarkerB;
    const fs::path file = root_.WriteFile(u"C:\\Busy\\setup.exe", versionA);
    ASSERT_TRUE(engine_.Initialize(u""));

    for (const bool inPlace : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string& next = i % 2 ? versionA : versionB;
                if (inPlace) {
                    Write(file, next);
                    // Leave room for whole reads between the rewrites.
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                } else {
                    Write(file.string() + ".tmp", next);
                    // Windows refuses to replace a file that is open (the
                    // scan's read): the next round tries again.
                    std::error_code ec;
                    fs::rename(file.string() + ".tmp", file, ec);
                }
            }
        });
        int whole = 0;
        for (int i = 0; i < 60; ++i) {
            const auto r = engine_.ScanFile(file.u16string());
            EXPECT_EQ(r.filesScanned, 1u);
            EXPECT_EQ(r.filePath, file.u16string());
            if (!r.success) {
                // Only a file rewritten in place can be caught half written.
                EXPECT_TRUE(inPlace);
                EXPECT_FALSE(r.infected);
                continue;
            }
            ++whole;
            if (r.infected) {
                EXPECT_TRUE(r.virusName == "Fault.Trojan.A" || r.virusName == "Fault.Worm.B") << r.virusName;
            }
            // A file replaced whole is always read whole, old or new.
            if (!inPlace) {
                EXPECT_TRUE(r.infected);
            }
        }
        stop.store(true);
        writer.join();
        if (!inPlace) {
            EXPECT_EQ(whole, 60);
        }
        const auto settled = engine_.ScanFile(file.u16string());
        EXPECT_TRUE(settled.success && settled.infected) << inPlace;
    }
}

#if defined(_WIN32)
TEST_F(ScanFaultsTest, AFileHeldByAnotherProgramIsNamedWithItsReason) {
    // Another program holds the file open and shares it with no one (a
    // document being edited, a paging file): the scan cannot read it. A
    // folder of its own: the other cases of this file, run beside it, write
    // into C:\Scan of the same drive.
    root_.WriteFile(u"C:\\HeldScan\\a.exe", "readable " + kMarkerA);
    const fs::path held = root_.WriteFile(u"C:\\HeldScan\\held.exe", "held " + kMarkerA);
    const HANDLE handle =
        ::CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(engine_.Initialize(u""));

    const auto folder = engine_.ScanDirectory(u"C:\\HeldScan", true);
    const auto file = engine_.ScanFile(held.u16string());
    ::CloseHandle(handle);
    EXPECT_TRUE(folder.success);
    EXPECT_EQ(folder.filesScanned, 1u);
    EXPECT_EQ(folder.threatsFound, 1u);
    ASSERT_EQ(folder.errors.size(), 1u);
    EXPECT_EQ(folder.errors[0].path, u"C:\\HeldScan\\held.exe");
    // The system's own words ("being used by another process" on Windows).
    const std::string busy = "cannot be read: " + Testing::ErrorText(std::errc::device_or_resource_busy);
    EXPECT_EQ(folder.errors[0].reason, busy);
    EXPECT_FALSE(file.success);
    EXPECT_FALSE(file.infected);
    ASSERT_EQ(file.errors.size(), 1u);
    EXPECT_EQ(file.errors[0].reason, busy);
    // Let go, it is read.
    EXPECT_TRUE(engine_.ScanFile(held.u16string()).infected);
}
#else
// FIFOs, and another user to run as.
TEST_F(ScanFaultsTest, WhatIsNotARegularFileIsNeverOpened) {
    // Opening a FIFO, a socket or a device can act on it (a writer waiting on
    // a FIFO is released, a watchdog device is armed), so a scan must not
    // open one even for a moment. A writer blocked on the FIFO shows it.
    const fs::path folder = root_.MakeFolder(u"C:\\Pipes");
    const fs::path fifo = folder / "feed.exe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> writerReleased{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        writerReleased = true;
        if (fd >= 0) ::close(fd);
    });
    ASSERT_TRUE(engine_.Initialize(u""));

    const auto file = engine_.ScanFile(fifo.u16string());
    EXPECT_FALSE(file.success);
    EXPECT_EQ(file.filePath, fifo.u16string());
    // Also when a regular file turns into a link to the FIFO after the
    // folder walk: the second file read is swapped once the first is done.
    const fs::path files = root_.MakeFolder(u"C:\\Files");
    Write(files / "a.exe", kMarkerA);
    Write(files / "b.exe", kMarkerA);
    const auto order = Detection::FileScanner::CollectFiles(files, false);
    ASSERT_EQ(order.size(), 2u);
    engine_.SetProgressCallback([&](int percent) {
        if (percent == 50) {
            fs::remove(order[1]);
            fs::create_symlink(fifo, order[1]);
        }
    });
    const auto result = engine_.ScanDirectory(u"C:\\Files", false);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.filesScanned, 1u);
    EXPECT_EQ(result.threatsFound, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writerReleased.load());

    // Release the writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(writerReleased.load());
}

TEST_F(ScanFaultsTest, UnreadableFilesAndFoldersAsAnUnprivilegedUser) {
    root_.WriteFile(u"C:\\Scan\\a.exe", "readable " + kMarkerA);
    const fs::path locked = root_.WriteFile(u"C:\\Scan\\locked.exe", "locked " + kMarkerA);
    const fs::path closedFile = root_.WriteFile(u"C:\\Scan\\closed\\x.exe", kMarkerA);
    root_.WriteFile(u"C:\\Scan\\unlisted\\y.exe", kMarkerA);
    root_.WriteFile(u"C:\\Scan\\z\\z.exe", kMarkerB);
    const fs::path db = root_.Native(u"C:\\ProgramData\\Halvo\\Database\\virus.db");
    Testing::GiveToUnprivileged(root_.Path());
    fs::permissions(locked, fs::perms::none);
    fs::permissions(closedFile.parent_path(), fs::perms::none);
    fs::permissions(root_.Native(u"C:\\Scan\\unlisted"), fs::perms::owner_write | fs::perms::owner_exec);

    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        std::vector<int> progress;
        engine.SetProgressCallback([&](int p) { progress.push_back(p); });

        // The folders that refuse listing are skipped; the locked file is
        // gathered, refused at the read and not counted.
        const auto folder = engine.ScanDirectory(u"C:\\Scan", true);
        EXPECT_TRUE(folder.success);
        EXPECT_EQ(folder.filesScanned, 2u);
        EXPECT_EQ(folder.threatsFound, 2u);
        EXPECT_EQ(progress, (std::vector<int>{33, 66, 100}));
        // Each of them is named with its reason, under the folder as spelled.
        std::map<std::u16string, std::string> errors;
        for (const auto& e : folder.errors) errors[e.path] = e.reason;
        EXPECT_EQ(errors, (std::map<std::u16string, std::string>{
                              {u"C:\\Scan\\closed", "the folder cannot be listed: Permission denied"},
                              {u"C:\\Scan\\locked.exe", "cannot be read: Permission denied"},
                              {u"C:\\Scan\\unlisted", "the folder cannot be listed: Permission denied"}}));

        const auto file = engine.ScanFile(locked.u16string());
        EXPECT_FALSE(file.success);
        EXPECT_FALSE(file.infected);
        EXPECT_EQ(file.filePath, locked.u16string());
        ASSERT_EQ(file.errors.size(), 1u);
        EXPECT_EQ(file.errors[0].reason, "cannot be read: Permission denied");

        // Inside a folder that may not be searched even the file's status
        // cannot be read: the scan raises "exists", which the command server
        // answers with the error naming the file.
        EXPECT_THROW(engine.ScanFile(closedFile.u16string()), std::filesystem::filesystem_error);
        const std::string answer = Ipc::AnswerRequest(
            nlohmann::json{{"command", "scan"}, {"params", {{"path", closedFile.string()}}}}.dump(),
            [&](const nlohmann::json& r) { return Core::ProcessCommand(engine, r); });
        const auto parsed = nlohmann::json::parse(answer);
        EXPECT_EQ(parsed["success"], false);
        EXPECT_NE(parsed["error"].get<std::string>().find(closedFile.string()), std::string::npos) << answer;
        EXPECT_NE(parsed["error"].get<std::string>().find("exists"), std::string::npos) << answer;
    }));

    // A database the engine may not read: start-up goes on without
    // signatures, an update fails with the reason, and nothing is changed.
    const std::string dbBytes = Testing::ReadFileBytes(db);
    ::chown(db.c_str(), 0, 0);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        EXPECT_EQ(engine.DatabaseVersion(), "0.0.0");
        EXPECT_FALSE(engine.UpdateDatabase());
        EXPECT_FALSE(engine.ScanFile(root_.Native(u"C:\\Scan\\a.exe").u16string()).infected);
        const auto missing = engine.MissingSignatures();
        ASSERT_TRUE(missing.has_value());
        EXPECT_NE(missing->find("cannot be opened (Permission denied)"), std::string::npos) << *missing;
        engine.Shutdown();
        const auto lines = root_.LogMessages();
        // It is there, so not "not found".
        EXPECT_EQ(std::find(lines.begin(), lines.end(),
                            "Virus database not found, will be downloaded on first update"),
                  lines.end());
        const std::string failed = "Database update failed: C:\\ProgramData\\Halvo\\Database\\virus.db: "
                                   "cannot be opened (Permission denied)";
        EXPECT_NE(std::find(lines.begin(), lines.end(), failed), lines.end());
        // The file is there: the start-up says why it was of no use.
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Virus database cannot be used: C:\\ProgramData\\Halvo\\Database\\virus.db: "
                            "cannot be opened (Permission denied); no signatures are loaded"),
                  lines.end());
    }));
    EXPECT_EQ(Testing::ReadFileBytes(db), dbBytes);
}
#endif

}  // namespace
}  // namespace Halvo
