/*
 * Exercises the quarantine store end to end on a real directory tree: choosing its folder, taking
 * files in, listing, restoring, deleting and expiring them. The first fixture leaves its manager
 * uninitialised, so its tests probe which folders Initialize accepts. The second opens a store in
 * SetUp and sends most files through Take, which pairs the manager with a fake detector and yields
 * the id that later calls use. Several tests open a further manager on the same folder to see what
 * a restart or another process would find, and others edit stored files directly to imitate damage
 * or age. Cases that need POSIX modes, links, owners or fork are left out on Windows.
 */
#include "protection/quarantine_manager.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/file_attributes.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/host.h"
#include "support/error_text.h"
#include "support/machine_root.h"
#include "support/quarantine_store.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo::Protection {
namespace {

namespace fs = std::filesystem;

// The limit counts MiB, so 1024 is 1 GiB, far above what these tests store. Thirty days is the age
// that the expiry test straddles with items of 29 and 31 days. A test that needs other values
// changes the returned copy before it calls Initialize.
Infra::QuarantineSettings Settings(std::u16string path) {
    Infra::QuarantineSettings s;
    s.quarantinePath = std::move(path);
    s.maxQuarantineSize = 1024;
    s.autoDeleteDays = 30;
    return s;
}

// manager_ is only constructed here, never initialised, because the outcome of Initialize is what
// these tests check. Members are destroyed in reverse order, so the manager is gone before the
// folder tree it works in.
class QuarantineManagerTest : public ::testing::Test {
protected:
    // The path of this test's own for a drive path.
    std::u16string At(std::u16string_view path) const { return root_.Own(path); }

    Testing::MachineRoot root_;
    QuarantineManager manager_;
};

TEST_F(QuarantineManagerTest, DefaultFolderIsCreatedWithItsParentsOnACleanMachine) {
    // C:\ProgramData, which on Windows is this test's own.
    const std::u16string folder = Platform::CommonAppData() + u"\\Halvo\\Quarantine";
    ASSERT_TRUE(manager_.Initialize(Settings(folder))) << manager_.InitializeFailure();
    EXPECT_TRUE(fs::is_directory(root_.Native(u"C:\\ProgramData\\Halvo\\Quarantine")));
    EXPECT_EQ(manager_.QuarantinePath(), folder);
    EXPECT_TRUE(manager_.GetEntries().empty());
}

TEST_F(QuarantineManagerTest, AnExistingFolderIsTakenOnlyWhenEmptyOrTheStoresOwn) {
    // A folder of something else: refused with the reason, nothing in it
    // touched, its mode kept.
    const fs::path kept = root_.WriteFile(At(u"C:\\Etc\\held.data"), "content");
    fs::permissions(kept.parent_path(), fs::perms(0755));
    // Five hours old, so the refusal and the untouched content are shown for a file that was not
    // just written.
    fs::last_write_time(kept, fs::file_time_type::clock::now() - std::chrono::hours(5));
    EXPECT_FALSE(manager_.Initialize(Settings(At(u"C:\\Etc"))));
    EXPECT_EQ(manager_.InitializeFailure(),
              Platform::Utf16ToUtf8(At(u"C:\\Etc")) +
                  ": the folder holds files and was not made by the quarantine; name an empty or new folder "
                  "(quarantinePath)");
    EXPECT_EQ(Testing::ReadFileBytes(kept), "content");
    EXPECT_EQ(Testing::StoreItemNames(kept.parent_path()), std::vector<std::string>{"held.data"});
#if !defined(_WIN32)
    // A folder that the store does take ends up with mode 0700, so an unchanged 0755 shows that
    // the refusal came before any tightening of permissions.
    EXPECT_EQ(fs::status(kept.parent_path()).permissions(), fs::perms(0755));
#endif

    // An earlier build's store (item pairs, no marker) is refused with what
    // to do about it, and left as it is.
    root_.WriteFile(At(u"C:\\Old\\0123456789abcdef.data"), "enciphered");
    root_.WriteFile(At(u"C:\\Old\\0123456789abcdef.json"), "{}");
    QuarantineManager old;
    EXPECT_FALSE(old.Initialize(Settings(At(u"C:\\Old"))));
    // The two files share one stem and so count as a single item, hence "about 1 item" for two
    // files. Only the part after the path is compared.
    EXPECT_THAT(old.InitializeFailure(),
                ::testing::HasSubstr(": the folder holds the quarantine of an earlier build (about 1 item, "
                                     "without the store's marker), whose records cannot be checked; restore or "
                                     "delete them with that build, or move the files out of the folder"));
    // A directory listing has no fixed order, so the names are compared as a set.
    EXPECT_THAT(Testing::StoreItemNames(root_.Native(At(u"C:\\Old"))),
                ::testing::UnorderedElementsAre("0123456789abcdef.data", "0123456789abcdef.json"));

    // An empty one is taken, and is the store's from then on.
    root_.MakeFolder(At(u"C:\\Empty"));
    QuarantineManager first;
    ASSERT_TRUE(first.Initialize(Settings(At(u"C:\\Empty")))) << first.InitializeFailure();
    // From here the folder is no longer empty and holds something foreign. The second manager can
    // accept it only because the first one has already made the folder the store's own; C:\Etc
    // above was refused in the same state without that. The first manager is still alive, so two
    // may share a folder.
    root_.WriteFile(At(u"C:\\Empty\\x.exe"), "x");
    QuarantineManager second;
    EXPECT_TRUE(second.Initialize(Settings(At(u"C:\\Empty")))) << second.InitializeFailure();
    EXPECT_TRUE(fs::exists(root_.Native(At(u"C:\\Empty\\x.exe"))));
}

#if !defined(_WIN32)
TEST_F(QuarantineManagerTest, ALinkOnTheWayToTheFolderIsRefused) {
    // A link standing at the folder itself or at a folder above it; the
    // folder it points to (empty, so that only the link refuses it) keeps
    // its mode.
    const fs::path target = root_.MakeFolder(At(u"C:\\Target"));
    fs::permissions(target, fs::perms(0755));
    fs::create_directory_symlink(target, root_.Native(At(u"C:\\Linked")));
    // Made through the real path, so that C:\Linked\Q names an existing folder that can be reached
    // through the link.
    fs::create_directory(target / "Q");
    fs::permissions(target / "Q", fs::perms(0755));
    // Three depths: the link itself, an existing folder behind it, and a folder behind it that
    // would have to be created. The expected message starts with the path that was asked for but
    // blames the link, which is C:\Linked in each case.
    for (const std::u16string& path : {At(u"C:\\Linked"), At(u"C:\\Linked\\Q"), At(u"C:\\Linked\\New")}) {
        QuarantineManager manager;
        EXPECT_FALSE(manager.Initialize(Settings(path)));
        EXPECT_EQ(manager.InitializeFailure(), Platform::Utf16ToUtf8(path) + ": " +
                                                   root_.Native(At(u"C:\\Linked")).string() +
                                                   " is a link, which is not followed");
    }
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(target / "Q").permissions(), fs::perms(0755));
    // Had the link been followed, creating C:\Linked\New would have left this folder in the
    // target.
    EXPECT_FALSE(fs::exists(target / "New"));
    EXPECT_FALSE(fs::exists(target / ".halvo-quarantine"));
}
#endif

// A repeated Initialize reports success without acting on what it is given: the new folder is not
// created and the manager stays on the first. A caller that wants another folder needs another
// manager.
TEST_F(QuarantineManagerTest, SecondInitializeIgnoresItsSettings) {
    ASSERT_TRUE(manager_.Initialize(Settings(At(u"C:\\First"))));
    EXPECT_TRUE(manager_.Initialize(Settings(At(u"C:\\Second"))));
    EXPECT_FALSE(fs::exists(root_.Native(At(u"C:\\Second"))));
    EXPECT_EQ(manager_.QuarantinePath(), At(u"C:\\First"));
}

TEST_F(QuarantineManagerTest, FoldersThatCannotBeCreatedFailAndALaterGoodPathWorks) {
    root_.WriteFile(At(u"C:\\file.txt"), "x");
    // In turn: no path, a network share, a path relative to a drive's current folder, a path that
    // names a file, and a path below a file. The last two sit under the test's root because the
    // file in the way has to exist.
    for (const std::u16string& path : std::vector<std::u16string>{u"", u"\\\\server\\share\\Q", u"C:relative",
                                                                  At(u"C:\\file.txt"), At(u"C:\\file.txt\\Q")}) {
        QuarantineManager manager;
        EXPECT_FALSE(manager.Initialize(Settings(path))) << std::string(path.begin(), path.end());
        // A failed Initialize still leaves the requested path readable, so a caller can report
        // which folder was meant.
        EXPECT_EQ(manager.QuarantinePath(), path);
        // Not initialised: a retry with a usable path succeeds.
        EXPECT_TRUE(manager.Initialize(Settings(At(u"C:\\Good"))));
        // The first round creates C:\Good; later rounds find it there as a store and must accept
        // it again.
        EXPECT_EQ(manager.QuarantinePath(), At(u"C:\\Good"));
    }
}

#if !defined(_WIN32)
TEST_F(QuarantineManagerTest, AccessDeniedFailsForAnUnprivilegedUser) {
    root_.MakeFolder(u"C:\\ProgramData");  // 0755, owned by the test's user
    if (geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
    // Giving up root cannot be undone, so it happens in a child process and the test itself keeps
    // its rights for the checks and the cleanup.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because once the user id is no longer root the process may not
        // change its group any more. Real, effective and saved ids are all set, which leaves no
        // way back to root.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        QuarantineManager manager;
        // The codes are inverted: 0 means that Initialize failed, as it should. _exit ends the
        // child without running destructors or the test framework's own shutdown, so the child
        // cannot clean up the tree the parent still uses.
        _exit(manager.Initialize(Settings(u"C:\\ProgramData\\Halvo\\Quarantine")) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created as nobody, 3: could not drop privileges";
    // The parent folder Halvo must be absent too, so a failed attempt leaves no half-made path
    // behind.
    EXPECT_FALSE(fs::exists(root_.Native(u"C:\\ProgramData\\Halvo")));
}
#endif

// A quarantine under the machine root, with a content check that detects
// the marker "EVIL".
class QuarantineStoreTest : public ::testing::Test {
protected:
    static constexpr std::string_view kMarker = "EVIL";

    // A fatal failure in SetUp keeps the test body from running, so each test below may rely on an
    // initialised manager.
    void SetUp() override { ASSERT_TRUE(manager_.Initialize(Settings(At(u"C:\\Q")))); }

    // The path of this test's own for a drive path.
    std::u16string At(std::u16string_view path) const { return root_.Own(path); }
    fs::path Folder() const { return root_.Native(At(u"C:\\Q")); }

    // The pieces are gathered into one buffer, so a marker split across two pieces is still found.
    // The buffer belongs to the fixture and is emptied here: make a new check for each file, and
    // do not use two at once, or one file's bytes would count for the other.
    ContentCheck Detector() {
        seen_.clear();
        return {[this](std::string_view piece) { seen_.append(piece); },
                [this]() -> std::optional<std::string> {
                    // nullopt means that nothing was detected, and Quarantine then refuses the
                    // file unless it is forced.
                    if (seen_.find(kMarker) == std::string::npos) return std::nullopt;
                    return std::string("Test.Evil");
                }};
    }

    // The file is passed twice: the wide form is the path recorded and reported for the item, the
    // native one is the file that is opened. The check lives on this stack frame, which is enough
    // because it is needed only during the call.
    QuarantineOutcome Take(const fs::path& file, bool force = false) {
        ContentCheck check = Detector();
        return manager_.Quarantine(Platform::NativeToWide(file), file, force, &check);
    }

    // The same size gives the same bytes, so tests compare against a second call instead of
    // keeping a copy. The filler is lower case, so the marker stands only at size / 2: for 5000
    // bytes, at 2500 to 2503. A size below 7 would come out longer than asked, as the marker would
    // run past the end.
    static std::string Infected(std::size_t size = 5000) {
        std::string s(size, 'x');
        // The product is taken before the remainder: i = 1 gives 7, an 'h', and i = 4 gives 28 %
        // 26 = 2, a 'c'.
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
        s.replace(size / 2, kMarker.size(), kMarker);
        return s;
    }

#if !defined(_WIN32)
    // lstat looks at a link itself, not its target. The mask drops the file type but keeps the
    // set-id and sticky bits, which a mask of 0777 would hide. If lstat fails, the test is marked
    // failed and the mode reads as 0.
    static std::uint32_t ModeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
#endif

    // Files of the quarantine folder, by name.
    // The folder's names besides the store's marker and lock.
    std::vector<std::string> Stored() const {
        std::vector<std::string> names = Testing::StoreItemNames(Folder());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Ages an item by rewriting its record. The record has to be signed again after the change,
    // because one whose keyed check does not match is neither listed nor restored. The time is in
    // seconds since the Unix epoch.
    void SetItemTime(const std::string& id, std::int64_t seconds) const {
        const fs::path record = Folder() / (id + ".json");
        auto doc = nlohmann::json::parse(Testing::ReadFileBytes(record));
        doc["quarantineTime"] = seconds;
        Testing::WriteSignedRecord(Folder(), record, doc);
    }

    Testing::MachineRoot root_;
    QuarantineManager manager_;
    // What the current check has read so far; shared by the checks that Detector returns.
    std::string seen_;
};

TEST_F(QuarantineStoreTest, RoundTripKeepsBytesModeAndNamesOfEveryKind) {
#if defined(_WIN32)
    // Names Windows allows (no control characters); the protection that
    // comes back is the attribute bits.
    const std::string names[] = {"plain.exe", "ünïcödé файл 名前.exe", " leading space", "big.bin"};
    const std::uint32_t kinds[] = {Platform::kFileAttributeReadOnly | Platform::kFileAttributeArchive,
                                   Platform::kFileAttributeHidden | Platform::kFileAttributeArchive};
#else
    EXPECT_EQ(ModeOf(Folder()), 0700u);
    const std::string names[] = {"plain.exe", "ünïcödé файл 名前.exe", std::string("ctl\x01\t\nname\x7f.com"),
                                 " leading space", "big.bin"};
    const std::uint32_t kinds[] = {0751, 0600};
#endif
    // Counts files so that the two kinds of protection alternate: the first name gets kinds[0],
    // the second kinds[1], the third kinds[0] again.
    std::size_t round = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The big file has 3 * 1048576 + 17 = 3145745 bytes, so it does not end on a MiB boundary
        // and its last 17 bytes must survive as well.
        const std::string content = Infected(name == "big.bin" ? 3 * 1024 * 1024 + 17 : 5000);
        const fs::path file = root_.Path() / "files" / Platform::WideToNative(Platform::Utf8ToUtf16(name));
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        const std::uint32_t kind = kinds[round++ % 2];
#if defined(_WIN32)
        ASSERT_FALSE(Platform::WriteFileAttributes(file, kind));
#else
        ASSERT_EQ(::chmod(file.c_str(), kind), 0);
#endif

        const QuarantineOutcome q = Take(file);
        ASSERT_TRUE(q.success) << q.error;
        // symlink_status does not follow links, so even a dangling link left at the path would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        EXPECT_EQ(q.entry.threatName, "Test.Evil");
        EXPECT_EQ(q.entry.fileSize, content.size());
        const auto digest = Platform::Sha256Of(content);
        std::string hex;
        // High half of the byte first, then the low one: 0xAF gives 'a' (10), then 'f' (15).
        for (auto b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        EXPECT_EQ(q.entry.sha256, hex);
        // The stored copy neither holds the bytes nor is open to others.
        const fs::path data = Folder() / (q.entry.id + ".data");
        // The content contains the marker in clear, so finding it in the stored copy would mean
        // that the bytes were kept as they are.
        EXPECT_EQ(Testing::ReadFileBytes(data).find(kMarker), std::string::npos);
#if !defined(_WIN32)
        EXPECT_EQ(ModeOf(data), 0600u);
#endif

        const auto listed = manager_.GetEntries();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, q.entry.id);
        EXPECT_EQ(listed[0].originalPath, Platform::NativeToWide(file));
#if defined(_WIN32)
        EXPECT_EQ(listed[0].protection.attributes, kind);
#else
        EXPECT_EQ(listed[0].protection.mode, kind);
#endif

        // An empty destination stands for the original path. Overwriting is off, which works
        // because the quarantine has removed the file from there.
        const QuarantineOutcome r = manager_.Restore(q.entry.id, u"", {}, false);
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.restoredPath, Platform::NativeToWide(file));
        EXPECT_EQ(Testing::ReadFileBytes(file), content);
#if defined(_WIN32)
        std::error_code ec;
        EXPECT_EQ(Platform::ReadFileAttributes(file, ec), kind) << ec.message();
        // Half of the files come back read-only, which blocks ordinary deletion on Windows, so the
        // attribute is cleared once it has been checked.
        ASSERT_FALSE(Platform::WriteFileAttributes(file, Platform::kFileAttributeNormal));
#else
        EXPECT_EQ(ModeOf(file), kind);
#endif
        EXPECT_TRUE(manager_.GetEntries().empty());
        // A restore uses up the item: the record and the stored copy both go, so each round starts
        // with an empty store.
        EXPECT_TRUE(Stored().empty());
    }
}

TEST_F(QuarantineStoreTest, WhatIsNotAPlainDetectedFileIsRefusedAndStaysPut) {
    const fs::path evil = root_.WriteFile(At(u"C:\\files\\evil.exe"), Infected());
    const fs::path clean = root_.WriteFile(At(u"C:\\files\\clean.exe"), "nothing here");
    struct Case {
        fs::path path;
        std::string error;
    };
    // The folder, the missing file and the clean file fail for what they are. The stray file is
    // infected, so its place inside the store is the reason for its refusal.
    std::vector<Case> cases = {
        {evil.parent_path(), "is a folder, not a file"},
        {root_.Path() / "missing.exe", Testing::ErrorText(std::errc::no_such_file_or_directory)},
        {clean, "no threat is detected in it, so it was not quarantined"},
        {root_.WriteFile(At(u"C:\\Q\\stray.exe"), Infected()), "is in the quarantine folder"},
    };
#if defined(_WIN32)
    cases.push_back({fs::path(L"NUL"), "is not a regular file"});
#else
    const fs::path link = root_.Path() / "drive_c" / "files" / "link.exe";
    // The link points at an infected file, so following it would find a threat and take the file.
    // It has to be refused as a link before that.
    fs::create_symlink(evil, link);
    const fs::path fifo = root_.Path() / "drive_c" / "files" / "pipe.exe";
    // Opening a pipe for reading normally blocks until a writer appears, so a check that opened it
    // that way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({link, "is a link, which is not followed"});
    cases.push_back({fifo, "is not a regular file"});
#endif
    for (const auto& c : cases) {
        const QuarantineOutcome q = Take(c.path);
        EXPECT_FALSE(q.success) << c.path;
        EXPECT_NE(q.error.find(c.error), std::string::npos) << q.error;
    }
    EXPECT_EQ(Testing::ReadFileBytes(evil), Infected());
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_symlink(link));
#endif
    // The stray file was put there by the test; nothing else in the folder means that no refused
    // case left a partial item.
    EXPECT_EQ(Stored(), std::vector<std::string>{"stray.exe"});

    // Forced, a clean file is taken too, with no threat name.
    const QuarantineOutcome forced = Take(clean, true);
    ASSERT_TRUE(forced.success) << forced.error;
    EXPECT_EQ(forced.entry.threatName, "");
    EXPECT_FALSE(fs::exists(clean));
}

TEST_F(QuarantineStoreTest, AFileWrittenToDuringTheMoveStaysWithItsNewBytes) {
    const fs::path file = root_.WriteFile(At(u"C:\\files\\grow.exe"), Infected(3 * 1024 * 1024));
    ContentCheck check = Detector();
    auto feed = check.feed;
    // The wrapper holds its own copy of the original feed, since check.feed is being replaced by
    // the wrapper itself. The file grows after each piece is handed over, while the move is still
    // reading it.
    check.feed = [&, feed](std::string_view piece) {
        feed(piece);
        EXPECT_TRUE(Testing::AppendSharingAll(file, "more"));
    };
    const QuarantineOutcome q = manager_.Quarantine(Platform::NativeToWide(file), file, false, &check);
    EXPECT_FALSE(q.success);
    EXPECT_NE(q.error.find("it changed while it was being quarantined"), std::string::npos) << q.error;
    // The content was handed over in three pieces, each followed by 4 appended bytes: 3145728 + 12
    // = 3145740. The refusal keeps the appended bytes too.
    EXPECT_EQ(Testing::ReadFileBytes(file).size(), 3u * 1024 * 1024 + 3 * 4);
    EXPECT_TRUE(Stored().empty());
}

TEST_F(QuarantineStoreTest, AFileThatLeftItsPlaceDuringTheMoveIsKept) {
    const fs::path file = root_.WriteFile(At(u"C:\\files\\gone.exe"), Infected());
    ContentCheck check = Detector();
    auto finish = check.finish;
    // finish runs when the content has been read but before the original is removed. Swapping the
    // file at that moment shows that the removal does not go by the path alone.
    check.finish = [&, finish] {
        fs::path moved = file;
        // += on a path appends text without a separator, so the file becomes gone.exe.moved in the
        // same folder.
        fs::rename(file, moved += ".moved");
        root_.WriteFile(At(u"C:\\files\\gone.exe"), "another file");
        return finish();
    };
    const QuarantineOutcome q = manager_.Quarantine(Platform::NativeToWide(file), file, false, &check);
    // The file read is no longer there to remove; the other one is left alone.
    ASSERT_TRUE(q.success) << q.error;
    EXPECT_EQ(Testing::ReadFileBytes(file), "another file");
    EXPECT_EQ(manager_.GetEntries().size(), 1u);
}

TEST_F(QuarantineStoreTest, RestoreRefusesToOverwriteUnlessAskedAndGoesElsewhereOnRequest) {
    const fs::path file = root_.WriteFile(At(u"C:\\files\\a.exe"), Infected());
    const std::string id = Take(file).entry.id;
    root_.WriteFile(At(u"C:\\files\\a.exe"), "new file in its place");

    QuarantineOutcome r = manager_.Restore(id, u"", {}, false);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("a file of that name exists"), std::string::npos) << r.error;
    EXPECT_EQ(Testing::ReadFileBytes(file), "new file in its place");

    // A missing destination folder is not created, and the item stays in the store so that the
    // restore can be tried again.
    r = manager_.Restore(id, At(u"C:\\nowhere\\a.exe"), root_.Native(At(u"C:\\nowhere\\a.exe")), false);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("its folder does not exist"), std::string::npos) << r.error;
    EXPECT_EQ(manager_.GetEntries().size(), 1u);

    // A folder receives the file under its own name.
    const fs::path elsewhere = root_.MakeFolder(At(u"C:\\elsewhere"));
    r = manager_.Restore(id, At(u"C:\\elsewhere"), elsewhere, false);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.restoredPath, At(u"C:\\elsewhere\\a.exe"));
    EXPECT_EQ(Testing::ReadFileBytes(elsewhere / "a.exe"), Infected());

    const std::string again = Take(elsewhere / "a.exe").entry.id;
    // The place still holds the other file from above; with overwriting allowed, that file is
    // replaced.
    r = manager_.Restore(again, At(u"C:\\files\\a.exe"), file, true);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(Testing::ReadFileBytes(file), Infected());
}

TEST_F(QuarantineStoreTest, ADamagedCopyIsNotRestoredAndTheItemStays) {
    const fs::path file = root_.WriteFile(At(u"C:\\files\\a.exe"), Infected(200000));
    const std::string id = Take(file).entry.id;
    const fs::path data = Folder() / (id + ".data");
    std::string bytes = Testing::ReadFileBytes(data);
    // XOR with a non-zero value is certain to change the byte, and the length stays the same, so
    // the damage shows only in the content.
    bytes[bytes.size() / 2] ^= 0x55;
    std::ofstream(data, std::ios::binary | std::ios::trunc) << bytes;

    const QuarantineOutcome r = manager_.Restore(id, u"", {}, false);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find(id + ": its stored copy"), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(file));
    // An iterator equal to the end iterator means an empty folder; a.exe was the only file in it.
    EXPECT_EQ(fs::directory_iterator(file.parent_path()), fs::directory_iterator());  // no temporary file left
    EXPECT_EQ(manager_.GetEntries().size(), 1u);
}

TEST_F(QuarantineStoreTest, IdsAreCheckedAndDeleteRemovesBothFiles) {
    // An empty id, one that climbs out of the folder, upper-case digits, 15 digits instead of 16,
    // and a well-formed id that no item has. Both calls must refuse each of them.
    for (const char* id : {"", "../../config", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef"}) {
        EXPECT_FALSE(manager_.Delete(id).success) << id;
        EXPECT_FALSE(manager_.Restore(id, u"", {}, false).success) << id;
    }
    const std::string id = Take(root_.WriteFile(At(u"C:\\files\\a.exe"), Infected())).entry.id;
    EXPECT_EQ(Stored(), (std::vector<std::string>{id + ".data", id + ".json"}));
    const QuarantineOutcome d = manager_.Delete(id);
    ASSERT_TRUE(d.success) << d.error;
    EXPECT_TRUE(Stored().empty());
    // The id is unknown once its item is gone, so deleting twice is an error and not a silent
    // success.
    EXPECT_FALSE(manager_.Delete(id).success);
}

#if !defined(_WIN32)
TEST_F(QuarantineStoreTest, AFileOnAnotherFileSystemMovesAndComesBack) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    // A mount of its own puts the file on a different file system from the store. A rename cannot
    // cross that border, so the content has to be copied each way.
    const fs::path mount = root_.Path() / "tmpfs";
    fs::create_directories(mount);
    if (std::system(("mount -t tmpfs -o size=8m tmpfs '" + mount.string() + "'").c_str()) != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    const fs::path file = mount / "other.exe";
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the file is quarantined.
    std::ofstream(file, std::ios::binary) << Infected(1024 * 1024 + 1);
    ::chmod(file.c_str(), 0640);
    const QuarantineOutcome q = Take(file);
    // Nothing is asserted until the unmount below, because a failed ASSERT returns at once and
    // would leave the file system mounted. The results are collected first and judged afterwards.
    const QuarantineOutcome r = q.success ? manager_.Restore(q.entry.id, u"", {}, false) : QuarantineOutcome{};
    const std::string back = Testing::ReadFileBytes(file);
    const std::uint32_t mode = ModeOf(file);
    std::system(("umount '" + mount.string() + "'").c_str());
    ASSERT_TRUE(q.success) << q.error;
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(back, Infected(1024 * 1024 + 1));
    EXPECT_EQ(mode, 0640u);
}
#endif

TEST_F(QuarantineStoreTest, TheSizeLimitRefusesWithAClearErrorAndLeavesTheFile) {
    QuarantineManager small;
    Infra::QuarantineSettings s = Settings(At(u"C:\\Small"));
    s.maxQuarantineSize = 1;  // MiB
    ASSERT_TRUE(small.Initialize(s));
    const fs::path a = root_.WriteFile(At(u"C:\\files\\a.exe"), Infected(600 * 1024));
    const fs::path b = root_.WriteFile(At(u"C:\\files\\b.exe"), Infected(600 * 1024));
    ContentCheck check = Detector();
    ASSERT_TRUE(small.Quarantine(u"a.exe", a, false, &check).success);
    // A new check for the second file, so that the bytes of the first do not count towards it.
    check = Detector();
    const QuarantineOutcome q = small.Quarantine(At(u"C:\\files\\b.exe"), b, false, &check);
    EXPECT_FALSE(q.success);
    // Each file has 600 * 1024 = 614400 bytes. The two together make 1228800, more than the
    // 1048576 of 1 MiB, so the first fits and the second does not. The amount held is counted in
    // bytes of the original files.
    EXPECT_EQ(q.error, Platform::Utf16ToUtf8(At(u"C:\\files\\b.exe")) +
                           ": the quarantine is full: it holds 614400 bytes, and this file's 614400 "
                           "bytes would take it above its limit of 1 MiB (maxQuarantineSize)");
    EXPECT_EQ(Testing::ReadFileBytes(b), Infected(600 * 1024));
    EXPECT_EQ(small.GetEntries().size(), 1u);
}

TEST_F(QuarantineStoreTest, OldItemsExpireAtStartAndWhileRunning) {
    const std::string old = Take(root_.WriteFile(At(u"C:\\files\\old.exe"), Infected())).entry.id;
    const std::string fresh = Take(root_.WriteFile(At(u"C:\\files\\new.exe"), Infected())).entry.id;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // One day to either side of the 30-day limit: 31 * 86400 = 2678400 seconds ago is expired, 29
    // * 86400 = 2505600 is not.
    SetItemTime(old, now - 31 * 86400);
    SetItemTime(fresh, now - 29 * 86400);

    QuarantineManager next;
    ASSERT_TRUE(next.Initialize(Settings(At(u"C:\\Q"))));
    const auto expired = next.DeleteExpired();
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].id, old);
    ASSERT_EQ(next.GetEntries().size(), 1u);

    // Days 0 keep everything.
    Infra::QuarantineSettings keep = Settings(At(u"C:\\Q"));
    keep.autoDeleteDays = 0;
    // Zero is the start of 1970, so this item is decades past the 30 days. The keeper must leave
    // it alone, and it then serves as the item that next expires while running.
    SetItemTime(fresh, 0);
    QuarantineManager keeper;
    ASSERT_TRUE(keeper.Initialize(keep));
    EXPECT_TRUE(keeper.DeleteExpired().empty());

    // Atomic because the callback counts while this thread polls.
    std::atomic<int> seen{0};
    next.StartExpiry(std::chrono::milliseconds(10), [&](const QuarantineEntry& e) {
        if (e.id == fresh) ++seen;
    });
    // Waits at most about 500 * 10 ms = 5 seconds and stops at the first report, so a passing run
    // is short and a failing one still ends.
    for (int i = 0; i < 500 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(Stored().empty());
}

TEST_F(QuarantineStoreTest, OnlyLeftoversCarryingTheStoresMarkAreRemoved) {
    // What an interrupted move leaves: its content without a record, and
    // the content's temporary file; both carry the store's tag. Files of
    // the same names without it stay, whatever their age.
    const QuarantineOutcome q = Take(root_.WriteFile(At(u"C:\\files\\a.exe"), Infected()));
    ASSERT_TRUE(q.success) << q.error;
    const std::string id = q.entry.id;
    // Without its record the content is just what an interrupted move leaves behind. The copy
    // below plays the temporary file and carries the same tag.
    fs::remove(Folder() / (id + ".json"));
    fs::copy_file(Folder() / (id + ".data"), Folder() / ("." + id + ".data.tmp-AbCdEf"));
    const std::vector<std::string> foreign = {"0123456789abcdef.data", ".0123456789abcdef.data.tmp-AbCdEf",
                                              "0123456789abcdef.json.tmp-x1y2z3"};
    for (const std::string& name : foreign) {
        std::ofstream(Folder() / name) << "HALVOQ2\nnot the store's";
        fs::last_write_time(Folder() / name, fs::file_time_type::clock::now() - std::chrono::hours(5));
    }
    QuarantineManager next;
    // Initialize is the only call made on this manager, so the removal of leftovers happens while
    // the store is opened.
    ASSERT_TRUE(next.Initialize(Settings(At(u"C:\\Q"))));
    std::vector<std::string> expected = foreign;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Stored(), expected);
}

#if !defined(_WIN32)
TEST_F(QuarantineStoreTest, RestoreNeverFollowsALinkOnTheWayNorTrustsAnotherUsersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
    // A user's set-uid program, quarantined by root.
    const fs::path home = root_.MakeFolder(At(u"C:\\Users\\u"));
    const fs::path tool = root_.WriteFile(At(u"C:\\Users\\u\\bin\\tool"), Infected());
    ::chmod(tool.c_str(), 04755);
    Testing::GiveToUnprivileged(home);
    const QuarantineOutcome q = Take(tool);
    ASSERT_TRUE(q.success) << q.error;
    // A folder only root may enter.
    const fs::path secret = root_.MakeFolder(At(u"C:\\Secret"));
    ::chmod(secret.c_str(), 0700);

    // The user swaps the program's folder, then the folder above it, for a
    // link to that folder: root's restore lands nowhere.
    ASSERT_TRUE(Testing::RunUnprivileged([&] {
        // The test as root makes the tree, but the swap is done with the user's own rights, as the
        // user owns the folder that holds bin.
        fs::rename(home / "bin", home / "bin.old");
        fs::create_directory_symlink(secret, home / "bin");
    }));
    QuarantineOutcome r = manager_.Restore(q.entry.id, u"", {}, false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, tool.string() + ": the folder " + (home / "bin").string() +
                           " on its way is a link, which is not followed");
    const fs::path users = home.parent_path();
    // Now the link stands one level higher, so the check has to cover the folders above the file's
    // own as well.
    fs::rename(home, users / "u.old");
    fs::create_directory_symlink(secret, home);
    r = manager_.Restore(q.entry.id, u"", {}, false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, tool.string() + ": the folder " + home.string() + " on its way is a link, which is not followed");
    // After two restores aimed through links, an empty folder shows that not even a temporary file
    // was written into it.
    EXPECT_TRUE(fs::is_empty(secret));

    // A folder that a third user may change is refused; its owner's own is
    // not, and there the file comes back without its set-uid bit, as root
    // is not its owner.
    fs::remove(home);
    // The link had to be removed first, since a folder cannot be renamed over a link. Removing a
    // link leaves its target as it is.
    fs::rename(users / "u.old", home);
    fs::remove(home / "bin");
    fs::rename(home / "bin.old", home / "bin");
    // User 1234 is neither root nor the file's owner, so that user could change the folder while
    // root is writing into it.
    const fs::path shared = root_.MakeFolder(At(u"C:\\Shared"));
    ::chown(shared.c_str(), 1234, 1234);
    r = manager_.Restore(q.entry.id, Platform::NativeToWide(shared / "tool"), shared / "tool", false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, (shared / "tool").string() + ": the folder " + shared.string() +
                           " on its way may be changed by a user other than the system and the file's owner; "
                           "restore it to another folder");
    ::chown(shared.c_str(), 0, 0);
    ::chmod(shared.c_str(), 0777);
    // The folder now belongs to root but has mode 0777, so others may still write to it. Ownership
    // alone does not make a destination acceptable.
    EXPECT_FALSE(manager_.Restore(q.entry.id, Platform::NativeToWide(shared / "tool"), shared / "tool", false).success);
    EXPECT_TRUE(fs::is_empty(shared));

    r = manager_.Restore(q.entry.id, u"", {}, false);
    ASSERT_TRUE(r.success) << r.error;
    struct stat st {};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, Testing::kNobodyId);
    // 04755 without the set-uid bit 04000 is 0755; the other permission bits come back unchanged.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(QuarantineStoreTest, AForgedRecordIsRefusedAndASignedModeIsMaskedToPermissionBits) {
    const fs::path file = root_.WriteFile(At(u"C:\\files\\own.exe"), Infected());
    ::chmod(file.c_str(), 04750);
    const QuarantineOutcome q = Take(file);
    ASSERT_TRUE(q.success) << q.error;
    const fs::path record = Folder() / (q.entry.id + ".json");
    auto doc = nlohmann::json::parse(Testing::ReadFileBytes(record));
    doc["mode"] = 07777;
    // Written back without a new signature, so the content no longer fits the keyed check stored
    // in the record.
    std::ofstream(record, std::ios::binary | std::ios::trunc) << doc.dump();
    QuarantineOutcome r = manager_.Restore(q.entry.id, u"", {}, false);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, q.entry.id + ": its record is not the quarantine's own (its keyed check does not match)");
    // A record that fails its check is left out of the listing as well as being refused by
    // Restore.
    EXPECT_TRUE(manager_.GetEntries().empty());
    EXPECT_FALSE(fs::exists(file));

    // Signed with the store's key (as the store writes it), the sticky bit
    // still goes; the set-id bits stay only because the engine's user owns
    // the file.
    Testing::WriteSignedRecord(Folder(), record, doc);
    r = manager_.Restore(q.entry.id, u"", {}, false);
    ASSERT_TRUE(r.success) << r.error;
    // 07777 without the sticky bit 01000 is 06777: both set-id bits and all nine permission bits.
    EXPECT_EQ(ModeOf(file), 06777u);
}
#endif

#if !defined(_WIN32)
TEST_F(QuarantineStoreTest, ProcessesSharingTheStoreKeepItsSizeLimit) {
    // Eight processes let go at the same moment, each taking a 300 KiB file
    // into a store of 1 MiB: three fit, whoever they are.
    Infra::QuarantineSettings s = Settings(At(u"C:\\Small"));
    // A file has 300 * 1024 = 307200 bytes. Three make 921600 and fit into 1048576; a fourth would
    // bring it to 1228800.
    s.maxQuarantineSize = 1;
    std::vector<fs::path> files;
    for (int i = 0; i < 8; ++i)
        files.push_back(root_.WriteFile(At(u"C:\\files\\f" + std::u16string(1, u'0' + i) + u".exe"),
                                        Infected(300 * 1024)));
    // The pipe is a starting gate on which no byte is ever sent. The children wait in read until
    // the last write end is closed, which releases them together.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (const fs::path& file : files) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            char c;
            // 0 means end of file, the signal to start. Each child closes its own copy of the
            // write end first, or the pipe would stay open and the children would wait forever.
            if (::read(start[0], &c, 1) != 0) _exit(3);
            QuarantineManager manager;
            if (!manager.Initialize(s)) _exit(3);
            // Forced and without a check, so the size limit is the refusal under test and no
            // detector is needed in the child.
            const QuarantineOutcome q = manager.Quarantine(Platform::NativeToWide(file), file, true, nullptr);
            // 0 is taken, 1 is refused because the store is full, 2 is refused for another reason.
            // The parent accepts only 0 and 1.
            _exit(q.success ? 0 : q.error.find("the quarantine is full") != std::string::npos ? 1 : 2);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    int taken = 0;
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_LE(WEXITSTATUS(status), 1) << "2: refused for another reason, 3: no quarantine";
        if (WEXITSTATUS(status) == 0) ++taken;
    }
    EXPECT_EQ(taken, 3);
    QuarantineManager after;
    ASSERT_TRUE(after.Initialize(s));
    // A manager opened afterwards must find the same three items that the children reported, so no
    // success was lost or counted twice.
    EXPECT_EQ(after.GetEntries().size(), 3u);
}
#endif

#if !defined(_WIN32)
// The login name of `uid`, as the refusals name owners.
std::string LoginName(uid_t uid) {
    // The system may have no name for an id; the text then falls back to the number, such as "uid
    // 1234".
    const struct passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

TEST_F(QuarantineStoreTest, AFolderOfAnotherUserIsNotTaken) {
    const fs::path other = root_.MakeFolder(u"C:\\Theirs");
    // The folder is empty, so its owner is the only ground for refusing it.
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    QuarantineManager manager;
    EXPECT_FALSE(manager.Initialize(Settings(u"C:\\Theirs")));
    // The refusal names who owns it and who may.
    EXPECT_EQ(manager.InitializeFailure(),
              "C:\\Theirs: the folder belongs to " + LoginName(65534) +
                  ", and the engine keeps its quarantine only in a folder of " + LoginName(::geteuid()) +
                  " (the engine's user); name another folder (quarantinePath)");
}

TEST_F(QuarantineStoreTest, AStoreOfAnotherUserThatCannotBeOpenedSaysSo) {
    // This test's store is private to its user (root): nobody else gets in.
    if (geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
    const std::u16string path = At(u"C:\\Q");
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        // A new manager is needed, because the fixture's own is already initialised and would
        // report success whatever it is given.
        QuarantineManager manager;
        EXPECT_FALSE(manager.Initialize(Settings(path)));
        EXPECT_EQ(manager.InitializeFailure(),
                  Platform::Utf16ToUtf8(path) +
                      ": cannot be opened: Permission denied; it belongs to another user or to the administrators, "
                      "and an engine of another user cannot use it; name another folder (quarantinePath)");
    }));
}
#endif

}  // namespace
}  // namespace Halvo::Protection
