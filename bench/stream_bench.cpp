// INSTREAM scans per second of a 1 MiB clean stream through `halvo serve
// --stream` at 1 and at 16 clients at once, beside Debian's clamd given the
// same signatures (halvo's starter signatures, as an .ndb file) when it is
// installed. Each client opens one connection per scan, as the usual
// clients do. The runs of the two daemons alternate; each figure is the
// median of the runs. The peak resident memory of each daemon is printed
// from its /proc status after the runs.
//
//   stream_bench HALVO SIGNATURES [repetitions, default 5]
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"

using namespace HalvoBench;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStreamBytes = 1 << 20;

// Frames the content once, so that the clients share one read-only request and no framing is
// timed. The 1 MiB stream becomes 10 command bytes, 16 chunks of 4 + 65536 bytes and a 4-byte end
// mark: 1,048,654 bytes.
std::string Instream(const std::string& content) {
    // The explicit length keeps the trailing NUL, which ends a command of the z form. Without it
    // the string would stop one byte short.
    std::string wire("zINSTREAM\0", 10);
    for (std::size_t at = 0; at < content.size(); at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, content.size() - at);
        // The chunk length goes out in network byte order whatever the host's own order is: 65536
        // becomes 00 01 00 00.
        const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
        wire.append(length, 4);
        wire.append(content, at, n);
    }
    // A chunk of length zero ends the stream. Empty content yields just the command and this mark.
    wire.append(4, '\0');
    return wire;
}

// One scan on a fresh connection; the reply, or empty on failure.
std::string Scan(const std::string& socketPath, const std::string& wire) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The address was zeroed above, so the path
    // stays NUL-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t sent = 0;
        while (sent < wire.size()) {
            // MSG_NOSIGNAL turns a connection closed by the daemon into an error return. Otherwise
            // SIGPIPE would end the whole benchmark. A partial send is resumed from sent.
            const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buffer[512];
        // The reply is complete when the daemon closes the connection, so a scan's time includes
        // that close.
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

bool CanConnect(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The pid is -1 until Start succeeds. An entry must not join the list in main with that value,
// because kill with pid -1 signals every process the user may signal.
struct Daemon {
    std::string name;
    std::string socket;
    pid_t pid = -1;
};

// Returns only once the daemon accepts connections, so callers can scan at once. The result is -1
// when it does not.
pid_t Start(const std::vector<std::string>& argv, const std::string& socketPath) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // execv wants a null-terminated array of non-const pointers. They point into the child's
        // own copy of argv, which lives until the exec replaces it.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Up to 600 probes 50 ms apart, so about 30 seconds for loading signatures before giving up.
    for (int i = 0; i < 600 && !CanConnect(socketPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return CanConnect(socketPath) ? pid : -1;
}

// Reads the kernel's high-water mark of resident memory, in KiB, or -1 if there is none. The
// process must still be running, so main calls this before it stops the daemons.
long PeakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        // Skips the rest of the line, so that the next word read is a label again and not a value.
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

// Scans per second with `clients` at once, `perClient` scans each.
double Rate(const Daemon& d, const std::string& wire, int clients, int perClient, std::atomic<int>& failures) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            // The expected reply is 11 bytes, counting the NUL that ends it. Anything else counts
            // as a failure, be it a detection, an error or an empty reply, yet the scan still
            // enters the rate.
            for (int i = 0; i < perClient; ++i)
                if (Scan(d.socket, wire) != std::string("stream: OK\0", 11)) failures++;
        });
    for (auto& t : threads) t.join();
    // The time runs from before the first thread starts until the last has joined: 16 clients with
    // 10 scans each in 2 s make 80 scans/s.
    return clients * perClient / SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stream_bench HALVO SIGNATURES [repetitions]\n");
        return 2;
    }
    const std::string halvo = fs::absolute(argv[1]).string();
    const std::string signatures = argv[2];
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
    // The process id in the name keeps simultaneous runs apart. HALVO_ROOT is set before the first
    // Start because the child inherits the environment at the fork.
    const fs::path root = fs::temp_directory_path() / ("halvo-stream-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "clamd-db");
    ::setenv("HALVO_ROOT", root.c_str(), 1);

    std::vector<Daemon> daemons;
    Daemon h{"halvo", (root / "halvo.sock").string()};
    h.pid = Start({halvo, "serve", "--stream", "unix:" + h.socket}, h.socket);
    if (h.pid < 0) {
        std::fprintf(stderr, "stream_bench: halvo serve does not listen\n");
        return 1;
    }
    daemons.push_back(h);
    const char* clamd = fs::exists("/usr/sbin/clamd") ? "/usr/sbin/clamd" : nullptr;
    if (clamd != nullptr) {
        // The same signatures for the reference: each NAME:HEX line as an
        // .ndb body signature that matches anywhere.
        std::ifstream in(signatures);
        std::ofstream ndb(root / "clamd-db" / "halvo.ndb");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const auto colon = line.find(':');
            // Target type 0 means any file and offset * any position, so Test.A:414243 becomes
            // Test.A:0:*:414243.
            ndb << line.substr(0, colon) << ":0:*:" << line.substr(colon + 1) << "\n";
        }
        // Flushes the signatures to disk before clamd starts and loads the folder.
        ndb.close();
        Daemon c{"clamd", (root / "clamd.sock").string()};
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Start. Foreground keeps clamd in the process that was forked, whose pid is later
        // measured and signalled. MaxThreads equals the largest client count.
        std::ofstream(root / "clamd.conf") << "LocalSocket " << c.socket << "\nDatabaseDirectory "
                                           << (root / "clamd-db").string() << "\nForeground yes\nMaxThreads 16\n"
                                           << "LogFile " << (root / "clamd.log").string() << "\n";
        c.pid = Start({clamd, "-c", (root / "clamd.conf").string()}, c.socket);
        if (c.pid > 0) daemons.push_back(c);
        else std::printf("clamd did not start; its figures are left out\n");
    } else {
        std::printf("Debian's clamd is not installed; only halvo is measured\n");
    }

    // The fixed seed gives the same content on every run, so that results can be compared.
    std::mt19937_64 random(42);
    std::string content(kStreamBytes, '\0');
    for (char& ch : content) ch = static_cast<char>(random() % 251);
    const std::string wire = Instream(content);

    struct Shape {
        int clients;
        int perClient;
    };
    const Shape shapes[] = {{1, 40}, {16, 10}};
    // Indexed by daemon, then shape, then repetition. The 2 here and in the loops below is the
    // number of shapes and must follow that array.
    std::vector<std::vector<std::vector<double>>> rates(daemons.size(), std::vector<std::vector<double>>(2));
    std::atomic<int> failures{0};
    // The warm-up rates are dropped, but its failed scans still count towards the exit status.
    for (std::size_t d = 0; d < daemons.size(); ++d) Rate(daemons[d], wire, 4, 5, failures);  // warm up
    for (int r = 0; r < repetitions; ++r)
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t d = 0; d < daemons.size(); ++d)
                rates[d][s].push_back(Rate(daemons[d], wire, shapes[s].clients, shapes[s].perClient, failures));

    for (std::size_t s = 0; s < 2; ++s) {
        for (std::size_t d = 0; d < daemons.size(); ++d) {
            const double median = Median(rates[d][s]);
            std::printf("%-6s INSTREAM 1 MiB, %2d client%s: %8.1f scans/s (median of %d)\n", daemons[d].name.c_str(),
                        shapes[s].clients, shapes[s].clients == 1 ? " " : "s", median, repetitions);
            Row(Text("stream: INSTREAM 1 MiB scans/s, %d client%s, %s", shapes[s].clients,
                     shapes[s].clients == 1 ? "" : "s", daemons[d].name.c_str()),
                Text("%.1f/s", median), "-");
        }
        // Halvo was added first, so index 0 is halvo and index 1 clamd.
        if (daemons.size() == 2)
            std::printf("halvo / clamd at %d client%s: %.2fx\n", shapes[s].clients, shapes[s].clients == 1 ? "" : "s",
                        Median(rates[0][s]) / Median(rates[1][s]));
    }
    for (const Daemon& d : daemons)
        std::printf("%-6s peak resident memory: %.1f MiB\n", d.name.c_str(), PeakKiB(d.pid) / 1024.0);
    std::printf("failed scans: %d\n", failures.load());
    // Waiting for each daemon to exit ensures that none still uses its socket, log or database
    // when the folder is removed.
    for (const Daemon& d : daemons) {
        ::kill(d.pid, SIGTERM);
        ::waitpid(d.pid, nullptr, 0);
    }
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
}
