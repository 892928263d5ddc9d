// Presence waits against a scripted PC/SC layer, for what the real stack
// cannot be made to show on demand: a time-out inside a wait without a time
// limit, and a failing initial status call.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "pcsc/worker.h"

namespace corvane::readers {
namespace {

using rpc::Decode;
using rpc::RPCMessage;

struct Reply {
    LONG rv;
    DWORD eventState;
};

std::deque<Reply> script;
std::vector<DWORD> timeoutsSeen;
std::vector<DWORD> currentStatesSeen;
std::atomic<int> contextsOpen{0};

LONG fakeEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    ++contextsOpen;
    *ctx = 42;
    return SCARD_S_SUCCESS;
}
LONG fakeRelease(SCARDCONTEXT) {
    --contextsOpen;
    return SCARD_S_SUCCESS;
}
LONG fakeStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* rs, DWORD) {
    timeoutsSeen.push_back(timeout);
    currentStatesSeen.push_back(rs->dwCurrentState);
    if (script.empty()) return static_cast<LONG>(SCARD_E_NO_SERVICE);
    Reply r = script.front();
    script.pop_front();
    if (r.rv == SCARD_S_SUCCESS) rs->dwEventState = r.eventState;
    return r.rv;
}

struct FakePcsc : ::testing::Test, test::ClientHarness {
    void SetUp() override {
        saved = pcsc::api();
        pcsc::api().establishContext = fakeEstablish;
        pcsc::api().releaseContext = fakeRelease;
        pcsc::api().getStatusChange = fakeStatusChange;
        script.clear();
        timeoutsSeen.clear();
        currentStatesSeen.clear();
        make(false);
        Reader entry;
        entry.Alias = "r";
        entry.DeviceName = "Virtual PCD 00 00";
        entry.IsConnected = true;
        client->table.attach("r", std::move(entry));
    }
    void TearDown() override {
        client.reset();
        // The wait's worker releases its context as its thread ends.
        for (int i = 0; i < 200 && pcsc::contextsHeld() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(contextsOpen, 0);
        pcsc::api() = saved;
    }
    // Answers the request the way a connection does: through its row, the
    // wait on a PC/SC worker of its own.
    bool wait(const std::string& method, const std::string& argsJson) {
        return call(method, argsJson) == "true";
    }
    pcsc::Api saved;
};

TEST_F(FakePcsc, TimeOutInsideAnUnlimitedWaitIsRetried) {
    script = {{SCARD_S_SUCCESS, SCARD_STATE_EMPTY},
              {static_cast<LONG>(SCARD_E_TIMEOUT), 0},
              {SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_EMPTY},
              {SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT}};
    test::StderrCapture cap;
    EXPECT_TRUE(wait("WaitCardInsertion", R"(["r"])"));
    const std::vector<std::string> want = {
        "[device_0] Using reader alias: \"r\"",
        "[device_0] Waiting for card insertion on reader: r (timeout: -1 ms, 0/-1=indefinite)",
        "[device_0] Getting initial reader state...",
        "[device_0] Initial state: CurrentState=0, EventState=16",
        "[device_0] Calling GetStatusChange with timeout=-1, CurrentState=16...",
        "[device_0] GetStatusChange returned: err=Command timeout. (0x8010000A), EventState=16",
        "[device_0] Timeout on indefinite wait, retrying...",
        "[device_0] Calling GetStatusChange with timeout=-1, CurrentState=16...",
        "[device_0] GetStatusChange returned: err=<nil>, EventState=18",
        "[device_0] Calling GetStatusChange with timeout=-1, CurrentState=18...",
        "[device_0] GetStatusChange returned: err=<nil>, EventState=34",
        "[device_0] \xE2\x9C\x85 Card DETECTED on reader: r (EventState=34)",
    };
    EXPECT_EQ(cap.lines(), want);
    EXPECT_EQ(timeoutsSeen, (std::vector<DWORD>{0, INFINITE, INFINITE, INFINITE}));
}

TEST_F(FakePcsc, FailingInitialCallIsAWarningOnly) {
    script = {{static_cast<LONG>(SCARD_E_READER_UNAVAILABLE), 0},
              {SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT}};
    test::StderrCapture cap;
    EXPECT_FALSE(wait("WaitCardRemoval", R"(["r",5000])"));
    auto lines = cap.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[3],
              "[device_0] Warning: failed to establish initial state: Reader is unavailable. "
              "(0x80100017)");
    EXPECT_EQ(lines[4], "[device_0] Initial state: CurrentState=0, EventState=0");
    EXPECT_EQ(lines[5], "[device_0] Calling GetStatusChange with timeout=5000, CurrentState=0...");
    // The card is present and the wait is for removal: the script runs out,
    // and the next call's error ends the wait.
    EXPECT_EQ(lines.back(),
              "[device_0] Error waiting for card removal: Service not available. (0x8010001D)");
}

TEST_F(FakePcsc, TimeLimitPassedBeforeACall) {
    // A change without the awaited flag just before the limit starts another call.
    script = {{SCARD_S_SUCCESS, SCARD_STATE_EMPTY},
              {SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_EMPTY}};
    pcsc::api().getStatusChange = [](SCARDCONTEXT c, DWORD t, SCARD_READERSTATE* rs,
                                     DWORD n) -> LONG {
        if (timeoutsSeen.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return fakeStatusChange(c, t, rs, n);
    };
    test::StderrCapture cap;
    EXPECT_FALSE(wait("WaitCardInsertion", R"(["r",20])"));
    auto lines = cap.lines();
    EXPECT_EQ(lines.back(), "[device_0] Card insertion wait timeout after 20 ms");
    EXPECT_EQ(timeoutsSeen, (std::vector<DWORD>{0, 20}));
}

}  // namespace
}  // namespace corvane::readers
