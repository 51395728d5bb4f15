// The scan exports on a real signature database, as a host sees them.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvo/halvo_engine.h"
#include "support/archives.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Shared by the whole file because a progress callback carries no context. SetUp empties it, and a
// test that runs several scans clears it between them.
std::vector<int> progress;
void RecordProgress(int32_t percent) { progress.push_back(percent); }

using Threat = std::tuple<std::u16string, std::string, int>;
// The context is the last argument of the scan call and must point to a vector of Threat, since
// the cast is unchecked. Path and name are copied into the tuple, so they stay valid after the
// callback returns.
void CollectThreat(const halvo_char16_t* path, const char* name, int32_t severity, void* context) {
    static_cast<std::vector<Threat>*>(context)->emplace_back(path, name, severity);
}

class ScanExportsTest : public ::testing::Test {
protected:
    Halvo::Testing::MachineRoot root_;
    void SetUp() override { progress.clear(); }
    void TearDown() override { HalvoEngine_Shutdown(); }

    // The database goes in before the engine starts, so that the start finds it. Returns void
    // because ASSERT_TRUE needs that.
    void Start(const Halvo::Testing::Signatures& signatures) {
        Halvo::Testing::InstallDatabase(root_, signatures);
        ASSERT_TRUE(HalvoEngine_Initialize());
    }
    static ScanResultC Filled() {
        ScanResultC r;
        std::memset(&r, 0xAB, sizeof r);
        return r;
    }
};

TEST_F(ScanExportsTest, WithoutSignaturesEveryScanFailsAndTheLogSaysWhyOnce) {
    // No virus.db at all: the engine starts (so that a host can update it),
    // and no scan calls a file clean.
    ASSERT_TRUE(HalvoEngine_Initialize());
    // The scanned paths exist and hold a file, so a failed scan below means a refusal and not a
    // missing path.
    root_.WriteFile(u"C:\\Users\\Public\\NoSigTest\\eicar.com", Halvo::Testing::EicarTestFile());
    ScanResultC zero;
    // memset clears padding bytes as well, which the memcmp below also compares.
    std::memset(&zero, 0, sizeof zero);
    const std::vector<std::function<void(ScanResultC*)>> scans = {
        [](ScanResultC* r) { HalvoEngine_ScanFile(u"C:\\Users\\Public\\NoSigTest\\eicar.com", r, nullptr); },
        [](ScanResultC* r) { HalvoEngine_ScanDirectory(u"C:\\Users\\Public\\NoSigTest", r, nullptr); },
        [](ScanResultC* r) { HalvoEngine_QuickScan(r, nullptr); },
        [](ScanResultC* r) { HalvoEngine_FullScan(r, nullptr); },
        [](ScanResultC* r) {
            HalvoEngine_ScanPath(u"C:\\Users\\Public\\NoSigTest", r, nullptr, nullptr, nullptr, nullptr);
        },
    };
    for (std::size_t i = 0; i < scans.size(); ++i) {
        SCOPED_TRACE(i);
        ScanResultC r = Filled();
        scans[i](&r);
        // The whole record is compared, texts to their last unit. That is more than a quick scan
        // without an engine does, which writes just the first unit of each text.
        EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0) << "a failed scan's record is zero-filled";
    }
    const auto messages = root_.LogMessages();
    // Five refused scans must leave one line. Comparing rfind at position 0 with 0 tests for the
    // beginning of the message, so its ending is free to change.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Scans are refused: no signatures are loaded", 0) == 0; }),
              1);
}

TEST_F(ScanExportsTest, StarterDatabaseDetectsTheEicarTestFile) {
    // copy_file does not create parent folders.
    std::filesystem::create_directories(root_.Native(u"C:\\ProgramData\\Halvo\\Database"));
    std::filesystem::copy_file(HALVO_STARTER_DB, root_.Native(u"C:\\ProgramData\\Halvo\\Database\\virus.db"));
    ASSERT_TRUE(HalvoEngine_Initialize());
    // A folder of its own: on Windows C:\Users\Public is the machine's.
    root_.WriteFile(u"C:\\Users\\Public\\StarterTest\\eicar.com", Halvo::Testing::EicarTestFile());
    // A clean file of a scanned type: it raises filesScanned to 2 below while threatsFound stays
    // at 1.
    root_.WriteFile(u"C:\\Users\\Public\\StarterTest\\letter.doc", "Dear reader, nothing to see here.");

    ScanResultC r = Filled();
    HalvoEngine_ScanFile(u"C:\\Users\\Public\\StarterTest\\eicar.com", &r, nullptr);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    EXPECT_STREQ(r.virusName, "EICAR-Test-File");
    EXPECT_EQ(std::u16string(r.filePath), u"C:\\Users\\Public\\StarterTest\\eicar.com");

    std::vector<Threat> threats;
    HalvoEngine_ScanPath(u"C:\\Users\\Public\\StarterTest", &r, nullptr, CollectThreat, nullptr, &threats);
    EXPECT_EQ(r.filesScanned, 2u);
    EXPECT_EQ(r.threatsFound, 1u);
    // The two result counts above come from this scan alone, and the list holds the infected file
    // once with the severity for its name.
    EXPECT_THAT(threats, ElementsAre(Threat{u"C:\\Users\\Public\\StarterTest\\eicar.com", "EICAR-Test-File", 2}));

    SystemHealthC h;
    HalvoEngine_GetSystemHealth(&h);
    EXPECT_EQ(std::u16string(h.dbVersion), u"0.0.1");
    // The counter adds up over scans: the same file was found once by the file scan and once by
    // the folder scan.
    EXPECT_EQ(h.threatsDetected, 2u);
}

TEST_F(ScanExportsTest, FolderScansReportProgressAndNoNames) {
    Start({{"Trojan.X", "BAD-BYTES"}});
    // The third name has no extension and is still scanned, as the three threats below show.
    for (const char16_t* f : {u"C:\\three\\a.exe", u"C:\\three\\b.exe", u"C:\\three\\c"}) root_.WriteFile(f, "BAD-BYTES");
    ScanResultC r = Filled();
    HalvoEngine_ScanDirectory(u"C:\\three", &r, RecordProgress);
    // Whole percentages, rounded down: 100 / 3 = 33, 200 / 3 = 66, 300 / 3 = 100.
    EXPECT_THAT(progress, ElementsAre(33, 66, 100));
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.threatsFound, 3u);
    // A folder scan can find several threats, so the record names none of them. A host that wants
    // names has to use a threat callback.
    EXPECT_EQ(r.virusName[0], '\0');
    EXPECT_EQ(r.filePath[0], u'\0');

    progress.clear();
    // The .txt file is listed but passed over by the extension rule, which makes the number of
    // files listed differ from the number scanned.
    for (const char16_t* f : {u"C:\\four\\a.exe", u"C:\\four\\b.txt", u"C:\\four\\c.dll", u"C:\\four\\d.js"})
        root_.WriteFile(f, "x");
    HalvoEngine_ScanDirectory(u"C:\\four", &r, nullptr);  // the callback stays installed
    // The share is files scanned so far over files listed: 1/4, 2/4 and 3/4. The passed-over file
    // gets no call, so a host must not wait for 100 to know that a scan has ended.
    EXPECT_THAT(progress, ElementsAre(25, 50, 75));
    EXPECT_EQ(r.filesScanned, 3u);

    progress.clear();
    root_.MakeFolder(u"C:\\empty");
    HalvoEngine_ScanDirectory(u"C:\\empty", &r, nullptr);  // no files, no call
    EXPECT_TRUE(progress.empty());
}

TEST_F(ScanExportsTest, FullScanCountsThreatsButSetsNoInfectedFlag) {
    // A marker no other test writes: under Wine the full scan also walks the
    // temporary folders of the tests running beside this one.
    Start({{"Trojan.X", "FULL-SCAN-ONLY-MARKER"}});
    // One file each in the root, in the Windows folder and in a user's folder, to show that the
    // full scan reaches all three.
    for (const char16_t* f : {u"C:\\a.exe", u"C:\\Windows\\b.dll", u"C:\\Users\\u\\c.exe"})
        root_.WriteFile(f, "FULL-SCAN-ONLY-MARKER");
    ScanResultC r = Filled();
    HalvoEngine_FullScan(&r, nullptr);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.threatsFound, 3u);
    // Unlike a folder scan, a full scan leaves this flag false even with threats, so a host has to
    // read threatsFound.
    EXPECT_FALSE(r.infected);
}

TEST_F(ScanExportsTest, LongPathAndLongThreatNameAreTruncated) {
    // Longer than the 255 characters a record gives back.
    const std::string longName(300, 'N');
    Start({{longName, "BAD-BYTES"}});
    // Each round adds a backslash and 149 letters, so the length goes from 2 to 1502 in ten
    // rounds. Cut to 1496, it takes ".exe" and ends at exactly 1500 units. The parts are kept
    // short because file systems limit the length of a single name.
    std::u16string path = u"C:";
    while (path.size() < 1500) path += u"\\" + std::u16string(149, u'd');
    path.resize(1500 - 4);
    path += u".exe";
    root_.WriteFile(path, "BAD-BYTES");
    ScanResultC r = Filled();
    HalvoEngine_ScanFile(path.c_str(), &r, nullptr);
    // The detection itself is unaffected by the length; just the texts handed out are cut.
    ASSERT_TRUE(r.infected);
    // Both texts are cut and still terminated, otherwise building a string from them would run
    // past the field.
    EXPECT_EQ(std::string(r.virusName), longName.substr(0, 255));
    EXPECT_EQ(std::u16string(r.filePath), path.substr(0, 1023));
}

TEST_F(ScanExportsTest, ControlCharactersOfThreatNamesAreHandedOutAsQuestionMarks) {
    // A crafted database may name its signatures with any bytes.
    Start({{std::string("Trojan\0Hidden\n[WARN ] forged\x1b[2J\x7f", 33), "BAD-BYTES"}});
    root_.WriteFile(u"C:\\Named\\x.exe", "BAD-BYTES");
    // One question mark for each control character, so the length stays 33. Printable characters
    // stay, including the "[2J" that followed the escape.
    const std::string shown = "Trojan?Hidden?[WARN ] forged?[2J?";
    ScanResultC r = Filled();
    HalvoEngine_ScanFile(u"C:\\Named\\x.exe", &r, nullptr);
    EXPECT_EQ(std::string(r.virusName), shown);
    std::vector<Threat> threats;
    // The callback must get the same cleaned name as the record, not the bytes from the database.
    HalvoEngine_ScanPath(u"C:\\Named", &r, nullptr, CollectThreat, nullptr, &threats);
    EXPECT_THAT(threats, ElementsAre(Threat{u"C:\\Named\\x.exe", shown, 3}));
}

TEST_F(ScanExportsTest, ScanPathReportsEachThreatWithItsSeverity) {
    // The entries give just a name and bytes, yet the expected severities below differ: 4 for the
    // first and 1 for the second.
    Start({{"Ransomware.Lock", "LOCK-BYTES"}, {"PUP.Bar", "BAR-BYTES"}});
    root_.WriteFile(u"C:\\Mixed\\one.exe", "LOCK-BYTES");
    root_.WriteFile(u"C:\\Mixed\\sub\\two.exe", "BAR-BYTES");
    root_.WriteFile(u"C:\\Mixed\\clean.exe", "ok");
    std::vector<Threat> threats;
    ScanResultC r = Filled();
    HalvoEngine_ScanPath(u"C:\\Mixed", &r, nullptr, CollectThreat, nullptr, &threats);
    EXPECT_EQ(r.threatsFound, 2u);
    // Compared without order, so the test does not depend on whether a folder's files or its
    // subfolders come first.
    EXPECT_THAT(threats, UnorderedElementsAre(Threat{u"C:\\Mixed\\one.exe", "Ransomware.Lock", 4},
                                              Threat{u"C:\\Mixed\\sub\\two.exe", "PUP.Bar", 1}));

    threats.clear();
    HalvoEngine_ScanPath(u"C:\\Mixed\\one.exe", &r, nullptr, CollectThreat, nullptr, &threats);
    // When the path is a single file the record does carry the name, as after a file scan.
    EXPECT_STREQ(r.virusName, "Ransomware.Lock");
    EXPECT_THAT(threats, ElementsAre(Threat{u"C:\\Mixed\\one.exe", "Ransomware.Lock", 4}));

    HalvoEngine_ScanPath(u"C:\\Mixed", &r, nullptr, nullptr, nullptr, nullptr);  // no callback: fine
    EXPECT_EQ(r.threatsFound, 2u);
    // A null result stops the call before the progress callback is installed or called. The folder
    // scans above passed none, so nothing else could have filled the list.
    HalvoEngine_ScanPath(u"C:\\Mixed", nullptr, RecordProgress, CollectThreat, nullptr, &threats);  // no result: nothing
    EXPECT_TRUE(progress.empty());

    r = Filled();
    // The path is absent and the caller has not said what it is, so the scan as a whole fails.
    // Compare the folder flag in the options, with which an absent path succeeds and is told as an
    // error.
    HalvoEngine_ScanPath(u"C:\\missing", &r, nullptr, CollectThreat, nullptr, &threats);
    EXPECT_FALSE(r.success);
}

// Start is not called here, so no engine exists. The path is a valid one, and the failure comes
// from that alone.
TEST_F(ScanExportsTest, ScanPathBeforeInitializeIsEmpty) {
    std::vector<Threat> threats;
    ScanResultC r = Filled();
    HalvoEngine_ScanPath(u"C:\\", &r, nullptr, CollectThreat, nullptr, &threats);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.filesScanned, 0u);
    EXPECT_EQ(r.virusName[0], '\0');
    EXPECT_TRUE(threats.empty());
}

TEST_F(ScanExportsTest, ScanSystemFillsTheRecordAsQuickAndFullScansAndListsEachThreat) {
    Start({{"Worm.W", "WORM-BYTES"}});
    root_.WriteFile(u"C:\\Users\\top.exe", "WORM-BYTES");
    // One level deeper than top.exe. The quick scan below finds just the upper file, the full scan
    // both.
    root_.WriteFile(u"C:\\Users\\u\\deep.exe", "WORM-BYTES");
    std::vector<Threat> threats;
    // Both records start with the same pattern, so bytes that neither scan writes compare equal
    // and memcmp can cover the whole record.
    ScanResultC quick = Filled();
    ScanResultC plain = Filled();
    HalvoEngine_ScanSystem(HALVO_QUICK_SCAN, &quick, nullptr, CollectThreat, nullptr, &threats);
    HalvoEngine_QuickScan(&plain, nullptr);
    EXPECT_EQ(std::memcmp(&quick, &plain, sizeof quick), 0);
    EXPECT_EQ(quick.threatsFound, 1u);
    EXPECT_THAT(threats, ElementsAre(Threat{u"C:\\Users\\top.exe", "Worm.W", 3}));

    threats.clear();
    ScanResultC full = Filled();
    HalvoEngine_ScanSystem(HALVO_FULL_SCAN, &full, nullptr, CollectThreat, nullptr, &threats);
    EXPECT_TRUE(full.success);
    EXPECT_EQ(full.threatsFound, 2u);
    EXPECT_FALSE(full.infected);
    // Below C:\ the names are spelled as the listing spells them (on a
    // machine of its own, C:\Users may be "users").
    for (Threat& threat : threats)
        for (char16_t& c : std::get<0>(threat))
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    EXPECT_THAT(threats, UnorderedElementsAre(Threat{u"c:\\users\\top.exe", "Worm.W", 3},
                                              Threat{u"c:\\users\\u\\deep.exe", "Worm.W", 3}));

    threats.clear();
    ScanResultC other = Filled();
    // 7 is neither of the two scan kinds: the record must report a failure, and neither callback
    // may run.
    HalvoEngine_ScanSystem(7, &other, RecordProgress, CollectThreat, nullptr, &threats);
    EXPECT_FALSE(other.success);
    EXPECT_EQ(other.threatsFound, 0u);
    EXPECT_TRUE(threats.empty());
    HalvoEngine_ScanSystem(HALVO_FULL_SCAN, nullptr, RecordProgress, CollectThreat, nullptr, &threats);
    EXPECT_TRUE(progress.empty());
}

// What the scans with options hand to their callbacks.
struct OptionScan {
    std::vector<Threat> threats;
    // Path, size of the file and number of bytes examined.
    std::vector<std::tuple<std::u16string, uint64_t, uint64_t>> partial;
    std::vector<std::pair<std::u16string, std::string>> errors;
    std::vector<uint64_t> passedOver;
};
// One context pointer serves all callbacks of a scan, so each of them casts it to the same
// OptionScan and fills its own list.
void CollectPassedOver(uint64_t files, void* context) { static_cast<OptionScan*>(context)->passedOver.push_back(files); }
void CollectOptionThreat(const halvo_char16_t* path, const char* name, int32_t severity, void* context) {
    static_cast<OptionScan*>(context)->threats.emplace_back(path, name, severity);
}
void CollectPartial(const halvo_char16_t* path, uint64_t size, uint64_t examined, void* context) {
    static_cast<OptionScan*>(context)->partial.emplace_back(path, size, examined);
}
void CollectOptionError(const halvo_char16_t* path, const char* reason, void* context) {
    static_cast<OptionScan*>(context)->errors.emplace_back(path, reason);
}

TEST_F(ScanExportsTest, TheOptionsRecordChoosesFilesAndLimitsTheBytesExamined) {
    Start({{"Trojan.X", "BAD-BYTES"}});
    root_.WriteFile(u"C:\\o\\lib.so", "BAD-BYTES");
    root_.WriteFile(u"C:\\o\\skip\\a.exe", "BAD-BYTES");
    // The signature begins at byte 64, beyond the limit of 32 set below, and the file is 64 + 9 =
    // 73 bytes long.
    root_.WriteFile(u"C:\\o\\late.exe", std::string(64, '0') + "BAD-BYTES");
    // Written with a forward slash although the scanned paths use backslashes; the final slash
    // names a folder.
    const halvo_char16_t* exclude[] = {u"skip/"};
    HalvoScanOptionsC options;
    // Cleared first so that callbacks and limits the test does not set are null or zero.
    std::memset(&options, 0, sizeof options);
    // Tells the engine how much of the record the caller has; fields beyond this size are not
    // read.
    options.size = sizeof options;
    options.jobs = 1;
    options.flags = HALVO_SCAN_ALL_FILES;
    options.maxFileSize = 32;
    options.exclude = exclude;
    options.excludeCount = 1;
    options.onPartial = CollectPartial;
    OptionScan got;
    ScanResultC r = Filled();
    HalvoEngine_ScanPathWith(u"C:\\o", &options, &r, nullptr, CollectOptionThreat, nullptr, &got);
    EXPECT_TRUE(r.success);
    // lib.so and late.exe; the file under skip is excluded. A file examined only in part still
    // counts as scanned.
    EXPECT_EQ(r.filesScanned, 2u);
    EXPECT_THAT(got.threats, ElementsAre(Threat{u"C:\\o\\lib.so", "Trojan.X", 3}));
    // The limit hides the signature in this file, so it is told as partly examined, 32 of 73
    // bytes, and not silently passed as clean.
    EXPECT_THAT(got.partial, ElementsAre(std::make_tuple(std::u16string(u"C:\\o\\late.exe"), 73u, 32u)));

    // The extension rule's leftovers are counted for those who ask, once per
    // folder or system scan, never for one file.
    got = {};
    // Back to the extension rule, which leaves out lib.so and the notes.txt written below. The
    // limit of 32 bytes stays in force.
    options.flags = 0;
    options.exclude = nullptr;
    options.excludeCount = 0;
    options.onPassedOver = CollectPassedOver;
    root_.WriteFile(u"C:\\o\\notes.txt", "BAD-BYTES");
    HalvoEngine_ScanPathWith(u"C:\\o", &options, &r, nullptr, CollectOptionThreat, nullptr, &got);
    EXPECT_EQ(r.filesScanned, 2u);
    EXPECT_THAT(got.passedOver, ElementsAre(2u));  // lib.so, notes.txt
    // A file named directly adds no count, so of this call and the next only the full scan adds an
    // entry, which makes two in all.
    HalvoEngine_ScanPathWith(u"C:\\o\\lib.so", &options, &r, nullptr, CollectOptionThreat, nullptr, &got);
    HalvoEngine_ScanSystemWith(HALVO_FULL_SCAN, &options, &r, nullptr, nullptr, nullptr, &got);
    ASSERT_EQ(got.passedOver.size(), 2u);
    // A lower bound, because a full scan may also meet other files on the machine.
    EXPECT_GE(got.passedOver[1], 2u);
    options.flags = HALVO_SCAN_ALL_FILES;
    got = {};
    HalvoEngine_ScanPathWith(u"C:\\o", &options, &r, nullptr, CollectOptionThreat, nullptr, &got);
    // With all files chosen nothing is passed over, yet the callback still runs once and says 0.
    EXPECT_THAT(got.passedOver, ElementsAre(0u));
    // Set again so that the next scan would exclude the folder if it read this field.
    options.exclude = exclude;
    options.excludeCount = 1;

    // A caller's record that ends before the new fields is read as far as it goes.
    got = {};
    // The size ends just before flags, so flags, the byte limit, the exclusions and the callbacks
    // set above are all ignored. Each shows in the result: lib.so is left out, late.exe is read
    // past byte 32, and the file under skip is scanned.
    options.size = offsetof(HalvoScanOptionsC, flags);
    HalvoEngine_ScanPathWith(u"C:\\o", &options, &r, nullptr, CollectOptionThreat, nullptr, &got);
    EXPECT_EQ(r.threatsFound, 2u);  // skip\a.exe and late.exe; lib.so not by its extension
    EXPECT_TRUE(got.partial.empty());

    got = {};
    options.size = sizeof options;
    const char content[] = "xxBAD-BYTESxx";
    // The minus one leaves out the literal's terminator, so 13 bytes are scanned, which is within
    // the limit of 32. With a null name the content is reported as "stdin".
    HalvoEngine_ScanBuffer(content, sizeof content - 1, nullptr, &options, &r, CollectOptionThreat, nullptr, &got);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(std::u16string(r.filePath), u"stdin");
    EXPECT_THAT(got.threats, ElementsAre(Threat{u"stdin", "Trojan.X", 3}));
    // An empty buffer is a failed scan, not a clean one.
    HalvoEngine_ScanBuffer(content, 0, u"empty", &options, &r, nullptr, nullptr, nullptr);
    EXPECT_FALSE(r.success);
}

// A host that has looked at the path already says what it found; the engine
// takes its word, and what it then meets there is still told.
TEST_F(ScanExportsTest, APathTheCallerFoundAFolderOrAFileIsScannedAsThat) {
    Start({{"Trojan.X", "BAD-BYTES"}});
    root_.WriteFile(u"C:\\k\\a.exe", "BAD-BYTES");
    HalvoScanOptionsC options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.jobs = 1;
    // The flags say what the caller claims the path is; errorPaths lists the paths expected at the
    // error callback.
    struct Case {
        const halvo_char16_t* path;
        uint32_t flags;
        bool success;
        uint64_t threats;
        std::vector<std::u16string> errorPaths;
    };
    for (const Case& c : {Case{u"C:\\k", HALVO_SCAN_FOLDER, true, 1, {}},
                          Case{u"C:\\k\\a.exe", HALVO_SCAN_FILE, true, 1, {}},
                          Case{u"C:\\k", HALVO_SCAN_FOLDER | HALVO_SCAN_FILE, true, 1, {}},  // both: it looks
                          // Replaced since the caller looked: a file is no
                          // folder to list, a folder no file to read.
                          Case{u"C:\\k\\a.exe", HALVO_SCAN_FOLDER, true, 0, {u"C:\\k\\a.exe"}},
                          Case{u"C:\\k", HALVO_SCAN_FILE, false, 0, {}},
                          Case{u"C:\\gone", HALVO_SCAN_FOLDER, true, 0, {u"C:\\gone"}}}) {
        // Only the flags differ between the cases; the rest of the record is shared.
        options.flags = c.flags;
        OptionScan got;
        ScanResultC r = Filled();
        HalvoEngine_ScanPathWith(c.path, &options, &r, nullptr, CollectOptionThreat, CollectOptionError, &got);
        // Narrowed unit by unit for the trace, which works because the paths are ASCII.
        const std::u16string shown(c.path);
        SCOPED_TRACE(std::string(shown.begin(), shown.end()) + " flags " + std::to_string(c.flags));
        // Success does not mean that the path was there: a folder scan that cannot list its folder
        // succeeds with one error. A folder claimed to be a file fails, with no call to the error
        // callback.
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.threatsFound, c.threats);
        std::vector<std::u16string> errorPaths;
        for (const auto& [path, reason] : got.errors) {
            errorPaths.push_back(path);
            // Only the beginning is fixed; the rest of the reason depends on the case and the
            // system.
            EXPECT_THAT(reason, ::testing::StartsWith("the folder cannot be listed: "));
        }
        EXPECT_EQ(errorPaths, c.errorPaths);
    }
}

// What a host hears of containers: the ten exports keep the file and the
// threat's name, the options record's member callbacks say where inside.
struct MemberScan {
    std::vector<Threat> threats;
    // Both member callbacks write here. The third text is the threat's name from one and the
    // reason from the other, so an entry's text tells which callback ran.
    std::vector<std::tuple<std::u16string, std::string, std::string>> members;  // path, member, threat or reason
};
void CollectMemberThreat(const halvo_char16_t* path, const char* name, int32_t severity, void* context) {
    static_cast<MemberScan*>(context)->threats.emplace_back(path, name, severity);
}
// The severity is left unnamed because the members list does not keep it.
void CollectInside(const halvo_char16_t* path, const char* member, const char* name, int32_t, void* context) {
    static_cast<MemberScan*>(context)->members.emplace_back(path, member, name);
}
void CollectMemberPartial(const halvo_char16_t* path, const char* member, const char* reason, void* context) {
    static_cast<MemberScan*>(context)->members.emplace_back(path, member, reason);
}

TEST_F(ScanExportsTest, ContainersKeepTheFileAndTellTheMemberToThoseWhoAsk) {
    Start({{"EICAR-Test-File", Halvo::Testing::EicarTestFile()}});
    root_.WriteFile(u"C:\\c\\in.zip", Halvo::Testing::MakeZip({{"dir/e.com", Halvo::Testing::EicarTestFile()}}));
    Halvo::Testing::ZipMember secret{"s.exe", "x"};
    // An encrypted member cannot be examined, so it has to arrive through the partial callback and
    // must not count as a threat.
    secret.encrypted = true;
    root_.WriteFile(u"C:\\c\\locked.zip", Halvo::Testing::MakeZip({secret}));
    ScanResultC r = Filled();
    HalvoEngine_ScanFile(u"C:\\c\\in.zip", &r, nullptr);
    EXPECT_TRUE(r.infected);
    EXPECT_STREQ(r.virusName, "EICAR-Test-File");
    // The record names the container alone; the member inside it is told only through the
    // callbacks below.
    EXPECT_EQ(std::u16string(r.filePath), u"C:\\c\\in.zip");

    HalvoScanOptionsC options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.onMemberThreat = CollectInside;
    options.onMemberPartial = CollectMemberPartial;
    MemberScan got;
    HalvoEngine_ScanPathWith(u"C:\\c", &options, &r, nullptr, CollectMemberThreat, nullptr, &got);
    EXPECT_EQ(r.threatsFound, 1u);
    // A threat inside a container goes to the member callback instead of the ordinary one. A host
    // that sets both must listen to both, or it misses one kind.
    EXPECT_TRUE(got.threats.empty());
    EXPECT_THAT(got.members,
                UnorderedElementsAre(std::make_tuple(std::u16string(u"C:\\c\\in.zip"), "dir/e.com", "EICAR-Test-File"),
                                     std::make_tuple(std::u16string(u"C:\\c\\locked.zip"), "s.exe", "encrypted")));
    // A record from before the member callbacks hears the threat as a file's.
    got = {};
    // The size ends just before the member callbacks. They are still set in memory, but the engine
    // must not read them.
    options.size = offsetof(HalvoScanOptionsC, onMemberThreat);
    HalvoEngine_ScanPathWith(u"C:\\c", &options, &r, nullptr, CollectMemberThreat, nullptr, &got);
    // The threat is not lost for such a host: it comes through the ordinary callback with the
    // container's path and no member name.
    EXPECT_THAT(got.threats, ElementsAre(Threat{u"C:\\c\\in.zip", "EICAR-Test-File", 2}));
    EXPECT_TRUE(got.members.empty());
}

}  // namespace
