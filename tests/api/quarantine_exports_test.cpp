// The quarantine exports, as a host sees them.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvo/halvo_engine.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace {

// Owns copies of the item's texts, so the entries do not depend on how long the item lives after
// the callback.
struct Listed {
    std::string id;
    std::u16string originalPath;
    std::string threatName;
    uint64_t size;
};

// The context must point to a vector of Listed; it is cast back without a check.
void Collect(const QuarantineItemC* item, void* context) {
    static_cast<std::vector<Listed>*>(context)->push_back(
        {item->id, item->originalPath, item->threatName, item->size});
}

// The text fields start without a terminator in place, so reading them as strings works just
// because the call writes one.
QuarantineResultC Filled() {
    QuarantineResultC r;
    std::memset(&r, 0xAB, sizeof r);
    return r;
}

class QuarantineExportsTest : public ::testing::Test {
protected:
    // The engine ends before the machine root is removed: on Windows its open
    // log would keep the folders from going.
    void TearDown() override {
        HalvoEngine_Shutdown();
        std::error_code ec;
        // The error_code overload does not throw when the file is missing, as it is if the test
        // stopped before the restore.
        std::filesystem::remove(root.Native(u"C:\\Users\\Public\\back.com"), ec);  // restored there
    }

    Halvo::Testing::MachineRoot root;
};

TEST_F(QuarantineExportsTest, QuarantineListRestoreDeleteAndTheHealthCount) {
    // Without an engine the result is -1 instead of a count, and Collect must not run, as it would
    // dereference the null context.
    EXPECT_EQ(HalvoEngine_ListQuarantine(Collect, nullptr), -1);
    QuarantineResultC r = Filled();
    HalvoEngine_QuarantineFile(u"C:\\x.com", 0, &r);
    EXPECT_FALSE(r.success);
    EXPECT_STREQ(r.error, "the engine is not running");

    Halvo::Testing::InstallDatabase(root, {{"EICAR-Test-File", std::string(Halvo::Testing::EicarTestFile())}});
    ASSERT_TRUE(HalvoEngine_Initialize());
    const auto file = root.WriteFile(u"C:\\Users\\Public\\x.com", Halvo::Testing::EicarTestFile());
    root.WriteFile(u"C:\\Users\\Public\\clean.exe", "clean");

    r = Filled();
    // With flags 0 a file is quarantined just when a threat is detected in it; the same file is
    // accepted further down with the force flag.
    HalvoEngine_QuarantineFile(u"C:\\Users\\Public\\clean.exe", 0, &r);
    EXPECT_FALSE(r.success);
    EXPECT_STREQ(r.error, "C:\\Users\\Public\\clean.exe: no threat is detected in it, so it was not quarantined");

    r = Filled();
    HalvoEngine_QuarantineFile(u"C:\\Users\\Public\\x.com", 0, &r);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(std::strlen(r.id), 16u);
    EXPECT_STREQ(r.threatName, "EICAR-Test-File");
    EXPECT_STREQ(r.error, "");
    EXPECT_EQ(std::u16string(r.path), u"C:\\Users\\Public\\x.com");
    // Quarantining takes the file away from its original place.
    EXPECT_FALSE(std::filesystem::exists(file));
    // The id is copied because r is overwritten before the restore needs it.
    const std::string id = r.id;

    SystemHealthC health;
    HalvoEngine_GetSystemHealth(&health);
    EXPECT_EQ(health.quarantinedItems, 1u);
    std::vector<Listed> items;
    ASSERT_EQ(HalvoEngine_ListQuarantine(Collect, &items), 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, id);
    EXPECT_EQ(items[0].originalPath, u"C:\\Users\\Public\\x.com");
    EXPECT_EQ(items[0].size, Halvo::Testing::EicarTestFile().size());
    // A null callback is allowed and still returns the number of items.
    EXPECT_EQ(HalvoEngine_ListQuarantine(nullptr, nullptr), 1);

    r = Filled();
    HalvoEngine_RestoreQuarantined(id.c_str(), u"C:\\Users\\Public\\back.com", 0, &r);
    ASSERT_TRUE(r.success) << r.error;
    // After a restore the path is the place the file was written to, here a different one from
    // where it was found.
    EXPECT_EQ(std::u16string(r.path), u"C:\\Users\\Public\\back.com");
    EXPECT_EQ(Halvo::Testing::ReadFileBytes(root.Native(u"C:\\Users\\Public\\back.com")),
              Halvo::Testing::EicarTestFile());

    r = Filled();
    HalvoEngine_QuarantineFile(u"C:\\Users\\Public\\clean.exe", HALVO_QUARANTINE_FORCE, &r);
    ASSERT_TRUE(r.success) << r.error;
    // A forced file had no detection, so its threat name is empty.
    EXPECT_STREQ(r.threatName, "");
    const std::string forced = r.id;
    r = Filled();
    HalvoEngine_DeleteQuarantined(forced.c_str(), &r);
    EXPECT_TRUE(r.success) << r.error;
    // A null id is reported as a failure in the record, which still holds success from the delete
    // before it.
    HalvoEngine_DeleteQuarantined(nullptr, &r);
    EXPECT_FALSE(r.success);
    HalvoEngine_QuarantineFile(nullptr, 0, nullptr);  // a null result returns at once
    HalvoEngine_GetSystemHealth(&health);
    // One item was restored and the forced one deleted, so both have left the count.
    EXPECT_EQ(health.quarantinedItems, 0u);
}

}  // namespace
