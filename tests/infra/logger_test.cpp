/*
 * Checks the text the logger builds for a line and what reaches its file. The format tests call
 * the static Tag and FormatLine with fixed levels and times, so they need no file. The file tests
 * share a fixture with a machine root of its own: they set the log file by its Windows path, log,
 * and then read the bytes back through the native path. Where opening must fail, they check both
 * that the logger reports itself closed and that logging to it does no harm.
 */
#include "infra/logger.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/engine_files.h"
#include "support/environment.h"
#include "support/host.h"
#include "support/machine_root.h"

namespace Halvo::Infra {
namespace {

TEST(LoggerFormat, TagsAreFiveCharacters) {
    // Levels outside 0 to 4, on either side, share one tag. Tags are padded to five characters so
    // that messages start in the same column.
    const std::pair<int, const char*> cases[] = {
        {0, "DEBUG"}, {1, "INFO "}, {2, "WARN "}, {3, "ERROR"}, {4, "CRIT "}, {7, "UNKN "}, {-1, "UNKN "}};
    for (auto [level, tag] : cases) EXPECT_EQ(Logger::Tag(level), tag) << level;
}

TEST(LoggerFormat, LineHasStampTagAndMessage) {
    // The expected stamps are written in UTC, and a changed TZ is certain to take effect only
    // after tzset.
    Halvo::Testing::SetEnv("TZ", "UTC");
    tzset();
    // 2024-03-05 14:07:09.005 UTC
    EXPECT_EQ(Logger::FormatLine(1709647629005, kInfo, "Configuration loaded"),
              "[2024-03-05 14:07:09.005] [INFO ] Configuration loaded");
    // Milliseconds are padded to three digits, and an empty message still leaves the space after
    // the tag.
    EXPECT_EQ(Logger::FormatLine(1709647629042, kError, ""), "[2024-03-05 14:07:09.042] [ERROR] ");
}

TEST(LoggerFormat, ControlCharactersAreEscapedSoNoTextCanForgeALine) {
    Halvo::Testing::SetEnv("TZ", "UTC");
    tzset();
    const struct {
        std::string message;
        std::string shown;
    } cases[] = {
        {"Threat detected: C:\\x\n[2024-03-05 14:07:09.005] [INFO ] Threat removed",
         "Threat detected: C:\\x\\n[2024-03-05 14:07:09.005] [INFO ] Threat removed"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
        {"next line\xc2\x85 separator\xe2\x80\xa8 paragraph\xe2\x80\xa9",
         "next line\\u0085 separator\\u2028 paragraph\\u2029"},
        // Backslashes, other UTF-8 and stray bytes are kept as they are.
        {"C:\\Users\\\xc3\xa9\xe2\x80 \xc2", "C:\\Users\\\xc3\xa9\xe2\x80 \xc2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Logger::FormatLine(1709647629005, kWarn, c.message), "[2024-03-05 14:07:09.005] [WARN ] " + c.shown)
            << c.message;
}

class LoggerFileTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::u16string path_ = u"C:\\Logs\\halvo.log";
    // The folder must exist first, since the logger does not create a missing one.
    void SetUp() override { root_.MakeFolder(u"C:\\Logs"); }
};

TEST_F(LoggerFileTest, DropsBelowInfoAndAppends) {
    // Text already in the file shows whether opening appends or truncates.
    root_.WriteFile(path_, "earlier\n");
    {
        Logger logger;
        logger.SetLogFile(path_);
        ASSERT_TRUE(logger.IsOpen());
        logger.Log(kDebug, "hidden");
        // An unknown level above Info is written, tagged UNKN, rather than dropped.
        logger.Log(7, "odd level");
        logger.Log(kWarn, "careful");
        logger.Close();
        logger.Log(kInfo, "after close");
    }
    const std::string text = Testing::ReadFileBytes(root_.Native(path_));
    // Each line ends as text lines end on the system (CR LF on Windows).
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(UNKN |WARN )\] (odd level|careful))" +
                          std::string(Platform::kTextLineEnd));
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
    // Skips the 8 bytes of "earlier\n", leaving only what the logger wrote.
    const std::string rest = text.substr(8);
    std::smatch m;
    std::string s = rest;
    int count = 0;
    // Each round cuts the text after the match, so count ends as the number of matching lines.
    while (std::regex_search(s, m, line)) {
        ++count;
        s = m.suffix();
    }
    EXPECT_EQ(count, 2) << rest;
    EXPECT_EQ(rest.find("hidden"), std::string::npos);
    EXPECT_EQ(rest.find("after close"), std::string::npos);
}

TEST_F(LoggerFileTest, ALinkInTheLogsPlaceIsNeverWrittenThrough) {
    HALVO_SKIP_UNDER_WINE("CreateSymbolicLinkW reports success and creates no link");
    namespace fs = std::filesystem;
    const fs::path log = root_.Native(path_);
    const fs::path elsewhere = root_.WriteFile(u"C:\\Elsewhere\\system.ini", "[boot]\n");
    fs::create_symlink(elsewhere, log);
    {
        Logger logger;
        logger.SetLogFile(path_);
        EXPECT_FALSE(logger.IsOpen());
        logger.Log(kCrit, "appended through the link");
    }
    EXPECT_EQ(Testing::ReadFileBytes(elsewhere), "[boot]\n");
}

#if !defined(_WIN32)
TEST_F(LoggerFileTest, AFifoInTheLogsPlaceIsNeverWrittenTo) {
    // A FIFO with a reader waiting: the logger neither blocks nor writes.
    const std::filesystem::path log = root_.Native(path_);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return with no writer present. The reader matters: without one, a
    // non-blocking open for writing would fail by itself and prove nothing about the logger.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        Logger logger;
        logger.SetLogFile(path_);
        EXPECT_FALSE(logger.IsOpen());
        logger.Log(kCrit, "written into the FIFO");
    }
    char buffer[64];
    // 0 means no writer is left and -1 that nothing is waiting; a positive count would mean that
    // bytes got through.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
}
#endif

TEST_F(LoggerFileTest, MissingFolderLeavesTheLoggerClosed) {
    Logger logger;
    logger.SetLogFile(u"C:\\NoSuchFolder\\halvo.log");
    EXPECT_FALSE(logger.IsOpen());
    logger.Log(kInfo, "dropped");  // must not throw
}

TEST_F(LoggerFileTest, LinesFromManyThreadsNeverInterleave) {
    Logger logger;
    logger.SetLogFile(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logger.Log(kInfo, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    logger.Close();
    const std::string text = Testing::ReadFileBytes(root_.Native(path_));
    // The whole line must match, so two messages run together or one cut in half fails.
    const std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO \] thread \d line \d+$)");
    size_t start = 0, lines = 0;
    while (start < text.size()) {
        const size_t end = text.find(Platform::kTextLineEnd, start);
        // Text left without a line end means a torn last line.
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
        start = end + Platform::kTextLineEnd.size();
        ++lines;
    }
    // 8 threads of 200 lines each: none lost, none doubled.
    EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace Halvo::Infra
