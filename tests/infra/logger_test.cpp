#include "infra/logger.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Infra {
namespace {

TEST(LoggerFormat, TagsAreFiveCharacters) {
    const std::pair<int, const char*> cases[] = {
        {0, "DEBUG"}, {1, "INFO "}, {2, "WARN "}, {3, "ERROR"}, {4, "CRIT "}, {7, "UNKN "}, {-1, "UNKN "}};
    for (auto [level, tag] : cases) EXPECT_EQ(Logger::Tag(level), tag) << level;
}

TEST(LoggerFormat, LineHasStampTagAndMessage) {
    ::setenv("TZ", "UTC", 1);
    tzset();
    // 2024-03-05 14:07:09.005 UTC
    EXPECT_EQ(Logger::FormatLine(1709647629005, INFO, "Configuration loaded"),
              "[2024-03-05 14:07:09.005] [INFO ] Configuration loaded");
    EXPECT_EQ(Logger::FormatLine(1709647629042, ERROR, ""), "[2024-03-05 14:07:09.042] [ERROR] ");
}

class LoggerFileTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::u16string path_ = u"C:\\Logs\\halvo.log";
    void SetUp() override { root_.MakeFolder(u"C:\\Logs"); }
};

TEST_F(LoggerFileTest, DropsBelowInfoAndAppends) {
    root_.WriteFile(path_, "earlier\n");
    {
        Logger logger;
        logger.SetLogFile(path_);
        ASSERT_TRUE(logger.IsOpen());
        logger.Log(DEBUG, "hidden");
        logger.Log(7, "odd level");
        logger.Log(WARN, "careful");
        logger.Close();
        logger.Log(INFO, "after close");
    }
    const std::string text = Testing::ReadFileBytes(root_.Native(path_));
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(UNKN |WARN )\] (odd level|careful)\n)");
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
    const std::string rest = text.substr(8);
    std::smatch m;
    std::string s = rest;
    int count = 0;
    while (std::regex_search(s, m, line)) {
        ++count;
        s = m.suffix();
    }
    EXPECT_EQ(count, 2) << rest;
    EXPECT_EQ(rest.find("hidden"), std::string::npos);
    EXPECT_EQ(rest.find("after close"), std::string::npos);
}

TEST_F(LoggerFileTest, MissingFolderLeavesTheLoggerClosed) {
    Logger logger;
    logger.SetLogFile(u"C:\\NoSuchFolder\\halvo.log");
    EXPECT_FALSE(logger.IsOpen());
    logger.Log(INFO, "dropped");  // must not throw
}

TEST_F(LoggerFileTest, LinesFromManyThreadsNeverInterleave) {
    Logger logger;
    logger.SetLogFile(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logger.Log(INFO, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    logger.Close();
    const std::string text = Testing::ReadFileBytes(root_.Native(path_));
    const std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO \] thread \d line \d+$)");
    size_t start = 0, lines = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace Halvo::Infra
