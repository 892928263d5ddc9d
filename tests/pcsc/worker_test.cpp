// PC/SC workers against a scripted PC/SC layer: the order of calls, a context
// established anew after the PC/SC service restarted, cancelling a wait, and
// the context budget.
#include "pcsc/worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::pcsc {
namespace {

using namespace std::chrono_literals;

// What the fake PC/SC layer saw and how it answers; guarded by mu.
struct Fake {
    std::mutex mu;
    std::condition_variable cv;
    // Also the source of handles: the first context established is 1, the next 2, so a test can
    // tell them apart.
    int established = 0;
    int released = 0;
    std::vector<SCARDCONTEXT> listedOn;
    std::vector<LONG> listAnswers;  // answered in turn, then success
    LONG establishAnswer = SCARD_S_SUCCESS;
    // Nothing sets this back to false, so after one effective cancel a later wait in the same test
    // would end at once.
    bool cancelled = false;
    int cancels = 0;
    bool waiting = false;
};
// The PC/SC entry points are plain functions without a user argument, so they reach the running
// test's state through this pointer. It is null between tests.
Fake* fake = nullptr;

LONG establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
    std::lock_guard lock(fake->mu);
    // A scripted failure returns before the count moves and leaves *ctx unwritten.
    if (fake->establishAnswer != SCARD_S_SUCCESS) return fake->establishAnswer;
    *ctx = static_cast<SCARDCONTEXT>(++fake->established);
    return SCARD_S_SUCCESS;
}
LONG release(SCARDCONTEXT) {
    std::lock_guard lock(fake->mu);
    ++fake->released;
    return SCARD_S_SUCCESS;
}
LONG listReaders(SCARDCONTEXT ctx, LPCSTR, LPSTR out, LPDWORD size) {
    std::lock_guard lock(fake->mu);
    // Only a call without a buffer, the size query of the PC/SC convention, is recorded, so a
    // listing that then fetches the names counts once.
    if (!out) fake->listedOn.push_back(ctx);
    // Each scripted answer is used up by one call, whether it asks for the size or the names.
    if (!fake->listAnswers.empty()) {
        const LONG rv = fake->listAnswers.front();
        fake->listAnswers.erase(fake->listAnswers.begin());
        return rv;
    }
    // Three bytes: the letter R, its terminator, and the literal's own final zero, which ends the
    // list of names.
    if (out) std::memcpy(out, "R\0", 3);
    *size = 3;
    return SCARD_S_SUCCESS;
}
// Waits until cancelled.
LONG statusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD) {
    std::unique_lock lock(fake->mu);
    fake->waiting = true;
    fake->cv.notify_all();
    // The wait gives up mu while it sleeps, which lets cancel() take it. The predicate keeps a
    // stray wakeup from ending the call.
    fake->cv.wait(lock, [] { return fake->cancelled; });
    fake->waiting = false;
    return static_cast<LONG>(SCARD_E_CANCELLED);
}
LONG cancel(SCARDCONTEXT) {
    std::lock_guard lock(fake->mu);
    ++fake->cancels;
    // A cancel ends only a call that is waiting already.
    if (fake->waiting) fake->cancelled = true;
    fake->cv.notify_all();
    return SCARD_S_SUCCESS;
}

struct WorkerTest : ::testing::Test {
    void SetUp() override {
        // The table of entry points is shared by the whole process, so a copy is kept for TearDown
        // to put back.
        saved = api();
        fake = &state;
        api().establishContext = establish;
        api().releaseContext = release;
        api().listReaders = listReaders;
        api().getStatusChange = statusChange;
        api().cancel = cancel;
        // Set for each test because one of them lowers the budget to 3.
        setContextBudget(64);
    }
    // The order matters: worker threads still release through the fake, so the table and the
    // pointer may change only once no context is held. The wait lasts about two seconds at most.
    void TearDown() override {
        // A worker's thread gives its context back as it ends.
        for (int i = 0; i < 400 && contextsHeld() > 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(contextsHeld(), 0);
        api() = saved;
        fake = nullptr;
    }
    // Runs fn on w's thread and waits for it.
    template <class F>
    auto onThread(Worker& w, F fn) {
        // fn must return a value, since its result goes through the promise. The job captures
        // locals by reference, and get() keeps them alive until the value is set.
        std::promise<decltype(fn())> done;
        auto result = done.get_future();
        w.post([&] { done.set_value(fn()); });
        EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
        return result.get();
    }
    Api saved;
    // GoogleTest builds a new fixture for each test, so counters and scripted answers start
    // afresh.
    Fake state;
};

TEST_F(WorkerTest, CallsRunInOrderOnOneThreadWithOneContext) {
    auto w = Worker::start();
    ASSERT_TRUE(w);
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i)
        w->post([&, i] {
            std::vector<std::string> names;
            EXPECT_TRUE(thisContext()
                            ->call([&](const Context& ctx) { return ctx.listReaders(names); })
                            .ok());
            std::lock_guard lock(m);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    // Queued behind the fifty jobs, so with order kept they have all finished when this returns,
    // and the vectors can be checked.
    onThread(*w, [] { return 0; });
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    std::lock_guard flock(state.mu);
    EXPECT_EQ(state.established, 1);  // established on first use, kept
}

TEST_F(WorkerTest, ACallThatFindsTheServiceRestartedIsMadeOnceMoreOnANewContext) {
    struct Case {
        const char* label;
        LONG first;
        bool once;   // callOnce: no second try
        LONG want;   // what the call answers
        int listed;  // listing calls
    };
    // In the first case listing on context 1 answers SCARD_E_NO_SERVICE, the worker establishes
    // context 2 and lists again with success: two listings, one release. An unrelated failure
    // comes straight back after one.
    const Case cases[] = {
        {"service gone", static_cast<LONG>(SCARD_E_NO_SERVICE), false, SCARD_S_SUCCESS, 2},
        {"context unknown", static_cast<LONG>(SCARD_E_INVALID_HANDLE), false, SCARD_S_SUCCESS, 2},
        {"other failure", static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE), false,
         static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE), 1},
        {"callOnce sees it", static_cast<LONG>(SCARD_E_SERVICE_STOPPED), true,
         static_cast<LONG>(SCARD_E_SERVICE_STOPPED), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard lock(state.mu);
            // The cases share one fake. Handles come from this counter, so without the reset the
            // later expectation of contexts 1 and 2 would fail.
            state.established = state.released = 0;
            state.listedOn.clear();
            state.listAnswers = {c.first};
        }
        auto w = Worker::start();
        ASSERT_TRUE(w);
        const long got = onThread(*w, [&] {
            std::vector<std::string> names;
            auto list = [&](const Context& ctx) { return ctx.listReaders(names); };
            return (c.once ? thisContext()->callOnce(list) : thisContext()->call(list)).code;
        });
        EXPECT_EQ(got, c.want);
        std::unique_lock lock(state.mu);
        EXPECT_EQ(static_cast<int>(state.listedOn.size()), c.listed);
        if (c.listed == 2) {
            // The second try is on the context established anew; the old one
            // was released.
            EXPECT_EQ(state.listedOn, (std::vector<SCARDCONTEXT>{1, 2}));
            EXPECT_EQ(state.released, 1);
        }
        if (c.once) {
            EXPECT_EQ(state.released, 1);  // the next call establishes anew
        }
        // Released before the worker is dropped, because giving its context back needs the same
        // mutex.
        lock.unlock();
        // The context must be back before the next case clears the counters, or a late release
        // would be counted there.
        w.reset();
        for (int i = 0; i < 400 && contextsHeld() > 0; ++i) std::this_thread::sleep_for(5ms);
    }
}

TEST_F(WorkerTest, AFailureToEstablishComesBackAsItIs) {
    {
        std::lock_guard lock(state.mu);
        // Set before any job is posted, since the context is established on first use.
        state.establishAnswer = static_cast<LONG>(SCARD_E_NO_SERVICE);
    }
    auto w = Worker::start();
    ASSERT_TRUE(w);
    const auto [code, establishCode] = onThread(*w, [] {
        Status establishFailure;
        std::vector<std::string> names;
        Status st = thisContext()->call([&](const Context& ctx) { return ctx.listReaders(names); },
                                        &establishFailure);
        return std::pair{st.code, establishFailure.code};
    });
    EXPECT_EQ(code, static_cast<long>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(establishCode, static_cast<long>(SCARD_E_NO_SERVICE));
    std::lock_guard lock(state.mu);
    // Without a context the function passed to call() is not run, so no listing reached the fake.
    EXPECT_TRUE(state.listedOn.empty());
}

TEST_F(WorkerTest, CancelEndsAWaitInFlightFromAnotherThread) {
    auto w = Worker::start();
    ASSERT_TRUE(w);
    std::promise<std::pair<long, bool>> ended;
    auto result = ended.get_future();
    w->post([&] {
        ReaderState rs;
        rs.name = "R";
        // The fake ignores the timeout, so only a cancel can end this wait.
        Status st =
            thisContext()->call([&](const Context& ctx) { return ctx.getStatusChange(rs, -1); });
        // Read inside the job because thisContext() belongs to the worker's thread.
        ended.set_value({st.code, thisContext()->cancelled()});
    });
    {
        // Cancelled once the call waits: the cancel is repeated until the
        // call in hand has ended, so it may even come first.
        std::unique_lock lock(state.mu);
        // The fake sets waiting under mu and gives mu up only by sleeping, so seeing it true means
        // the call is in flight.
        ASSERT_TRUE(state.cv.wait_for(lock, 5s, [&] { return state.waiting; }));
    }
    const auto start = std::chrono::steady_clock::now();
    w->cancel();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const auto [code, cancelled] = result.get();
    EXPECT_EQ(code, pcsc::kCancelled);
    EXPECT_TRUE(cancelled);
}

TEST_F(WorkerTest, WorkersStayWithinTheContextBudget) {
    setContextBudget(3);
    std::vector<std::unique_ptr<Worker>> held;
    for (int i = 0; i < 3; ++i) held.push_back(Worker::start());
    for (const auto& w : held) EXPECT_TRUE(w);
    // No job has been posted yet, so a worker takes its place in the budget when it starts, not at
    // its first PC/SC call.
    EXPECT_EQ(contextsInUse(), 3);
    EXPECT_FALSE(Worker::start());
    // What was posted still runs before a dropped worker's thread ends.
    std::atomic<bool> ran{false};
    held.back()->post([&] { ran = true; });
    // Drops the worker while its job may still be queued; the check of ran below shows that the
    // job was not lost.
    held.pop_back();
    for (int i = 0; i < 400 && contextsHeld() > 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran);
    EXPECT_EQ(contextsInUse(), 2);
    // This worker is a temporary, gone at the end of the statement, so its place is given back
    // too.
    EXPECT_TRUE(Worker::start());
    held.clear();
}

// Timed tasks run at their time, in that order, whatever order they were
// posted in: one posted while the thread sleeps for a later one, and one
// dropped while the thread sleeps for it.
TEST_F(WorkerTest, TimedTasksRunAtTheirTimeWhateverWasPostedOrDroppedMeanwhile) {
    auto w = Worker::start();
    ASSERT_TRUE(w);
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::vector<std::pair<int, Clock::duration>> ran;
    const auto t0 = Clock::now();
    auto at = [&](int id, std::chrono::milliseconds when) {
        return w->postAt(t0 + when, [&, id] {
            std::lock_guard lock(m);
            ran.emplace_back(id, Clock::now() - t0);
        });
    };
    at(3, 900ms);
    const uint64_t dropped = at(0, 300ms);
    std::this_thread::sleep_for(50ms);  // asleep until the first
    w->cancelAt(t0 + 300ms, dropped);
    at(1, 100ms);
    at(2, 200ms);
    std::this_thread::sleep_for(1200ms);
    std::lock_guard lock(m);
    ASSERT_EQ(ran.size(), 3u);
    const std::chrono::milliseconds due[] = {100ms, 200ms, 900ms};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ran[i].first, i + 1);
        EXPECT_GE(ran[i].second, due[i]) << i;
        EXPECT_LT(ran[i].second, due[i] + 150ms) << i;
    }
}

}  // namespace
}  // namespace corvane::pcsc
