// Mock readers: three invented names, cards that always answer 61 00, waits
// that end at once. Nothing here blocks, so every handler runs inline.
#include "common/log.h"
#include "common/logfmt.h"
#include "connection/hub.h"
#include "readers/backend.h"
#include "readers/reader_table.h"

namespace corvane::readers {

namespace {

using connection::hub;
using logfmt::text;

constexpr const char* kMockNames[] = {"ACS ACR122U PICC Interface", "Gemalto PC Twin Reader",
                                      "SCR3310 USB Smart Card Reader"};

std::optional<ReaderChoice> chooseMock(ReaderTable& t) {
    const int64_t index = clampIndex(hub.readerIndex, std::size(kMockNames));
    logf("[{}] Connected to mock PC/SC reader: {} (index {})", t.deviceID, kMockNames[index],
         index);
    return ReaderChoice{kMockNames[index], index};
}

bool openMock(ReaderTable&, Reader&, const std::string&) { return true; }

pcsc::Status releaseMock(ReaderTable&, Reader&) { return {}; }

std::string transmitMock(ReaderTable& t, Reader&, const std::string& alias,
                         const boost::json::value&) {
    logf("[{}] SendRawCmd (mock) on reader: {}", t.deviceID, text(alias));
    CORVANE_DEBUG("sendRawCmd: mock mode, returning dummy response");
    return "YQA=";
}

bool waitMock(ReaderTable& t, const WaitPlan& plan) {
    if (plan.insertion)
        logf("[{}] Card insertion (mock mode)", t.deviceID);
    else
        logf("[{}] Card removal (mock mode)", t.deviceID);
    return true;
}

}  // namespace

const Backend kMockBackend{
    .usesWorkers = false,
    .chooseReader = chooseMock,
    .openCard = openMock,
    .releaseCard = releaseMock,
    .transmit = transmitMock,
    .waitForCard = waitMock,
};

namespace {
const Backend* chosen = &kPcscBackend;
}

const Backend& backend() { return *chosen; }
void chooseBackend(bool mock) { chosen = mock ? &kMockBackend : &kPcscBackend; }

}  // namespace corvane::readers
