#include "common/memory_budget.h"

#include <algorithm>
#include <new>

#include "common/limits.h"

namespace corvane {

MemoryBudget& memoryBudget() {
    static MemoryBudget* budget = new MemoryBudget(Limits{}.memoryBudget);  // lives until the end
    return *budget;
}

void MemoryBudget::enrol(Holder& h) {
    std::lock_guard lock(m_);
    if (h.enrolled) return;
    h.enrolled = true;
    h.next = head_;
    if (head_) head_->prev = &h;
    head_ = &h;
}

void MemoryBudget::leave(Holder& h) {
    std::lock_guard lock(m_);
    // A connection leaves both when it finishes and when it is destroyed. Unlinking a second time
    // would find no prev and set head_ to null, dropping the other holders from the list.
    if (!h.enrolled) return;
    if (h.prev)
        h.prev->next = h.next;
    else
        head_ = h.next;
    if (h.next) h.next->prev = h.prev;
    h.prev = h.next = nullptr;
    h.enrolled = false;
}

bool MemoryBudget::fastTake(Holder& h, std::size_t n) {
    // Adds first and checks afterwards, so two threads cannot both claim the same free bytes. With
    // a limit of 100 and 90 used, a take of 20 sees 110 and is undone below.
    const std::size_t before = used_.fetch_add(n, std::memory_order_relaxed);
    if (before + n <= limit_) {
        h.held.fetch_add(n, std::memory_order_relaxed);
        return true;
    }
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
}

bool MemoryBudget::tryTake(Holder& h, std::size_t n) {
    return n == 0 || fastTake(h, n);
}

MemoryBudget::Take MemoryBudget::take(Holder& h, std::size_t n, std::function<void()> onFreed,
                                      bool finishing) {
    if (n == 0 || fastTake(h, n)) return Take::Ok;
    if (h.held.load() + n > limit_) return Take::Refused;
    std::lock_guard lock(m_);
    // Memory may have come back meanwhile.
    if (fastTake(h, n)) return Take::Ok;
    Holder* largest = nullptr;
    std::size_t most = 0;
    std::size_t coming = 0;  // what holders already shedding will give back
    for (Holder* x = head_; x; x = x->next) {
        const std::size_t held = x->held.load(std::memory_order_relaxed);
        if (x->shedding) {
            if (x != &h) coming += held;
        } else if (held > most && !(finishing && x == &h)) {
            most = held;
            largest = x;
        }
    }
    const std::size_t used = used_.load(std::memory_order_relaxed);
    const std::size_t free = used < limit_ ? limit_ - used : 0;
    // The largest is shed only when it holds more than twice what the one
    // asking would then hold: holders growing alike refuse the one asking
    // rather than the one that got furthest, so some always finish.
    if (free + coming < n) {
        if (!largest || largest == &h || (!finishing && most <= 2 * (h.held.load() + n))) {
            if (coming == 0) return Take::Refused;
        } else {
            largest->shedding = true;
            if (largest->shed) largest->shed();
        }
    }
    if (onFreed) {
        waiters_.push_back(std::move(onFreed));
        waiting_.fetch_add(1);
    }
    return Take::Wait;
}

void MemoryBudget::give(Holder& h, std::size_t n) {
    if (n == 0) return;
    h.held.fetch_sub(n, std::memory_order_relaxed);
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (waiting_.load(std::memory_order_relaxed) > 0) wakeWaiters();
}

void MemoryBudget::wakeWaiters() {
    std::vector<std::function<void()>> woken;
    {
        // The list is emptied under the lock but run outside it, since a callback that calls
        // take() could need the same lock. Nothing is reserved for those woken: each has to try
        // take() again.
        std::lock_guard lock(m_);
        woken.swap(waiters_);
        waiting_.store(0);
    }
    for (auto& w : woken) w();
}

RequestMemory::~RequestMemory() {
    if (taken_) budget_.give(holder_, taken_);
}

bool RequestMemory::takeBytes(std::size_t n) {
    if (taken_ - reserve_ + n > ceiling_) {
        ceilingHit_ = true;
        return false;
    }
    const std::size_t fromReserve = std::min(n, reserve_);
    if (!budget_.tryTake(holder_, n - fromReserve)) return false;
    reserve_ -= fromReserve;
    taken_ += n - fromReserve;
    return true;
}

void RequestMemory::giveBackReserve() {
    budget_.give(holder_, reserve_);
    taken_ -= reserve_;
    reserve_ = 0;
}

void RequestMemory::giveBytes(std::size_t n) {
    taken_ -= n;
    budget_.give(holder_, n);
}

void* RequestMemory::Scratch::do_allocate(std::size_t n, std::size_t align) {
    if (!owner.takeBytes(n)) throw std::bad_alloc();
    return ::operator new(n, std::align_val_t(align));
}

void RequestMemory::Scratch::do_deallocate(void* p, std::size_t n, std::size_t align) {
    ::operator delete(p, std::align_val_t(align));
    owner.giveBytes(n);
}

bool RequestMemory::charge(std::size_t n) {
    const std::size_t free = std::min(n, freeCharge_);
    freeCharge_ -= free;
    return takeBytes(n - free);
}

void* RequestMemory::do_allocate(std::size_t n, std::size_t align) {
    auto fits = [&] {
        const auto p = reinterpret_cast<std::uintptr_t>(cur_);
        const std::size_t pad = (align - p % align) % align;
        return cur_ && pad + n <= left_ ? pad : static_cast<std::size_t>(-1);
    };
    std::size_t pad = fits();
    if (pad != static_cast<std::size_t>(-1)) {
        void* p = cur_ + pad;
        cur_ += pad + n;
        left_ -= pad + n;
        return p;
    }
    // A large piece (an array's table) gets a block of its own: the block in
    // use stays for the small ones, and the next block does not grow for it.
    if (n + align > nextBlock_ / 2) {
        const std::size_t size = n + align;
        if (!takeBytes(size)) throw std::bad_alloc();
        blocks_.emplace_back(new unsigned char[size]);
        const auto p = reinterpret_cast<std::uintptr_t>(blocks_.back().get());
        return blocks_.back().get() + (align - p % align) % align;
    }
    std::size_t size = std::max(nextBlock_, n + align);
    if (!takeBytes(size)) throw std::bad_alloc();
    blocks_.emplace_back(new unsigned char[size]);
    cur_ = blocks_.back().get();
    left_ = size;
    nextBlock_ = std::min<std::size_t>(size * 2, 4 * 1024 * 1024);
    pad = fits();
    void* p = cur_ + pad;
    cur_ += pad + n;
    left_ -= pad + n;
    return p;
}

}  // namespace corvane
