#include "readers/pcsc_threads.h"

#include "common/log.h"
#include "pcsc/worker.h"

namespace corvane::readers {

void logContextLimit(const std::string& deviceID) {
    logf("[{}] PC/SC context limit reached ({} in use)", deviceID, pcsc::budgetInUse());
}

PcscThreads::PcscThreads() = default;
PcscThreads::~PcscThreads() = default;

pcsc::Worker* PcscThreads::worker(const std::string& deviceID) {
    if (closed_) return nullptr;
    if (!worker_) {
        worker_ = pcsc::Worker::start();
        if (!worker_) logContextLimit(deviceID);
    }
    return worker_.get();
}

void PcscThreads::setWait(std::unique_ptr<pcsc::Worker> w) {
    std::lock_guard lock(waitMu_);
    wait_ = std::move(w);
    waitCancelled_ = false;
    // A wait set after close() has missed its cancel, so it is cancelled here at once.
    if (closed_) wait_->cancel();
}

std::unique_ptr<pcsc::Worker> PcscThreads::takeWait() {
    std::lock_guard lock(waitMu_);
    return std::move(wait_);
}

void PcscThreads::setWaitCancel(std::function<void()> cancel) {
    std::lock_guard lock(waitMu_);
    waitCancel_ = std::move(cancel);
    waitCancelled_ = false;
    if (closed_) {
        waitCancelled_ = true;
        waitCancel_();
    }
}

void PcscThreads::clearWaitCancel() {
    std::lock_guard lock(waitMu_);
    waitCancel_ = nullptr;
}

bool PcscThreads::cancelWait() {
    std::lock_guard lock(waitMu_);
    // A callback goes before a wait worker, and the flag makes a second call answer false.
    if (waitCancel_ && !waitCancelled_) {
        waitCancelled_ = true;
        waitCancel_();
        return true;
    }
    if (!wait_ || waitCancelled_) return false;
    waitCancelled_ = true;
    wait_->cancel();
    return true;
}

void PcscThreads::close(std::function<void()> release) {
    if (closed_) return;
    closed_ = true;
    cancelWait();
    if (!worker_) return;
    // Posted before reset(), since nothing can be posted once worker_ is gone.
    if (release) worker_->post(std::move(release));
    worker_.reset();
}

}  // namespace corvane::readers
