// The writer-first lock over pcsc-lite's lists: shared holders go beside one
// another, a writer alone, and a waiting writer goes before shared holders
// that come after it.
#include "pcsc/writer_first_lock.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::pcsc {
namespace {

using namespace std::chrono_literals;

// Who held the lock, in order.
struct Turns {
    std::mutex mu;
    std::vector<std::string> order;
    void took(std::string who) {
        std::lock_guard lock(mu);
        order.push_back(std::move(who));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return order;
    }
};

TEST(WriterFirstLock, AWaitingWriterGoesBeforeLaterReaders) {
    WriterFirstLock lock;
    Turns turns;
    lock.lockShared();
    // Another shared holder comes in beside the first.
    auto beside = std::async(std::launch::async, [&] {
        lock.lockShared();
        turns.took("beside");
        lock.unlockShared();
    });
    ASSERT_EQ(beside.wait_for(2s), std::future_status::ready);

    auto writer = std::async(std::launch::async, [&] {
        lock.lockAlone();
        turns.took("writer");
        std::this_thread::sleep_for(20ms);  // a reader let in now would come in between
        turns.took("writer done");
        lock.unlockAlone();
    });
    std::this_thread::sleep_for(50ms);  // the writer waits for the first holder by now
    auto reader = std::async(std::launch::async, [&] {
        lock.lockShared();
        turns.took("reader");
        lock.unlockShared();
    });
    // Neither gets in while the first holder holds it: the reader waits
    // behind the writer.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(turns.seen(), std::vector<std::string>{"beside"});
    lock.unlockShared();
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(turns.seen(),
              (std::vector<std::string>{"beside", "writer", "writer done", "reader"}));
}

TEST(WriterFirstLock, AWriterIsAlone) {
    WriterFirstLock lock;
    Turns turns;
    lock.lockAlone();
    auto reader = std::async(std::launch::async, [&] {
        lock.lockShared();
        turns.took("reader");
        lock.unlockShared();
    });
    auto writer = std::async(std::launch::async, [&] {
        lock.lockAlone();
        turns.took("writer");
        lock.unlockAlone();
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
    lock.unlockAlone();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    // The waiting writer first, then the reader.
    EXPECT_EQ(turns.seen(), (std::vector<std::string>{"writer", "reader"}));
}

}  // namespace
}  // namespace corvane::pcsc
