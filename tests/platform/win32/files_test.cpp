// The Windows backend's paths and file operations, on the real file system.
#include <chrono>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/device.h"
#include "platform/engine_files.h"
#include "platform/file_attributes.h"
#include "platform/file_move.h"
#include "platform/folder_walk.h"
#include "platform/input_file.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "support/error_text.h"
#include "support/win32_scratch.h"

#include <aclapi.h>

namespace Halvo::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::ReadAll;
using Testing::ScratchFolder;

// A symbolic link at `link`; false where none can be made (Wine's
// CreateSymbolicLinkW reports success and makes nothing).
bool MakeLink(const fs::path& link, const fs::path& target, bool folder) {
    // The first flag lets a user without elevation make links where the system is in developer
    // mode. Windows keeps file links and folder links apart, so the kind must be given at
    // creation.
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link counts as made even when its target is
    // missing. The error_code overload keeps a failed lookup from throwing.
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) &&
           fs::exists(fs::symlink_status(link, ec));
}

// Both character types hold 16-bit units on Windows, so the copy goes unit by unit and changes
// nothing.
std::u16string Wide(const fs::path& path) {
    const std::wstring& w = path.native();
    return std::u16string(w.begin(), w.end());
}

// ToNative's result as plain text, with a refused path kept as nullopt, so that the table below
// can compare both outcomes in one check.
std::optional<std::wstring> NativeText(std::u16string_view path) {
    const auto native = ToNative(path);
    if (!native) return std::nullopt;
    return native->native();
}

TEST(Win32PathsTest, WindowsPathsAreTheSystemsOwn) {
    // An `out` of nullopt means the path must be refused. In the third row "." is dropped, the
    // first two ".." take away b and a, and the last one stops at the root, which leaves C:\c. The
    // last row gives its length of 6 because a view made from the literal alone would end at the
    // embedded null and test C:\a instead.
    const struct {
        std::u16string_view in;
        std::optional<std::wstring> out;
    } cases[] = {
        {u"C:\\Windows\\System32", L"C:\\Windows\\System32"},
        {u"c:/Users/Public/", L"c:\\Users\\Public"},
        {u"C:\\a\\.\\b\\..\\..\\..\\c", L"C:\\c"},
        {u"C:\\", L"C:\\"},
        {u"\\\\.\\pipe\\HalvoEngine", L"\\\\.\\pipe\\HalvoEngine"},
        {u"//./PIPE/HalvoEngine", L"\\\\.\\PIPE\\HalvoEngine"},
        {u"\\\\.\\Halvo", L"\\\\.\\Halvo"},
        {u"C:\\\u00c4rger.exe", L"C:\\\u00c4rger.exe"},
        {u"relative\\file.txt", L"relative\\file.txt"},
        {u"C:relative", std::nullopt},
        // Shares are not taken, in either form.
        {u"\\\\server\\share\\x", std::nullopt},
        {u"\\\\?\\UNC\\server\\share\\x", std::nullopt},
        // The long-path prefix: a drive path in its usual form.
        {u"\\\\?\\C:\\Windows\\.\\System32", L"C:\\Windows\\System32"},
        {u"\\\\?\\Volume{0}\\x", std::nullopt},
        {u"\\\\.\\pipe\\", std::nullopt},
        {u"\\\\.\\a\\b", std::nullopt},
        {u"C:\\bad\xd800name", std::nullopt},
        {std::u16string_view(u"C:\\a\0b", 6), std::nullopt},
    };
    // The narrowed copy of the input only labels a failure, so the loss of non-ASCII characters
    // there does not matter.
    for (const auto& c : cases) {
        EXPECT_EQ(NativeText(c.in), c.out) << std::string(c.in.begin(), c.in.end());
    }
    // The way back from a native path keeps non-ASCII characters too.
    EXPECT_EQ(NativeToWide(fs::path(L"C:\\\u00c4rger.exe")), u"C:\\\u00c4rger.exe");
    EXPECT_EQ(JoinPath(u"C:\\Users", u"x"), u"C:\\Users\\x");
}

TEST(Win32KnownFoldersTest, FoldersComeFromTheSystem) {
    const std::u16string common = CommonAppData();
    // This stops the test early on an empty result, for which substr(1, 2) would throw.
    ASSERT_GE(common.size(), 3u);
    EXPECT_EQ(common.substr(1, 2), u":\\");
    std::error_code ec;
    const auto local = LocalAppData(ec);
    ASSERT_TRUE(local) << ec.message();
    // The folders come back as UTF-16 text, so they go through ToNative before the file system
    // sees them.
    EXPECT_TRUE(fs::is_directory(*ToNative(*local)));
    const auto temp = TempPath(ec);
    ASSERT_TRUE(temp) << ec.message();
    // The temporary path ends in a separator, so a file name can be appended directly.
    EXPECT_EQ(temp->back(), u'\\');
    EXPECT_TRUE(fs::is_directory(*ToNative(*temp)));
}

// An error_code that converts to false means success here and in the tests below.
// CreateFileAtomically refuses an existing file and leaves its content alone, while
// WriteFileAtomically replaces it.
TEST(Win32AtomicFileTest, ReplacesWholeOrCreatesOnlyWhereEmpty) {
    ScratchFolder dir;
    const fs::path file = dir.Path() / L"state.json";
    EXPECT_FALSE(CreateFileAtomically(file, "first"));
    EXPECT_EQ(CreateFileAtomically(file, "second"), std::errc::file_exists);
    EXPECT_EQ(ReadAll(file), "first");
    // The new content is far longer than the five bytes it replaces, and must arrive whole.
    EXPECT_FALSE(WriteFileAtomically(file, std::string(100000, 'z')));
    EXPECT_EQ(ReadAll(file), std::string(100000, 'z'));
    // A missing parent folder is an error and is not created.
    EXPECT_EQ(WriteFileAtomically(dir.Path() / L"missing" / L"x", "a"), std::errc::no_such_file_or_directory);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// The write begins while the reader's handle is open and must succeed within the same call,
// although the handle is closed only about 300 ms later.
TEST(Win32AtomicFileTest, ReplacesAFileThatAReaderHoldsOpenForAMoment) {
    ScratchFolder dir;
    const fs::path file = dir.Write(L"virus.db", "old");
    // A reader of the engine's kind: sharing reading, writing and deletion.
    HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The handle is captured by value and closed by this thread alone. It is checked before the
    // thread starts, since leaving the test with an unjoined std::thread would end the process.
    std::thread closer([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(reader);
    });
    // The result is kept and judged only after the join, for the same reason.
    const std::error_code ec = WriteFileAtomically(file, "new");
    closer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(ReadAll(file), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(Win32InputFileTest, ReadsRegularFilesOnly) {
    ScratchFolder dir;
    const fs::path file = dir.Write(L"sample.exe", "0123456789");
    InputFile in;
    ASSERT_FALSE(in.Open(file));
    std::uint64_t size = 0;
    EXPECT_FALSE(in.Size(size));
    EXPECT_EQ(size, 10u);
    // The ten bytes come in three reads: 4 as asked, then the remaining 6 although 16 were
    // allowed, then 0 for the end of the file. Reaching the end sets no error.
    char buffer[16];
    std::error_code ec;
    EXPECT_EQ(in.Read(buffer, 4, ec), 4u);
    EXPECT_EQ(in.Read(buffer, sizeof buffer, ec), 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(in.Read(buffer, sizeof buffer, ec), 0u);
    EXPECT_FALSE(ec);

    // The same object is opened again from here on, each time with a refusal.
    EXPECT_EQ(in.Open(dir.Path()), std::errc::is_a_directory);
    EXPECT_EQ(in.Open(dir.Path() / L"none"), std::errc::no_such_file_or_directory);
    // Devices, pipes and consoles are refused by their names, unopened.
    for (const wchar_t* device : {L"NUL", L"\\\\.\\pipe\\HalvoEngine", L"\\\\.\\PhysicalDrive0", L"CONIN$"})
        EXPECT_EQ(in.Open(fs::path(device)), std::errc::operation_not_supported) << fs::path(device);
    // A reserved device name counts even with an extension and inside an ordinary folder.
    EXPECT_EQ(in.Open(dir.Path() / L"com1.txt"), std::errc::operation_not_supported);
    // After a refused open the object holds nothing, even though its first open succeeded.
    EXPECT_FALSE(in.IsOpen());
}

// The error codes must serve two uses: their text is the system's own message, and they still
// compare equal to the portable std::errc conditions that callers test for.
TEST(Win32ErrorTextTest, WindowsErrorsReadAsTheSystemsMessagesAndStillCompareAsConditions) {
    ScratchFolder dir;
    const fs::path file = dir.Write(L"held.exe", "payload");
    // Held open by another opener that shares nothing: a sharing violation.
    HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A share mode of 0 makes every later open fail until this handle is closed.
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    InputFile in;
    const std::error_code busy = in.Open(file);
    ::CloseHandle(holder);
    EXPECT_EQ(busy, std::errc::device_or_resource_busy);
    const std::string text = busy.message();
    // The generic text of the condition would hide what the system said.
    EXPECT_NE(text, std::make_error_code(std::errc::device_or_resource_busy).message());
    EXPECT_EQ(text, Testing::SystemErrorText(ERROR_SHARING_VIOLATION));
    // System messages usually end in a line break, which has to be gone before the text can stand
    // inside a line.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    // This is a fixed English phrase, so it is looked for only where Windows itself words the
    // message.
    if (!Testing::RunsOnWine()) {
        EXPECT_NE(text.find("being used by another process"), std::string::npos) << text;
    }

    const std::error_code missing = in.Open(dir.Path() / L"none");
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.message(), Testing::SystemErrorText(ERROR_FILE_NOT_FOUND));
}

TEST(Win32InputFileTest, LinksAreNotFollowed) {
    ScratchFolder dir;
    const fs::path target = dir.Write(L"target.exe", "payload");
    const fs::path link = dir.Path() / L"link.exe";
    if (!MakeLink(link, target, false)) GTEST_SKIP() << "symbolic links cannot be made here";
    InputFile in;
    // InputFile reports a link as unsupported, while the state file functions below report
    // too_many_symbolic_link_levels for one. Callers that tell the cases apart depend on the
    // difference.
    EXPECT_EQ(in.Open(link), std::errc::operation_not_supported);
}

TEST(Win32StateFileTest, OnlyRegularFilesAreReadOrAppendedTo) {
    ScratchFolder dir;
    const fs::path file = dir.Write(L"config.json", "{}");
    // The old text shows that a read replaces the string and does not append to it.
    std::string content = "stale";
    // The limit is inclusive: two bytes pass with a limit of 2 and are too large with a limit of
    // 1. The refused read also empties the string, so no earlier content is mistaken for the
    // file's.
    EXPECT_FALSE(ReadStateFile(file, 2, content));
    EXPECT_EQ(content, "{}");
    EXPECT_EQ(ReadStateFile(file, 1, content), std::errc::file_too_large);
    EXPECT_EQ(content, "");
    EXPECT_EQ(ReadStateFile(dir.Path(), 100, content), std::errc::is_a_directory);
    EXPECT_EQ(ReadStateFile(dir.Path() / L"none", 100, content), std::errc::no_such_file_or_directory);
    EXPECT_EQ(ReadStateFile(L"NUL", 100, content), std::errc::operation_not_supported);
    EXPECT_EQ(ReadStateFile(L"\\\\.\\pipe\\HalvoEngine", 100, content), std::errc::operation_not_supported);

    const fs::path log = dir.Path() / L"halvo.log";
    {
        // The inner scope destroys this object before the next one opens the log. The second line
        // must then land after the first, which shows that opening keeps what is there.
        AppendFile out;
        ASSERT_FALSE(out.Open(log));
        EXPECT_FALSE(out.Append("one\n"));
    }
    AppendFile out;
    ASSERT_FALSE(out.Open(log));
    EXPECT_FALSE(out.Append("two\n"));
    out.Close();
    EXPECT_EQ(ReadAll(log), "one\ntwo\n");
    EXPECT_EQ(out.Open(dir.Path()), std::errc::is_a_directory);
    EXPECT_EQ(out.Open(L"CON"), std::errc::operation_not_supported);
    const fs::path link = dir.Path() / L"link.log";
    // Without links only these last checks are left out; the rest of the test has already run.
    if (MakeLink(link, log, false)) {
        EXPECT_EQ(ReadStateFile(link, 100, content), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(out.Open(link), std::errc::too_many_symbolic_link_levels);
    }
}

// Counts the direct entries of a folder, leftover temporary files included. A subfolder counts as
// one.
std::size_t EntriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The move goes in a fixed order: the source is opened and read, the copy is created, written,
// given its protection and committed, and only then is the source removed. The source stays open
// throughout, which lets Remove judge the very file that was read.
TEST(Win32DurableFileTest, MovesBytesAndAttributesAndRemovesOnlyTheUnchangedSource) {
    ScratchFolder from, to;
    const fs::path source = from.Write(L"setup.exe", "payload");
    // Read-only is set on purpose: a plain delete refuses such a file on Windows, yet Remove has
    // to succeed on it below.
    ASSERT_FALSE(WriteFileAttributes(source, kFileAttributeHidden | kFileAttributeReadOnly));
    SourceFile in;
    ASSERT_FALSE(in.Open(source));
    EXPECT_EQ(in.Size(), 7u);
    EXPECT_EQ(in.Protection().attributes & (kFileAttributeHidden | kFileAttributeReadOnly),
              kFileAttributeHidden | kFileAttributeReadOnly);
    EXPECT_FALSE(in.Protection().owner.empty());
    char buffer[16];
    std::error_code ec;
    const auto n = in.Read(buffer, sizeof buffer, ec);
    // Read returns an optional. This check ends the test on a failed read, so that *n may be used
    // below.
    ASSERT_EQ(n, 7u);

    const fs::path target = to.Path() / L"setup.exe";
    {
        NewFile out;
        ASSERT_FALSE(out.Create(target));
        ASSERT_FALSE(out.Write(std::string_view(buffer, *n)));
        // Until Commit the target name does not exist, so nobody can find a half-written file
        // under it.
        EXPECT_FALSE(fs::exists(target));
        // The protection goes on before Commit, so the file never appears under its name without
        // it.
        ASSERT_FALSE(out.Apply(in.Protection()));
        ASSERT_FALSE(out.Commit(false));
    }
    EXPECT_EQ(ReadAll(target), "payload");
    EXPECT_NE(ReadFileAttributes(target, ec).value_or(0) & kFileAttributeHidden, 0u);
    {
        // Commit(false) will not take a name that is in use. The refusal comes only at Commit;
        // Create and Write for the same name still succeed.
        NewFile again;
        ASSERT_FALSE(again.Create(target));
        ASSERT_FALSE(again.Write("other"));
        EXPECT_EQ(again.Commit(false), std::errc::file_exists);
    }
    {
        // This one is never committed. Its destructor has to clean up, which the count of entries
        // below confirms.
        NewFile abandoned;
        ASSERT_FALSE(abandoned.Create(to.Path() / L"never.bin"));
        ASSERT_FALSE(abandoned.Write("x"));
    }
    {
        // Commit(true) allows a replacement but does not require one: here the name is free. Apply
        // is not called, so the file must not end up hidden.
        NewFile replacing;
        ASSERT_FALSE(replacing.Create(to.Path() / L"plain.txt"));
        ASSERT_FALSE(replacing.Write("v1"));
        ASSERT_FALSE(replacing.Commit(true));
    }
    EXPECT_EQ(ReadFileAttributes(to.Path() / L"plain.txt", ec).value_or(0) & kFileAttributeHidden, 0u);
    // The two entries are setup.exe and plain.txt.
    EXPECT_EQ(EntriesIn(to.Path()), 2u);  // no temporary file is left

    SourceFile::Removal outcome{};
    // Success and outcome are separate: the returned error tells whether the attempt could be
    // made, the outcome what became of the source.
    ASSERT_FALSE(in.Remove(outcome));
    EXPECT_EQ(outcome, SourceFile::Removal::kRemoved);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(SyncFolder(from.Path()));
}

TEST(Win32DurableFileTest, AChangedOrReplacedSourceStays) {
    ScratchFolder dir;
    const fs::path source = dir.Write(L"a.exe", "one");
    SourceFile in;
    // The file is held from here with three bytes. The short sleep sets the later write apart in
    // time from this open, and the append changes the size as well, from 3 to 7.
    ASSERT_FALSE(in.Open(source));
    ::Sleep(20);
    // The open source takes DELETE access, so only a writer that shares
    // deletion gets in while it is held.
    HANDLE writer = ::CreateFileW(source.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(writer, "more", 4, &written, nullptr));
    ::CloseHandle(writer);
    // Starts as the opposite of the expected answer, so a call that leaves it untouched is
    // noticed.
    bool unchanged = true;
    EXPECT_FALSE(in.CheckUnchanged(unchanged));
    EXPECT_FALSE(unchanged);
    SourceFile::Removal outcome{};
    // Keeping a changed source is no error. Only the outcome tells the caller that the file is
    // still there, so it has to be looked at.
    ASSERT_FALSE(in.Remove(outcome));
    EXPECT_EQ(outcome, SourceFile::Removal::kChanged);
    EXPECT_TRUE(fs::exists(source));

    SourceFile second;
    ASSERT_FALSE(second.Open(source));
    // Renaming a file that is held open works only because its holder shares deletion. The name
    // a.exe is then given to a different file.
    ASSERT_TRUE(::MoveFileExW(source.c_str(), (dir.Path() / L"moved.exe").c_str(), 0));
    dir.Write(L"a.exe", "another file");
    // The open file no longer has its old name, so the outcome is kGone. Deleting by path instead
    // would have destroyed the newcomer.
    ASSERT_FALSE(second.Remove(outcome));
    EXPECT_EQ(outcome, SourceFile::Removal::kGone);
    EXPECT_EQ(ReadAll(source), "another file");

    EXPECT_EQ(second.Open(dir.Path()), std::errc::is_a_directory);
    EXPECT_EQ(second.Open(L"NUL"), std::errc::operation_not_supported);
    EXPECT_EQ(second.Open(dir.Path() / L"none"), std::errc::no_such_file_or_directory);
}

TEST(Win32PrivateFolderTest, OnlyTheUserSystemAndAdministratorsGetIn) {
    ScratchFolder dir;
    // Neither level exists yet, so the parent has to be created too.
    const fs::path folder = dir.Path() / L"Quarantine" / L"Items";
    ASSERT_FALSE(MakePrivateFolder(folder));
    ASSERT_FALSE(MakePrivateFolder(folder));  // again, as it is
    // An ordinary file that already has the name is refused as such.
    dir.Write(L"taken", "x");
    EXPECT_EQ(MakePrivateFolder(dir.Path() / L"taken"), std::errc::not_a_directory);
    // The checks above run everywhere; those below need an access list that the system really
    // keeps.
    HALVO_SKIP_ON_WINE("file DACLs are kept only as Unix permission bits (no protected flag, other entries lost)");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // This points into the descriptor and is not freed by itself, so the descriptor must live
    // until the loop has ended.
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    // A null DACL would grant everyone full access, so its absence is a failure and not an empty
    // list.
    ASSERT_NE(dacl, nullptr);
    // One entry each for the user, the system and the administrators.
    EXPECT_EQ(dacl->AceCount, 3);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        // The SID is stored inside the entry itself, and SidStart is merely its first part, so its
        // address is the address of the whole SID.
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        EXPECT_FALSE(::IsWellKnownSid(sid, WinWorldSid) || ::IsWellKnownSid(sid, WinBuiltinUsersSid) ||
                     ::IsWellKnownSid(sid, WinAuthenticatedUserSid));
    }
    ::LocalFree(descriptor);
}

TEST(Win32FileAttributesTest, BitsAreTheFileSystems) {
    ScratchFolder dir;
    const fs::path file = dir.Write(L"a.sys", "x");
    std::error_code ec;
    ASSERT_FALSE(WriteFileAttributes(file, kFileAttributeHidden | kFileAttributeSystem));
    // Only the bits in question are compared, because the file system may set others, such as the
    // archive bit.
    EXPECT_EQ(ReadFileAttributes(file, ec).value_or(0) & (kFileAttributeHidden | kFileAttributeSystem),
              kFileAttributeHidden | kFileAttributeSystem);
    ASSERT_FALSE(WriteFileAttributes(file, kFileAttributeNormal));
    // The fallback is chosen so that a failed read fails the check: all bits set where none are
    // expected, and 0 on the next line, where a bit must be present.
    EXPECT_EQ(ReadFileAttributes(file, ec).value_or(~0u) & (kFileAttributeHidden | kFileAttributeSystem), 0u);
    EXPECT_NE(ReadFileAttributes(dir.Path(), ec).value_or(0) & kFileAttributeDirectory, 0u);
    EXPECT_FALSE(ReadFileAttributes(dir.Path() / L"none", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(Win32FolderWalkTest, WalksDeletesAndNeverFollowsLinks) {
    ScratchFolder outside;
    // This file stands outside the walked folder. It must survive the removal of everything that
    // the walk can reach.
    const fs::path precious = outside.Write(L"precious.txt", "keep");
    outside.Write(L"inner\\x.txt", "keep");
    ScratchFolder dir;
    dir.Write(L"a.tmp", "12345");
    dir.Write(L"sub\\b.tmp", "1");
    dir.Write(L"sub\\deeper\\c.tmp", "12");
    // The second link is tried only when the first was made, so `links` means that both exist.
    const bool links = MakeLink(dir.Path() / L"tofile", precious, false) &&
                       MakeLink(dir.Path() / L"tofolder", outside.Path(), true);
    if (!links) std::cout << "symbolic links cannot be made here; the walk is checked without them\n";

    std::error_code ec;
    auto walk = FolderWalk::OpenFromDrive(dir.Wide(), {}, ec);
    ASSERT_TRUE(walk) << ec.message();
    EXPECT_TRUE(fs::equivalent(walk->RealFolder(), dir.Path()));
    // Kept by relative path, because the test asks nothing about the order in which entries
    // arrive.
    std::map<std::wstring, WalkEntry> seen;
    while (const auto entry = walk->Next()) {
        seen[entry->relativePath.native()] = *entry;
        // RemoveCurrent acts on the entry that Next returned last, so it is called before the next
        // step. Removing files during the walk must not disturb it, and folders are refused with
        // an error.
        const std::error_code removeError = walk->RemoveCurrent();
        if (entry->kind != WalkEntryKind::kFolder)
            EXPECT_FALSE(removeError) << entry->relativePath << ": " << removeError.message();
        else
            EXPECT_EQ(removeError, std::errc::is_a_directory);
    }
    // A missing entry fails here as well: operator[] would add an empty one, which lacks the
    // expected size.
    EXPECT_EQ(seen[L"a.tmp"].size, 5u);
    EXPECT_EQ(seen[L"a.tmp"].kind, WalkEntryKind::kRegularFile);
    EXPECT_EQ(seen[L"sub\\deeper\\c.tmp"].size, 2u);
    EXPECT_EQ(seen[L"sub"].kind, WalkEntryKind::kFolder);
    EXPECT_FALSE(fs::exists(dir.Path() / L"sub\\deeper\\c.tmp"));
    // The walk empties the folders but leaves them standing.
    EXPECT_TRUE(fs::is_directory(dir.Path() / L"sub\\deeper"));
    if (links) {
        EXPECT_EQ(seen[L"tofile"].kind, WalkEntryKind::kLinkToFile);
        EXPECT_EQ(seen[L"tofolder"].kind, WalkEntryKind::kOther);
        EXPECT_FALSE(seen.contains(L"tofolder\\precious.txt"));
        // symlink_status is needed here: a plain exists would follow the link to its target, which
        // is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / L"tofile")));
    }
    EXPECT_EQ(ReadAll(precious), "keep");

    // The starting point itself must be a folder.
    EXPECT_FALSE(FolderWalk::OpenFromDrive(Wide(precious), {}, ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    if (links) {
        EXPECT_FALSE(FolderWalk::OpenFromDrive(dir.Wide() + u"\\tofolder", {}, ec));
        EXPECT_EQ(ec, std::errc::not_a_directory);
        // Nor is a link on the way followed.
        EXPECT_FALSE(FolderWalk::OpenFromDrive(dir.Wide() + u"\\tofolder\\inner", {}, ec));
        EXPECT_TRUE(ec);
    }
}

TEST(Win32FolderWalkTest, ListsFoldersFarBeyondTheShortPathLimit) {
    // A tree whose deepest file lies some 400 characters below the scratch
    // folder: made and removed through \\?\ paths, walked from the short one.
    ScratchFolder dir;
    // Each name has 61 characters, 60 letters and a digit. Six of them with five separators make
    // 371, and \deep.exe brings the part below the scratch folder to 380.
    const std::wstring segment(60, L'd');
    std::vector<std::wstring> folders;
    std::wstring relative;
    for (int i = 0; i < 6; ++i) {
        relative += (relative.empty() ? L"" : L"\\") + segment + std::to_wstring(i);
        folders.push_back(L"\\\\?\\" + (dir.Path() / relative).native());
        ASSERT_TRUE(::CreateDirectoryW(folders.back().c_str(), nullptr)) << ::GetLastError();
    }
    const std::wstring file = folders.back() + L"\\deep.exe";
    {
        HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
        DWORD written = 0;
        ::WriteFile(h, "abc", 3, &written, nullptr);
        ::CloseHandle(h);
    }
    // Makes sure that the scratch folder's own path did not leave the whole too short to prove
    // anything.
    ASSERT_GT(file.size(), 400u);

    std::error_code ec;
    auto walk = FolderWalk::Open(dir.Path(), {}, ec);
    ASSERT_TRUE(walk) << ec.message();
    std::vector<std::wstring> files;
    std::size_t folderCount = 0;
    while (const auto entry = walk->Next()) {
        // A folder that could not be listed would arrive as an entry of kind kError, so each entry
        // is checked for it.
        EXPECT_NE(entry->kind, WalkEntryKind::kError) << entry->relativePath << ": " << WalkErrorText(*entry);
        folderCount += entry->kind == WalkEntryKind::kFolder;
        if (entry->kind != WalkEntryKind::kRegularFile) continue;
        files.push_back(entry->relativePath.native());
        EXPECT_EQ(entry->size, 3u);
        // Depth counts the folders above the entry within the walk: six here, hence 0 for an entry
        // directly in the starting folder.
        EXPECT_EQ(entry->depth, 6u);
        EXPECT_FALSE(walk->RemoveCurrent());
    }
    EXPECT_EQ(folderCount, 6u);
    EXPECT_EQ(files, std::vector<std::wstring>{relative + L"\\deep.exe"});
    // Looked up through the prefixed path, since the short form could fail for its length alone
    // and prove nothing.
    EXPECT_EQ(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    // Deepest first, because RemoveDirectoryW takes only empty folders.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::RemoveDirectoryW(it->c_str());
}

TEST(Win32FolderWalkTest, RemoveFileNoFollowRemovesTheLinkNotItsTarget) {
    ScratchFolder dir;
    const fs::path target = dir.Write(L"target.txt", "keep");
    const fs::path link = dir.Path() / L"link.txt";
    // A folder is refused, and the scratch folder stays for the steps that follow.
    EXPECT_EQ(RemoveFileNoFollow(dir.Wide()), std::errc::is_a_directory);
    if (MakeLink(link, target, false)) {
        const std::error_code ec = RemoveFileNoFollow(Wide(link));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(ReadAll(target), "keep");
    }
    // The same call removes an ordinary file; a second call then reports that nothing is there.
    EXPECT_FALSE(RemoveFileNoFollow(Wide(target)));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(RemoveFileNoFollow(Wide(target)), std::errc::no_such_file_or_directory);
}

TEST(Win32DeviceTest, OpensDevicesOnly) {
    DeviceHandle missing, file, nul;
    EXPECT_EQ(missing.Open(u"\\\\.\\HalvoNoSuchDevice", true), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(missing.IsValid());
    // An ordinary file is refused even though it could be opened: the path has to name a device.
    EXPECT_EQ(file.Open(u"C:\\Windows\\win.ini", false), std::errc::invalid_argument);
    EXPECT_FALSE(file.IsValid());
    // The reverse of InputFile, which refuses NUL.
    EXPECT_FALSE(nul.Open(u"\\\\.\\NUL", false));
    EXPECT_TRUE(nul.IsValid());
    nul.Close();
    EXPECT_FALSE(nul.IsValid());
}

}  // namespace
}  // namespace Halvo::Platform
