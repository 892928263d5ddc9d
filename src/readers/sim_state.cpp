// The simulated readers' state, the steps their calls take on it, and what
// the backend and the test methods do with it (attempts, changes, the
// script's schedule, cards put in and taken out).
#include "readers/sim_state.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/logfmt.h"

namespace corvane::readers::sim {

namespace asio = boost::asio;

namespace detail {

thread_local Attempt* currentAttempt = nullptr;

std::mutex mu;
std::shared_ptr<const script::Script> loaded;
std::vector<std::string> readerNames;
std::vector<SimReader> readers;
std::map<SCARDHANDLE, Handle> handles;
SCARDHANDLE nextHandle = kOwnBit | 1;
SCARDCONTEXT nextContext = kOwnBit | 1;
bool standsInForMock = false;
std::set<SCARDCONTEXT> contexts;
std::multiset<SCARDCONTEXT> waiting;
std::set<SCARDCONTEXT> cancelled;
std::vector<std::shared_ptr<Waker>> waiters;
std::atomic<uint64_t> changes{0};
std::atomic<int> locks{0};

bool blockedAlready() {
    return currentAttempt && currentAttempt->blocked;
}

// Under mu: the readers changed.
void changed(After& after) {
    changes.fetch_add(1);
    after.wake.insert(after.wake.end(), waiters.begin(), waiters.end());
    waiters.clear();
}

void setLock(SimReader& r, SCARDHANDLE h, After& after) {
    if ((r.lock != 0) != (h != 0)) locks.fetch_add(h ? 1 : -1);
    r.lock = h;
    changed(after);
}

void removeLocked(int i, After& after) {
    SimReader& r = readers[i];
    if (!r.card) return;
    r.card = nullptr;
    r.negotiated = 0;
    ++r.events;
    ++r.epoch;
    if (r.lock) setLock(r, 0, after);
    changed(after);
    after.events.emplace_back("CardRemoved", readerNames[i], Bytes{});
}

void insertLocked(int i, const script::CardDef& def, After& after) {
    removeLocked(i, after);
    SimReader& r = readers[i];
    auto& kept = r.kept[def.name];
    if (!kept) kept = std::make_unique<CardState>(def);
    kept->reset();
    r.card = kept.get();
    r.negotiated = 0;
    ++r.events;
    ++r.epoch;
    changed(after);
    after.events.emplace_back("CardInserted", readerNames[i], def.atr);
}

// The card restarts (a reset, or a power cycle as pcscd makes it): its
// sequences and PIN state, and every handle but keep (null: none) answers
// reset-card until reconnected.
void resetLocked(SimReader& r, Handle* keep, After& after) {
    if (!r.card) return;
    r.card->reset();
    r.negotiated = 0;
    ++r.resets;
    if (keep) keep->resets = r.resets;
    changed(after);
}

// The state flags of a reader, without the count.
DWORD flagsOf(int i) {
    const SimReader& r = readers[i];
    if (!r.card) return SCARD_STATE_EMPTY;
    DWORD f = SCARD_STATE_PRESENT;
    bool any = false, exclusive = false;
    for (const auto& [id, h] : handles) {
        if (h.reader != i || h.share == SCARD_SHARE_DIRECT) continue;
        any = true;
        exclusive = exclusive || h.share == SCARD_SHARE_EXCLUSIVE;
    }
    if (exclusive)
        f |= SCARD_STATE_EXCLUSIVE;
    else if (any)
        f |= SCARD_STATE_INUSE;
    return f;
}

LONG copyOut(const void* src, DWORD n, void* out, DWORD capacity, LPDWORD len) {
    *len = n;
    if (!out) return SCARD_S_SUCCESS;
    if (capacity < n) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(out, src, n);
    return SCARD_S_SUCCESS;
}

// Under mu: the fault the script declares for this call on the reader, or
// success. A removal in the middle of the call takes the card out.
LONG fault(int i, FaultableCall call, After& after) {
    SimReader& r = readers[i];
    const uint64_t n = ++r.calls[static_cast<std::size_t>(call)];
    for (const auto& f : loaded->faults) {
        if (f.call != call || f.nth != n || f.reader != readerNames[i]) continue;
        if (!f.removeCard) return f.status;
        removeLocked(i, after);
        // What a reader's driver reports of an exchange it could not end.
        return SCARD_E_NOT_TRANSACTED;
    }
    return SCARD_S_SUCCESS;
}

// Under mu: the handle, or why it cannot reach its card (dead: removed or
// reset since it saw the card).
LONG live(SCARDHANDLE card, Handle*& h, bool resetCounts) {
    auto it = handles.find(card);
    if (it == handles.end()) return SCARD_E_INVALID_HANDLE;
    h = &it->second;
    const SimReader& r = readers[h->reader];
    if (h->share == SCARD_SHARE_DIRECT && h->epoch == r.epoch) return SCARD_S_SUCCESS;
    if (!r.card || h->epoch != r.epoch) return SCARD_W_REMOVED_CARD;
    if (resetCounts && h->resets != r.resets) return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
}

// Under mu: the protocol a live handle's calls go by. pcscd keeps one for the
// card, which a direct handle opened before it was negotiated has too.
DWORD protocolOf(const Handle& h) {
    return h.share == SCARD_SHARE_DIRECT ? readers[h.reader].negotiated : h.protocol;
}

// A call that waits while another handle holds the reader's transaction.
bool waitsForLock(const SimReader& r, SCARDHANDLE h, LONG& rv) {
    if (r.lock == 0 || r.lock == h) return false;
    rv = block() ? kWouldBlock : SCARD_E_SHARING_VIOLATION;
    return true;
}

// A handle for a call that does not wait for a transaction: pcscd refuses it
// while another handle holds one.
LONG unlocked(SCARDHANDLE card, decltype(handles)::iterator it) {
    if (it == handles.end()) return SCARD_E_INVALID_HANDLE;
    const SimReader& r = readers[it->second.reader];
    return r.lock != 0 && r.lock != card ? SCARD_E_SHARING_VIOLATION : SCARD_S_SUCCESS;
}

// The live handle of card, free of another handle's transaction; anything but
// SCARD_S_SUCCESS is the call's answer.
LONG usable(SCARDHANDLE card, Handle*& h) {
    LONG rv = live(card, h);
    if (rv == SCARD_E_INVALID_HANDLE) return rv;
    if (waitsForLock(readers[h->reader], card, rv)) return rv;
    return rv;
}

}  // namespace detail

using namespace detail;

namespace {

// A waiter: a timer on the waiting call's executor, cancelled there.
struct TimerWaker : Waker {
    explicit TimerWaker(asio::any_io_executor ex) : timer(ex) {}
    void wake() override {
        asio::post(timer.get_executor(), [self = shared_from()] { self->timer.cancel(); });
    }
    std::shared_ptr<TimerWaker> shared_from() { return self.lock(); }
    asio::steady_timer timer;
    std::weak_ptr<TimerWaker> self;
};

void runSchedule(std::shared_ptr<asio::steady_timer> timer, Clock::time_point start,
                 std::size_t next) {
    const auto& events = loaded->schedule;
    if (next >= events.size()) return;
    timer->expires_at(start + std::chrono::milliseconds(events[next].atMs));
    timer->async_wait([timer, start, next](const boost::system::error_code& ec) {
        if (ec) return;
        const script::Event& e = loaded->schedule[next];
        if (e.card.empty())
            setCard(e.reader, false);
        else
            insertCard(e.reader, e.card);
        runSchedule(timer, start, next + 1);
    });
}

}  // namespace

Attempt* Attempt::current() {
    return currentAttempt;
}

Attempt::Scope::Scope(Attempt& a) : saved_(currentAttempt) {
    currentAttempt = &a;
}

Attempt::Scope::~Scope() {
    currentAttempt = saved_;
}

bool block(Clock::time_point until) {
    Attempt* a = currentAttempt;
    if (!a || Clock::now() >= until) return false;
    if (!a->blocked) {
        LineCapture* lines = LineCapture::current();
        a->linesBefore = lines ? lines->lines.size() : 0;
    }
    a->blocked = true;
    a->until = std::min(a->until, until);
    return true;
}

uint64_t generation() {
    return changes.load();
}

asio::awaitable<void> nextChange(asio::any_io_executor ex, uint64_t seen, Clock::time_point until,
                                 std::shared_ptr<Waker>& waker) {
    auto w = std::make_shared<TimerWaker>(ex);
    w->self = w;
    w->timer.expires_at(until);
    {
        std::lock_guard lock(mu);
        if (changes.load() != seen) co_return;
        waiters.push_back(w);
    }
    waker = w;
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waker.reset();
    std::lock_guard lock(mu);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), std::shared_ptr<Waker>(w)),
                  waiters.end());
}

void install(std::shared_ptr<const script::Script> s, bool forMock) {
    loaded = std::move(s);
    readerNames.clear();
    readers.clear();
    readers.resize(loaded->readers.size());
    for (std::size_t i = 0; i < loaded->readers.size(); ++i) {
        readerNames.push_back(loaded->readers[i].name);
        readers[i].def = &loaded->readers[i];
    }
    {
        After quiet;
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < readers.size(); ++i)
            if (const auto* card = loaded->card(loaded->readers[i].card))
                insertLocked(static_cast<int>(i), *card, quiet);
        // Cards there at the start raise no event, as a workstation's do not.
        quiet.events.clear();
        quiet.wake.clear();
        for (auto& r : readers) r.events = 0;
    }
    standsInForMock = forMock;
    pcsc::api() = entries();
}

bool owns(uint64_t value) {
    return (value & kOwnBit) != 0;
}

bool forMock() {
    return standsInForMock;
}

bool installed() {
    return loaded != nullptr;
}

const script::Script& current() {
    return *loaded;
}

void startSchedule(asio::any_io_executor ex) {
    if (!loaded || loaded->schedule.empty()) return;
    runSchedule(std::make_shared<asio::steady_timer>(ex), Clock::now(), 0);
}

const std::vector<std::string>& names() {
    return readerNames;
}

int indexOf(const std::string& name) {
    for (std::size_t i = 0; i < readerNames.size(); ++i)
        if (readerNames[i] == name) return static_cast<int>(i);
    return -1;
}

bool anyTransaction() {
    return locks.load() != 0;
}

bool present(int reader) {
    std::lock_guard lock(mu);
    return reader >= 0 && readers[reader].card;
}

uint32_t stateWord(int reader) {
    std::lock_guard lock(mu);
    if (reader < 0) return SCARD_STATE_UNKNOWN;
    return flagsOf(reader) | (static_cast<DWORD>(readers[reader].events) << 16);
}

bool setCard(const std::string& reader, bool in, bool tell) {
    const int i = indexOf(reader);
    if (i < 0) return false;
    After after;
    std::lock_guard lock(mu);
    if (!in)
        removeLocked(i, after);
    else if (!readers[i].card)
        if (const auto* card = loaded->card(readers[i].def->spare)) insertLocked(i, *card, after);
    if (!tell) after.events.clear();
    return true;
}

std::string insertCard(const std::string& reader, const std::string& name) {
    const int i = indexOf(reader);
    if (i < 0) return "No reader named " + logfmt::quote(reader);
    const auto* card = loaded->card(name);
    if (!card) return "No card named " + logfmt::quote(name) + " in " + loaded->path;
    After after;
    std::lock_guard lock(mu);
    insertLocked(i, *card, after);
    return {};
}

std::string restoreCard(const std::string& reader) {
    const int i = indexOf(reader);
    if (i < 0) return "No reader named " + logfmt::quote(reader);
    After after;
    std::lock_guard lock(mu);
    SimReader& r = readers[i];
    // Taken out first, so that handles on the card it held see it gone and
    // watchers hear of it, whatever comes in.
    removeLocked(i, after);
    r.kept.clear();
    std::fill(std::begin(r.calls), std::end(r.calls), 0);
    if (const auto* card = loaded->card(r.def->card)) insertLocked(i, *card, after);
    return {};
}

}  // namespace corvane::readers::sim
