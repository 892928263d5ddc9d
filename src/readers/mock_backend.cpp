// Mock readers: three invented names, cards that always answer 61 00, waits
// that end at once, cards a client puts in and takes out ("SimulateCard").
// Nothing here blocks, so every handler runs inline.
#include <mutex>

#include <PCSC/reader.h>

#include "common/log.h"
#include "common/logfmt.h"
#include "connection/hub.h"
#include "readers/backend.h"
#include "readers/reader_table.h"
#include "readers/watchers.h"

namespace corvane::readers {

namespace {

using connection::hub;
using logfmt::text;

constexpr const char* kMockNames[] = {"ACS ACR122U PICC Interface", "Gemalto PC Twin Reader",
                                      "SCR3310 USB Smart Card Reader"};
constexpr std::size_t kMockReaders = std::size(kMockNames);
// The ATR of a simulated card (a contactless memory card, by PC/SC part 3).
const std::vector<uint8_t> kMockAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                    0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};

// Which mock readers hold a simulated card; for the whole service, as a
// workstation's readers are.
std::mutex cardsMu;
bool cardIn[kMockReaders] = {};

int mockIndex(const std::string& name) {
    for (std::size_t i = 0; i < kMockReaders; ++i)
        if (name == kMockNames[i]) return static_cast<int>(i);
    return -1;
}

bool cardPresent(const std::string& name) {
    const int i = mockIndex(name);
    std::lock_guard lock(cardsMu);
    return i >= 0 && cardIn[i];
}

std::optional<ReaderChoice> chooseMock(ReaderTable& t, const std::string* byName) {
    int64_t index = clampIndex(hub.readerIndex, kMockReaders);
    if (byName) {
        index = mockIndex(*byName);
        if (index < 0) {
            logf("[{}] Reader not present: {}", t.deviceID, logfmt::quote(*byName));
            t.failed("Reader not present: " + logfmt::quote(*byName));
            return std::nullopt;
        }
    }
    logf("[{}] Connected to mock PC/SC reader: {} (index {})", t.deviceID, kMockNames[index],
         index);
    return ReaderChoice{kMockNames[index], index};
}

bool listMock(ReaderTable&, std::vector<ReaderInfo>& out) {
    out.clear();
    std::lock_guard lock(cardsMu);
    for (std::size_t i = 0; i < kMockReaders; ++i)
        out.push_back({kMockNames[i], cardIn[i], cardIn[i] ? kMockAtr : std::vector<uint8_t>{}});
    return true;
}

bool openMock(ReaderTable&, Reader&, const std::string&) {
    return true;
}

pcsc::Status releaseMock(ReaderTable&, Reader& entry) {
    entry.inTransaction = false;
    return {};
}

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

// A mock card connection is open while the entry's card is.
CardStatus statusMock(ReaderTable&, Reader& entry) {
    CardStatus st;
    st.cardPresent = cardPresent(entry.DeviceName);
    st.connected = entry.ActiveCard;
    st.protocol = entry.ActiveCard ? "T=1" : "";
    if (st.cardPresent) st.atr = kMockAtr;
    return st;
}

Outcome needsCard(const Reader& entry) {
    if (entry.ActiveCard) return {};
    return Outcome::failed("No card connection on reader: " + entry.Alias);
}

Outcome beginMock(ReaderTable&, Reader& entry) {
    return needsCard(entry);
}
Outcome endMock(ReaderTable&, Reader& entry) {
    return needsCard(entry);
}

Outcome controlMock(ReaderTable&, Reader& entry, uint32_t, const std::vector<uint8_t>&,
                    std::vector<uint8_t>& out) {
    Outcome o = needsCard(entry);
    if (o.ok) out = {0x90, 0x00};
    return o;
}

Outcome attributeMock(ReaderTable&, Reader& entry, uint32_t id, std::vector<uint8_t>& out) {
    Outcome o = needsCard(entry);
    if (!o.ok) return o;
    if (id == SCARD_ATTR_VENDOR_NAME) {
        const std::string vendor = "Corvane mock";
        out.assign(vendor.begin(), vendor.end());
        return {};
    }
    if (id == SCARD_ATTR_ATR_STRING && cardPresent(entry.DeviceName)) {
        out = kMockAtr;
        return {};
    }
    return Outcome::failed(fmt::format("Attribute 0x{:X} is not kept by mock readers", id));
}

bool simulateMock(const std::string& reader, bool present) {
    const int i = mockIndex(reader);
    if (i < 0) return false;
    bool changed;
    {
        std::lock_guard lock(cardsMu);
        changed = cardIn[i] != present;
        cardIn[i] = present;
    }
    if (changed)
        readerEvent(present ? "CardInserted" : "CardRemoved", reader,
                    present ? kMockAtr : std::vector<uint8_t>{});
    return true;
}

bool startMock(const std::string&) {
    return true;
}
void stopMock() {}

}  // namespace

const Backend kMockBackend{
    .usesWorkers = false,
    .chooseReader = chooseMock,
    .listReaders = listMock,
    .openCard = openMock,
    .releaseCard = releaseMock,
    .transmit = transmitMock,
    .waitForCard = waitMock,
    .cardStatus = statusMock,
    .beginTransaction = beginMock,
    .endTransaction = endMock,
    .control = controlMock,
    .attribute = attributeMock,
    .simulateCard = simulateMock,
    .startWatching = startMock,
    .stopWatching = stopMock,
};

namespace {
const Backend* chosen = &kPcscBackend;
}

const Backend& backend() {
    return *chosen;
}
void chooseBackend(bool mock) {
    chosen = mock ? &kMockBackend : &kPcscBackend;
}

}  // namespace corvane::readers
