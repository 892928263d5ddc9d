// Mock readers: every call at once on the I/O thread; ConnectToReader takes
// the mock reader at the configured index, SendRawCmd answers 61 00 to
// everything and waits end at once. What else a handler does with a card
// reaches the mock readers through the PC/SC wrappers (mock_pcsc.h). The
// SCard methods run as a card script's do, on the simulated readers that
// keep the mock readers' cards: their waits wait, for their limit or a
// change, on the I/O thread's timers.
#include <boost/asio/co_spawn.hpp>

#include "common/log.h"
#include "common/logfmt.h"
#include "readers/backend.h"
#include "readers/client.h"
#include "readers/mock_pcsc.h"
#include "readers/sim_pcsc.h"
#include "readers/watchers.h"

namespace corvane::readers {

namespace {

using logfmt::text;

bool atOnceMock(const Client&, Runs runs) {
    return runs != Runs::Reconnect && runs != Runs::Context;
}

boost::asio::awaitable<rpc::Result> runMock(std::shared_ptr<Client> c, Call call) {
    if (call.runs == Runs::Context) co_return co_await runSimulated(std::move(c), std::move(call));
    co_return runHere(*c, call);
}

pcsc::Status onContextMock(Client&, ContextCall fn, pcsc::Status*) {
    // The mock readers ignore which context a call comes on.
    thread_local pcsc::Context ctx;
    if (!ctx.valid()) pcsc::Context::establish(ctx);
    return fn(ctx);
}

std::optional<ReaderChoice> chooseMock(Client& c, const std::string* byName) {
    int64_t index = c.settings.readerIndexIn(mock::kReaders);
    if (byName) {
        index = mock::indexOf(*byName);
        if (index < 0) {
            logf("[{}] Reader not present: {}", c.deviceID, logfmt::quote(*byName));
            c.failed("Reader not present: " + logfmt::quote(*byName));
            return std::nullopt;
        }
    }
    logf("[{}] Connected to mock PC/SC reader: {} (index {})", c.deviceID, mock::kNames[index],
         index);
    return ReaderChoice{mock::kNames[index], index};
}

// A mock card connection holds a handle while it is marked open, so that the
// card's status, transactions, control and attributes follow IsConnectedToCard.
bool openMock(Client& c, Reader& entry, const std::string&) {
    if (!entry.scardCard.valid())
        c.onContext([&](const pcsc::Context& ctx) {
            return ctx.connect(entry.DeviceName, entry.scardCard);
        });
    return true;
}

pcsc::Status releaseMock(Client&, Reader& entry) {
    entry.inTransaction = false;
    entry.scardCard.disconnect();
    return {};
}

void closeMock(Client& c, Reader& entry) {
    releaseMock(c, entry);
}

std::string transmitMock(Client& c, Reader&, const std::string& alias, const boost::json::value&) {
    logf(FMT_COMPILE("[{}] SendRawCmd (mock) on reader: {}"), c.deviceID, text(alias));
    CORVANE_DEBUG("sendRawCmd: mock mode, returning dummy response");
    return "YQA=";
}

bool waitMock(Client& c, const WaitPlan& plan) {
    if (plan.insertion)
        logf("[{}] Card insertion (mock mode)", c.deviceID);
    else
        logf("[{}] Card removal (mock mode)", c.deviceID);
    return true;
}

Outcome attributeMock(Client&, Reader& entry, uint32_t id, std::vector<uint8_t>& out) {
    if (entry.scardCard.attribute(id, out).ok()) return {};
    return Outcome::failed(fmt::format("Attribute 0x{:X} is not kept by mock readers", id));
}

// The simulated readers tell the watchers.
bool simulateMock(const std::string& reader, bool present) {
    return mock::indexOf(reader) >= 0 && sim::setCard(reader, present);
}

std::string insertMock(const std::string& reader, const std::string& card) {
    return sim::insertCard(reader, card);
}

std::string restoreMock(const std::string& reader) {
    return sim::restoreCard(reader);
}

bool startMock(const std::string&) {
    return true;
}
void stopMock() {}

}  // namespace

const Backend kMockBackend{
    .atOnce = atOnceMock,
    .run = runMock,
    .onContext = onContextMock,
    .chooseReader = chooseMock,
    .openCard = openMock,
    .closeCard = closeMock,
    .releaseCard = releaseMock,
    .transmit = transmitMock,
    .waitForCard = waitMock,
    .attribute = attributeMock,
    .simulateCard = simulateMock,
    .startWatching = startMock,
    .stopWatching = stopMock,
    .insertCard = insertMock,
    .restoreCard = restoreMock,
};

const Backend& prepareBackend(const Settings& settings) {
    // Each time: a test may have pointed the wrappers elsewhere meanwhile.
    if (settings.mode == Mode::Mock) mock::install();
    return backendFor(settings);
}

const Backend& backendFor(const Settings& settings) {
    switch (settings.mode) {
        case Mode::Pcsc:
            break;
        case Mode::Mock:
            return kMockBackend;
        case Mode::CardScript:
            return kScriptBackend;
    }
    return kPcscBackend;
}

}  // namespace corvane::readers
