#pragma once
// One budget for the memory clients make the service hold: partial messages,
// the memory their requests are parsed into, and frames queued for writing,
// across all connections. Each connection is a Holder. When a connection asks
// for more than is left, the connection that holds the most is asked to shed
// what it holds (it closes with 1013) if it holds more than twice what the
// one asking would; the one asking waits until memory is given back, or is
// refused when no such holder is there.
//
// Thread-safe: take and give are an atomic add in the usual case; the lock is
// taken only when the budget is spent and while holders enrol or leave.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include <boost/json/memory_resource.hpp>

namespace corvane {

class MemoryBudget {
public:
    struct Holder {
        std::atomic<std::size_t> held{0};
        // Asks the owner to give up what it holds; called with the budget's
        // lock held, so it must only post work elsewhere.
        std::function<void()> shed;

    private:
        friend class MemoryBudget;
        Holder* prev = nullptr;
        Holder* next = nullptr;
        bool enrolled = false;
        bool shedding = false;
    };

    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

    // A holder takes part in the choice of whom to shed while enrolled. What
    // it holds is given back by whoever took it, enrolled or not.
    void enrol(Holder& h);
    void leave(Holder& h);

    enum class Take { Ok, Wait, Refused };
    // Takes n bytes for h. Wait: the budget is spent, the largest holder has
    // been asked to shed, and onFreed is called (once, from any thread) when
    // memory comes back. Refused: no holder holds more than twice what h
    // would, or n alone does not fit. A holder finishing (about to parse a
    // whole message it holds) sheds the largest other holder whatever it
    // holds: what is nearly done goes first.
    Take take(Holder& h, std::size_t n, std::function<void()> onFreed = {}, bool finishing = false);
    // Takes n bytes or nothing, without waiting or shedding anyone.
    bool tryTake(Holder& h, std::size_t n);
    void give(Holder& h, std::size_t n);

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }
    void setLimit(std::size_t n) { limit_ = n; }

private:
    bool fastTake(Holder& h, std::size_t n);
    void wakeWaiters();

    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    std::atomic<int> waiting_{0};
    std::mutex m_;
    Holder* head_ = nullptr;
    std::vector<std::function<void()>> waiters_;
};

// The process-wide budget; the service sets its limit from its settings.
MemoryBudget& memoryBudget();

// Memory for one request's parsed values, taken from the budget for its
// connection, with a ceiling of its own. An allocation past either fails
// with std::bad_alloc; ceilingHit() then tells which. Freed as a whole when
// the last storage_ptr to it goes.
//
// One is made for each request and lives no longer: whatever a request made
// it grow, the next starts again from the first block.
class RequestMemory : public boost::json::memory_resource {
public:
    RequestMemory(MemoryBudget& budget, MemoryBudget::Holder& holder, std::size_t ceiling)
        : budget_(budget), holder_(holder), ceiling_(ceiling) {}
    // With a first block of the caller's (a thread's own, which must outlive
    // this), used before anything is taken from the budget: it costs the
    // budget nothing, and counts against no ceiling. As many bytes of texts
    // held elsewhere are not charged either, so that a short request needs
    // nothing of the budget, spent or not.
    RequestMemory(MemoryBudget& budget, MemoryBudget::Holder& holder, std::size_t ceiling,
                  std::span<unsigned char> first)
        : budget_(budget),
          holder_(holder),
          ceiling_(ceiling),
          freeCharge_(first.size()),
          cur_(first.data()),
          left_(first.size()),
          nextBlock_(std::max(kFirstBlock, 2 * first.size())) {}
    ~RequestMemory() override;
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // Counts n bytes held elsewhere (a long id) against the same budget.
    bool charge(std::size_t n);
    // Takes over n bytes its holder took from the budget beforehand, to be
    // used before anything more is taken; giveBackReserve() returns what is
    // left of them.
    void adopt(std::size_t n) {
        taken_ += n;
        reserve_ += n;
    }
    void giveBackReserve();
    // Memory the parser holds only while it reads (its stack of values):
    // counted against the same budget and ceiling while held, given back as
    // soon as it is freed.
    boost::json::memory_resource* scratch() { return &scratch_; }
    bool ceilingHit() const { return ceilingHit_; }
    std::size_t taken() const { return taken_ - reserve_; }

private:
    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const memory_resource& other) const noexcept override {
        return this == &other;
    }
    bool takeBytes(std::size_t n);
    void giveBytes(std::size_t n);

    struct Scratch : boost::json::memory_resource {
        explicit Scratch(RequestMemory& o) : owner(o) {}
        RequestMemory& owner;
        void* do_allocate(std::size_t n, std::size_t align) override;
        void do_deallocate(void* p, std::size_t n, std::size_t align) override;
        bool do_is_equal(const memory_resource& other) const noexcept override {
            return this == &other;
        }
    };

    MemoryBudget& budget_;
    MemoryBudget::Holder& holder_;
    std::size_t ceiling_;
    std::size_t taken_ = 0;  // from the budget, the reserve included
    std::size_t reserve_ = 0;
    std::size_t freeCharge_ = 0;
    bool ceilingHit_ = false;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    unsigned char* cur_ = nullptr;
    std::size_t left_ = 0;
    static constexpr std::size_t kFirstBlock = 1024;
    std::size_t nextBlock_ = kFirstBlock;
    Scratch scratch_{*this};
};

// An allocator that charges what it holds past the first kilobytes to a
// holder's share of the budget, for buffers that grow with what a client
// sends (an HTTP request's header). Past the budget it throws std::bad_alloc.
template <class T>
struct BudgetAllocator {
    using value_type = T;
    static constexpr std::size_t kFree = 4096;

    explicit BudgetAllocator(MemoryBudget::Holder* h) : holder(h) {}
    template <class U>
    BudgetAllocator(const BudgetAllocator<U>& o) : holder(o.holder) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes > kFree && !memoryBudget().tryTake(*holder, bytes)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) {
        ::operator delete(p);
        const std::size_t bytes = n * sizeof(T);
        if (bytes > kFree) memoryBudget().give(*holder, bytes);
    }
    template <class U>
    bool operator==(const BudgetAllocator<U>& o) const {
        return holder == o.holder;
    }
    MemoryBudget::Holder* holder;
};

}  // namespace corvane
