#pragma once
// A lock of two sides: any number of holders beside one another on the shared
// side, or one alone. Writers first: once a thread waits to hold it alone,
// nobody new comes in on the shared side before that thread has had its turn,
// so that a stream of shared holders never keeps it waiting. Not recursive: a
// thread that holds the shared side and asks for it again waits behind a
// waiting writer.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvane::pcsc {

class WriterFirstLock {
public:
    void lockShared() {
        std::unique_lock lock(mu_);
        sharedTurn_.wait(lock, [this] { return !alone_ && aloneWaiting_ == 0; });
        ++shared_;
    }
    void unlockShared() {
        std::lock_guard lock(mu_);
        if (--shared_ == 0 && aloneWaiting_ > 0) aloneTurn_.notify_one();
    }
    void lockAlone() {
        std::unique_lock lock(mu_);
        ++aloneWaiting_;
        aloneTurn_.wait(lock, [this] { return !alone_ && shared_ == 0; });
        --aloneWaiting_;
        alone_ = true;
    }
    void unlockAlone() {
        std::lock_guard lock(mu_);
        alone_ = false;
        // The next writer first; the shared side once none waits.
        if (aloneWaiting_ > 0)
            aloneTurn_.notify_one();
        else
            sharedTurn_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable sharedTurn_, aloneTurn_;
    std::size_t shared_ = 0;        // holders of the shared side
    std::size_t aloneWaiting_ = 0;  // threads waiting to hold it alone
    bool alone_ = false;            // held alone
};

}  // namespace corvane::pcsc
