// Work in a child process: what it returns, throws or dies of is reported;
// it sees the outputs it was given and nothing else of the parent; it can be
// ended from another thread; its result is read in place or saved whole.
#include "platform/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing.h"
#include "support/machine_root.h"

namespace Halvo::Platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ChildProcess::Supported()) GTEST_SKIP() << "this build cannot copy its process";
        std::error_code ec;
        auto file = MemoryFile::Create(ec);
        ASSERT_TRUE(file) << ec.message();
        output_.emplace(std::move(*file));
    }
    void TearDown() override { TestHooks::ClearFileCallFaults(); }

    ChildProcess::End Run(const std::function<int()>& work) {
        const MemoryFile* outputs[] = {&*output_};
        std::error_code ec;
        auto child = ChildProcess::Start(work, outputs, 60s, ec);
        EXPECT_NE(child, nullptr) << ec.message();
        return child ? child->Wait() : ChildProcess::End{};
    }
    std::string Output() {
        std::error_code ec;
        auto view = output_->Map(1 << 20, ec);
        EXPECT_TRUE(view) << ec.message();
        return view ? std::string(view->Bytes()) : std::string();
    }

    std::optional<MemoryFile> output_;
};

TEST_F(ChildProcessTest, WhatTheWorkReturnsThrowsOrDiesOfIsItsEnd) {
    struct Case {
        const char* what;
        std::function<int()> work;
        bool exited;
        int codeOrSignal;
    } cases[] = {
        {"returns 0", [] { return 0; }, true, 0},
        {"returns 7", [] { return 7; }, true, 7},
        {"throws", []() -> int { throw std::runtime_error("no"); }, true, 126},
        {"killed", []() -> int { std::raise(SIGKILL); return 0; }, false, SIGKILL},
        {"aborts", []() -> int { std::abort(); }, false, SIGABRT},
    };
    for (const Case& c : cases) {
        const ChildProcess::End end = Run(c.work);
        EXPECT_EQ(end.exited, c.exited) << c.what;
        EXPECT_EQ(c.exited ? end.code : end.signal, c.codeOrSignal) << c.what << ": " << end.Describe();
    }
    EXPECT_EQ(Run([] { return 9; }).Describe(), "exit code 9");
    EXPECT_NE(Run([]() -> int { std::raise(SIGKILL); return 0; }).Describe().find("SIGKILL"), std::string::npos);
}

// The child writes to its output; a descriptor the parent holds open (a
// file here, a socket or pipe in the engine) is closed in the child, and
// its standard output goes nowhere the parent reads.
TEST_F(ChildProcessTest, TheChildSeesItsOutputAndNoOtherHandle) {
    Testing::MachineRoot root;
    root.WriteFile(u"C:\\held.txt", "x");
    const fs::path held = root.Native(u"C:\\held.txt");
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    MemoryFile* output = &*output_;
    const ChildProcess::End end = Run([fd, output] {
        const bool open = ::fcntl(fd, F_GETFD) != -1;
        if (output->Append(open ? "held open" : "closed")) return 1;
        return ::write(1, "to stdout\n", 10) == 10 ? 0 : 2;
    });
    ::close(fd);
    EXPECT_TRUE(end.exited && end.code == 0) << end.Describe();
    EXPECT_EQ(Output(), "closed");
}

// Kill from another thread ends a child that would run on, and a child
// object that goes while its child runs ends it rather than waiting.
TEST_F(ChildProcessTest, AChildIsEndedFromAnotherThreadOrWhenItsObjectGoes) {
    const MemoryFile* outputs[] = {&*output_};
    std::error_code ec;
    const auto forever = [] {
        for (;;) ::pause();
        return 0;
    };
    auto child = ChildProcess::Start(forever, outputs, 60s, ec);
    ASSERT_NE(child, nullptr) << ec.message();
    std::thread killer([&] {
        std::this_thread::sleep_for(50ms);
        child->Kill();
    });
    const ChildProcess::End end = child->Wait();
    killer.join();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, SIGKILL);
    child->Kill();  // ended already: nothing happens

    const auto start = std::chrono::steady_clock::now();
    ChildProcess::Start(forever, outputs, 60s, ec).reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A save that fails at its write, sync or rename leaves the file as it was
// and no temporary file beside it; one that succeeds holds the whole output.
TEST_F(ChildProcessTest, ASavedOutputIsWholeOrNotThere) {
    Testing::MachineRoot root;
    root.WriteFile(u"C:\\out.bin", "before");
    const fs::path target = root.Native(u"C:\\out.bin");
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_FALSE(output_->Append(big));
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(target.parent_path())) out.insert(e.path().filename().string());
        return out;
    };
    const std::set<std::string> before = names();
    for (const auto call : {TestHooks::FileCall::kWrite, TestHooks::FileCall::kSync, TestHooks::FileCall::kRename}) {
        TestHooks::FailFileCall(call, 1, std::errc::no_space_on_device);
        EXPECT_EQ(output_->SaveAtomically(target), std::errc::no_space_on_device) << static_cast<int>(call);
        TestHooks::ClearFileCallFaults();
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before") << static_cast<int>(call);
        EXPECT_EQ(names(), before) << static_cast<int>(call);
    }
    EXPECT_FALSE(output_->SaveAtomically(target));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_read, fs::perms::others_read);
}

}  // namespace
}  // namespace Halvo::Platform
