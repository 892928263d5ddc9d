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

#include "methods/dispatch.h"
#include "pcsc/worker.h"
#include "readers/client.h"
#include "rpc/message.h"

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

// Captures what the logger writes to standard error.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        char name[] = "/tmp/corvane-stderr-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        dup2(fd_, STDERR_FILENO);
    }
    std::vector<std::string> lines() {
        dup2(saved_, STDERR_FILENO);
        std::ifstream in(path_);
        std::vector<std::string> out;
        std::string l;
        while (std::getline(in, l)) out.push_back(l.substr(20));
        return out;
    }
    ~StderrCapture() {
        close(fd_);
        close(saved_);
        unlink(path_.c_str());
    }

private:
    int saved_, fd_;
    std::string path_;
};

struct FakePcsc : ::testing::Test {
    void SetUp() override {
        saved = pcsc::api();
        pcsc::api().establishContext = fakeEstablish;
        pcsc::api().releaseContext = fakeRelease;
        pcsc::api().getStatusChange = fakeStatusChange;
        script.clear();
        timeoutsSeen.clear();
        currentStatesSeen.clear();
        client = std::make_shared<Client>(kPcscBackend, settings, "device_9", ioc.get_executor(),
                                          [](std::string, bool) {});
        Reader entry;
        entry.Alias = "r";
        entry.DeviceName = "Virtual PCD 00 00";
        entry.IsConnected = true;
        client->table.attach("r", std::move(entry));
    }
    void TearDown() override {
        client.reset();
        // The wait's worker releases its context as its thread ends.
        for (int i = 0; i < 200 && pcsc::contextsInUse() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(contextsOpen, 0);
        pcsc::api() = saved;
    }
    // Answers the request the way a connection does: through its row, the
    // wait on a PC/SC worker of its own.
    bool wait(const std::string& method, const std::string& argsJson) {
        RPCMessage m;
        std::string err;
        EXPECT_EQ(rpc::decodeRequest("{\"args\":" + argsJson + "}", m, err), Decode::Ok);
        std::optional<RPCMessage> resp;
        boost::asio::co_spawn(ioc,
                              methods::HandleRPC(client, std::move(m), methods::findMethod(method)),
                              [&](std::exception_ptr, RPCMessage r) { resp = std::move(r); });
        ioc.run();
        ioc.restart();
        return resp && resp->Result && resp->Result->is_bool() && resp->Result->get_bool();
    }
    boost::asio::io_context ioc;
    pcsc::Api saved;
    Settings settings;
    std::shared_ptr<Client> client;
};

TEST_F(FakePcsc, TimeOutInsideAnUnlimitedWaitIsRetried) {
    script = {{SCARD_S_SUCCESS, SCARD_STATE_EMPTY},
              {static_cast<LONG>(SCARD_E_TIMEOUT), 0},
              {SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_EMPTY},
              {SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT}};
    StderrCapture cap;
    EXPECT_TRUE(wait("WaitCardInsertion", R"(["r"])"));
    const std::vector<std::string> want = {
        "[device_9] Using reader alias: \"r\"",
        "[device_9] Waiting for card insertion on reader: r (timeout: -1 ms, 0/-1=indefinite)",
        "[device_9] Getting initial reader state...",
        "[device_9] Initial state: CurrentState=0, EventState=16",
        "[device_9] Calling GetStatusChange with timeout=-1, CurrentState=16...",
        "[device_9] GetStatusChange returned: err=Command timeout. (0x8010000A), EventState=16",
        "[device_9] Timeout on indefinite wait, retrying...",
        "[device_9] Calling GetStatusChange with timeout=-1, CurrentState=16...",
        "[device_9] GetStatusChange returned: err=<nil>, EventState=18",
        "[device_9] Calling GetStatusChange with timeout=-1, CurrentState=18...",
        "[device_9] GetStatusChange returned: err=<nil>, EventState=34",
        "[device_9] \xE2\x9C\x85 Card DETECTED on reader: r (EventState=34)",
    };
    EXPECT_EQ(cap.lines(), want);
    EXPECT_EQ(timeoutsSeen, (std::vector<DWORD>{0, INFINITE, INFINITE, INFINITE}));
}

TEST_F(FakePcsc, FailingInitialCallIsAWarningOnly) {
    script = {{static_cast<LONG>(SCARD_E_READER_UNAVAILABLE), 0},
              {SCARD_S_SUCCESS, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT}};
    StderrCapture cap;
    EXPECT_FALSE(wait("WaitCardRemoval", R"(["r",5000])"));
    auto lines = cap.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[3],
              "[device_9] Warning: failed to establish initial state: Reader is unavailable. "
              "(0x80100017)");
    EXPECT_EQ(lines[4], "[device_9] Initial state: CurrentState=0, EventState=0");
    EXPECT_EQ(lines[5], "[device_9] Calling GetStatusChange with timeout=5000, CurrentState=0...");
    // The card is present and the wait is for removal: the script runs out,
    // and the next call's error ends the wait.
    EXPECT_EQ(lines.back(),
              "[device_9] Error waiting for card removal: Service not available. (0x8010001D)");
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
    StderrCapture cap;
    EXPECT_FALSE(wait("WaitCardInsertion", R"(["r",20])"));
    auto lines = cap.lines();
    EXPECT_EQ(lines.back(), "[device_9] Card insertion wait timeout after 20 ms");
    EXPECT_EQ(timeoutsSeen, (std::vector<DWORD>{0, 20}));
}

}  // namespace
}  // namespace corvane::readers
