// Debian's clamav-testfiles: one harmless test program in many containers
// and encodings. A signature made of its code bytes is matched against each
// file with the content layer off (raw bytes only) and on; what each finds
// is printed for the record.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "detection/file_scanner.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Detection {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = "/usr/share/clamav-testfiles";

// 48 bytes of the test program's code, as every plain copy of it holds them.
std::string ProgramBytes() {
    const std::string hex =
        "bb7110400033c050508bf3535350b02940300466ac79f9ba3100780dad50ff66700e1fbe3100e9e5ffb409cd21b44ccd";
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ContentCorpus, TheTestProgramIsFoundInsideTheContainersTheLayerOpens) {
    if (!fs::is_directory(kCorpus)) GTEST_SKIP() << kCorpus << " is missing (scripts/install-deps.sh installs it)";
    Testing::MachineRoot root;
    root.WriteFile(root.Own(u"C:\\db\\virus.db"), Testing::MakeDatabase({{"Clam.TestProgram", ProgramBytes()}}));
    auto database = std::make_shared<VirusDatabase>();
    ASSERT_TRUE(database->Load(root.Own(u"C:\\db\\virus.db")));
    Content::Limits off;
    off.enabled = false;
    FileScanner raw(database, off);
    FileScanner inside(database);

    std::set<std::string> files, foundRaw, foundInside;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        files.insert(name);
        const ScanResult before = raw.ScanFile(entry.path().u16string());
        const ScanResult after = inside.ScanFile(entry.path().u16string());
        if (before.infected) foundRaw.insert(name);
        if (after.infected) foundInside.insert(name);
        std::string partial;
        for (const PartialEntry& p : after.partial) partial += " [" + p.member + ": " + p.reason + "]";
        std::printf("%-24s raw %-3s inside %-3s %s%s\n", name.c_str(), before.infected ? "yes" : "no",
                    after.infected ? "yes" : "no", after.member.c_str(), partial.c_str());
    }
    std::printf("found: %zu of %zu raw, %zu of %zu with the content layer\n", foundRaw.size(), files.size(),
                foundInside.size(), files.size());
    // Nothing found raw is lost, and the containers of the formats the
    // layer reads are opened.
    EXPECT_TRUE(std::includes(foundInside.begin(), foundInside.end(), foundRaw.begin(), foundRaw.end()));
    for (const char* name : {"clam.zip", "clam.tar.gz", "clam_cache_emax.tgz", "clam.mail", "clam.exe.mbox.base64",
                             "clam.exe.mbox.uu", "clam.exe.binhex", "clam.exe.rtf", "clam.exe.html", "clam.ppt",
                             "clam.7z", "clam.exe.bz2", "clam.chm", "clam.exe.szdd"}) {
        EXPECT_FALSE(foundRaw.count(name)) << name;
        EXPECT_TRUE(foundInside.count(name)) << name;
    }
}

}  // namespace
}  // namespace Halvo::Detection
