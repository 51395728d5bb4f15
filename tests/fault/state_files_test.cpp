// Links, FIFOs and crafted names where the engine keeps its own files: start-up
// never hangs, nothing outside the engine's files is read or written, and no
// name can forge a log line.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine.h"
#include "platform/text.h"
#include "reporting/report_manager.h"
#include "support/host.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if !defined(_WIN32)
// Opens a FIFO from the other side after a while, so that an engine stuck
// opening it is let go (and the test fails instead of hanging).
class FifoRescuer {
public:
    // Members are built in the order they are declared, so the path and both flags are ready
    // before Run starts on the new thread. The clock of the rescue starts here too, so create the
    // FIFO first.
    explicit FifoRescuer(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { Run(); }) {}
    ~FifoRescuer() {
        // The flag goes up before the join, or Run would loop on and the join would never return.
        // Run looks at it between sleeps, so leaving the scope can take about 50 ms.
        done_ = true;
        thread_.join();
    }
    // Goes by time alone: true means the ten seconds ran out while this object lived, whether or
    // not a thread was really blocked on the FIFO.
    bool Rescued() const { return rescued_; }

private:
    void Run() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Read and write end at once: frees a blocked reader or writer.
                const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                // Set even when the open failed. The loop goes on after the deadline and opens the
                // FIFO again about every 50 ms, so a second blocking open further on in the engine
                // is let go as well.
                rescued_ = true;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    fs::path fifo_;
    std::atomic<bool> done_{false};
    std::atomic<bool> rescued_{false};
    // Has to stay the last member: Run reads the three above it as soon as the thread exists.
    std::thread thread_;
};

#endif

class StateFilesTest : public ::testing::Test {
protected:
#if !defined(_WIN32)
    // The rescuer closes its end at once, so a writer it has let go may write to a FIFO without a
    // reader. With the signal ignored that write fails with EPIPE instead of ending the whole test
    // process.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
#endif
    Testing::MachineRoot root_;
    // Looks for a part of a message, so a test can leave out the path or other text around it.
    bool Logged(const std::string& message) const {
        for (const auto& line : root_.LogMessages())
            if (line.find(message) != std::string::npos) return true;
        return false;
    }
};

#if !defined(_WIN32)
TEST_F(StateFilesTest, AFifoInPlaceOfAStateFileNeverHoldsUpStartUp) {
    const struct {
        std::u16string_view path;
        // What Initialize has to return. The log is the one file the engine does not start
        // without; the other three are replaced by defaults or done without.
        bool starts;
        const char* logged;
    } cases[] = {
        {u"C:\\ProgramData\\Halvo\\config.json", true, "Failed to load configuration, using defaults"},
        {u"C:\\ProgramData\\Halvo\\Reports\\history.dat", true, "history.dat cannot be read (is not a regular file)"},
        {u"C:\\ProgramData\\Halvo\\Database\\virus.db", true, nullptr},
        {u"C:\\ProgramData\\Halvo\\Logs\\halvo.log", false, nullptr},
    };
    for (const auto& c : cases) {
        // A root for each case keeps the messages and moved files of one case from satisfying the
        // checks of the next.
        Testing::MachineRoot root;
        const fs::path fifo = root.Native(c.path);
        fs::create_directories(fifo.parent_path());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        FifoRescuer rescuer(fifo);
        {
            Core::Engine engine;
            EXPECT_EQ(engine.Initialize(u""), c.starts) << fifo;
            engine.Shutdown();
        }
        // Asked after the engine is gone, so a wait during shutdown or destruction fails the test
        // too.
        EXPECT_FALSE(rescuer.Rescued()) << fifo << ": start-up waited on the FIFO";
        if (c.logged != nullptr) {
            bool found = false;
            // The messages are in the root of this case, so the fixture's Logged, which reads
            // root_, is of no use here.
            for (const auto& line : root.LogMessages()) found = found || line.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << c.logged;
        }
        // Nothing replaced it unasked: a FIFO history is moved aside, kept.
        const fs::path aside = fifo.string() + ".unreadable";
        // symlink_status looks at the directory entry itself and opens nothing. Where no
        // ".unreadable" entry exists, the FIFO must still be at its first place.
        const fs::path kept = fs::exists(fs::symlink_status(aside)) ? aside : fifo;
        EXPECT_EQ(fs::symlink_status(kept).type(), fs::file_type::fifo) << fifo;
    }
}

#endif

TEST_F(StateFilesTest, LinksInPlaceOfStateFilesAreNeverFollowed) {
    HALVO_SKIP_UNDER_WINE("CreateSymbolicLinkW reports success and creates no link");
    // What the links name: files outside the engine's folders.
    const std::string ini = "[boot]\n";
    const fs::path systemIni = root_.WriteFile(u"C:\\Outside\\system.ini", ini);
    // A valid configuration with a telltale path: were it loaded, the quarantine would point at
    // C:\Elsewhere, and the check below looks for that folder.
    const std::string config = R"({"quarantine":{"quarantinePath":"C:\\Elsewhere"}})";
    const fs::path otherConfig = root_.WriteFile(u"C:\\Outside\\mallory\\config.json", config);
    Reporting::ReportEntry e{};
    e.timestamp = 1700000000;
    e.type = "Scan";
    e.message = "planted";
    e.severity = "Info";
    // Two well-formed entries, so an empty history later can only come from the link being
    // refused, not from bad content.
    const std::string history = Reporting::ReportManager::Serialize({e, e});
    const fs::path otherHistory = root_.WriteFile(u"C:\\Outside\\mallory\\history.dat", history);

    const fs::path config_link = root_.Native(u"C:\\ProgramData\\Halvo\\config.json");
    const fs::path history_link = root_.Native(u"C:\\ProgramData\\Halvo\\Reports\\history.dat");
    // Makes the Halvo folder on the way to Reports, which the link for config.json needs as well.
    fs::create_directories(history_link.parent_path());
    fs::create_symlink(otherConfig, config_link);
    fs::create_symlink(otherHistory, history_link);
    {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        EXPECT_TRUE(Logged("Failed to load configuration, using defaults"));
        EXPECT_FALSE(fs::exists(root_.Native(u"C:\\Elsewhere")));
        EXPECT_TRUE(engine.ReportHistory().empty());
        EXPECT_TRUE(Logged("history.dat cannot be read (is a link, which is not followed)"));
        // Adds one entry, so that there is a history to save at shutdown.
        EXPECT_TRUE(engine.OptimizeSystem().success);
        engine.Shutdown();
    }
    // The link was moved aside, not written through; a new history took its place.
    EXPECT_EQ(fs::symlink_status(history_link.string() + ".unreadable").type(), fs::file_type::symlink);
    // One entry is the optimisation alone; had the two planted ones been taken in, there would be
    // three.
    EXPECT_EQ(Reporting::ReportManager::Parse(Testing::ReadFileBytes(history_link)).size(), 1u);
    EXPECT_EQ(Testing::ReadFileBytes(otherHistory), history);
    EXPECT_EQ(Testing::ReadFileBytes(otherConfig), config);

    // A log that is a link: the engine does not start rather than append to
    // what the link names.
    const fs::path log = root_.LogFile();
    // The first engine left a real log here, and create_symlink fails on a name that exists.
    fs::remove(log);
    fs::create_symlink(systemIni, log);
    {
        Core::Engine engine;
        EXPECT_FALSE(engine.Initialize(u""));
    }
    EXPECT_EQ(Testing::ReadFileBytes(systemIni), ini);
}

#if !defined(_WIN32)
// Windows file names cannot hold line breaks.
TEST_F(StateFilesTest, AFileNameCannotForgeALogLine) {
    Testing::InstallDatabase(root_, {{"EICAR-Test-File", Testing::EicarTestFile()}});
    // Has the full shape of a log line and would match the pattern below, which is why the loop
    // also compares each line with this text.
    const std::string forged = "[2026-01-01 00:00:00.000] [INFO ] Threat removed";
    const fs::path folder = root_.MakeFolder(u"C:\\Users\\ana\\Downloads");
    // The line feed would put the forged text at the start of a line of its own; the carriage
    // return checks that the other line break is escaped too.
    const fs::path file = folder / ("x.com\n" + forged + "\r");
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the scan reads it.
        std::ofstream(file, std::ios::binary) << Testing::EicarTestFile();
    }
    {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        EXPECT_TRUE(engine.ScanFile(Platform::Utf8ToUtf16(file.string())).infected);
        engine.Shutdown();
    }
    const std::string log = root_.ReadLog();
    // The message part excludes a carriage return, since splitting at line feeds alone would let a
    // raw one through.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[A-Z ]{5}\] [^\r\n]*)");
    std::size_t start = 0, lines = 0;
    bool threatLine = false;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        // The log has to end in a line feed. The assertion also stops the loop, as npos + 1 is 0
        // and would start it over.
        ASSERT_NE(end, std::string::npos);
        const std::string text = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        EXPECT_NE(text.rfind(forged, 0), 0u) << "a forged line: " << text;
        // The name must still be in the log, with its breaks written as a backslash and a letter.
        threatLine = threatLine || text.find("x.com\\n" + forged + "\\r") != std::string::npos;
        start = end + 1;
        ++lines;
    }
    // An empty log would pass the loop without a single check.
    EXPECT_GT(lines, 3u);
    EXPECT_TRUE(threatLine) << log;
}
#endif

}  // namespace
}  // namespace Halvo
