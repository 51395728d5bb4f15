// The command server under load: round-trip time of one request per
// connection, and throughput with several clients at once. The commands run
// on an engine that is not started, so the figures are the transport's,
// parsing and serialisation included.
//
//   ipc_bench [requests per round, default 5000] [rounds, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "common/pipe_protocol.h"
#include "core/commands.h"
#include "core/engine.h"
#include "ipc/ipc_server.h"
#include "platform/pipe_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Halvo::Common::kPipeName;

// Takes its own copy of the values, so the caller's order survives the sort. With an even count it
// returns the upper of the two middle values (index 2 of 4), and with no values 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Picks the sample at rank p * (n - 1), rounded down, without interpolating: for p = 0.99 and 5000
// samples, 4949.01 becomes index 4949 of the sorted copy.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One connection's exchange; its round-trip time in microseconds, or -1.
double RoundTrip(const std::string& request) {
    // The clock starts before the client exists, so connecting counts. The result is computed
    // before the client is destroyed, so closing the connection does not.
    const auto start = Clock::now();
    Halvo::Platform::MessagePipeClient client;
    std::string answer;
    // Each call yields something true on failure, so the first one that fails skips the rest and
    // gives -1.
    if (client.Connect(kPipeName) || client.Send(request) || client.Receive(answer, std::chrono::seconds(30)))
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto root = std::filesystem::temp_directory_path() / ("halvo-ipc-bench-" + std::to_string(std::random_device{}()));
    ::setenv("HALVO_ROOT", root.c_str(), 1);

    // Constructed after HALVO_ROOT is set and declared before the server, whose handler keeps a
    // reference to it. The server is therefore destroyed first.
    Halvo::Core::Engine engine;
    Halvo::Ipc::IpcServer server(
        kPipeName, Halvo::Common::kMaxRequestBytes, [&engine](const nlohmann::json& r) { return Halvo::Core::ProcessCommand(engine, r); });
    // The loop that follows repeats a request until one is answered, so the server's start-up
    // stays out of the timed rounds.
    server.Start();
    while (RoundTrip(R"({"command":"getQuarantineList"})") < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::string small = R"({"command":"getQuarantineList"})";
    const std::string large = R"({"command":"getQuarantineList","pad":")" + std::string(4095 - 42, 'p') + "\"}";
    std::printf("%d requests per round, %d rounds; medians over rounds\n", requests, rounds);
    for (const auto& [name, request] : {std::pair{"31-byte", small}, std::pair{"4095-byte", large}}) {
        std::vector<double> medians, p99s;
        for (int r = 0; r < rounds; ++r) {
            std::vector<double> times;
            for (int i = 0; i < requests; ++i) times.push_back(RoundTrip(request));
            medians.push_back(Median(times));
            // The 99th percentile is taken within each round and the median of those is reported,
            // so a single slow round does not set the figure.
            p99s.push_back(Percentile(times, 0.99));
        }
        std::printf("one client, %-9s request: round trip median %.1f us, p99 %.1f us\n", name, Median(medians),
                    Median(p99s));
        HalvoBench::Row(HalvoBench::Text("command server, one client, %s request", name),
                        HalvoBench::Text("round trip %.0f us median, %.0f us p99", Median(medians), Median(p99s)), "-");
    }
    for (int clients : {1, 8, 32, 64}) {
        std::vector<double> rates;
        int lost = 0;
        for (int r = 0; r < rounds; ++r) {
            std::atomic<int> failures{0};
            // Starting the threads falls inside the measured time, as does waiting for the slowest
            // of them to finish.
            const auto start = Clock::now();
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c)
                threads.emplace_back([&] {
                    // Integer division: 5000 requests over 64 clients are 78 each, 4992 in all.
                    // The rate below uses the same product, so it divides by what was really sent.
                    for (int i = 0; i < requests / clients; ++i)
                        if (RoundTrip(small) < 0) ++failures;
                });
            for (auto& t : threads) t.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            rates.push_back((requests / clients) * clients / seconds);
            lost += failures;
        }
        std::printf("%2d clients at once: %.0f requests per second, %d unanswered\n", clients, Median(rates), lost);
        HalvoBench::Row(HalvoBench::Text("command server, %d concurrent clients", clients),
                        HalvoBench::Text("%.0f requests/s, %d unanswered", Median(rates), lost), "-");
    }
    // Stopped while the engine still exists and before its folder is removed.
    server.Stop();
    std::filesystem::remove_all(root);
    return 0;
}
