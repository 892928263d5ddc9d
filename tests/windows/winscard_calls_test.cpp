// The SCard calls the service makes on Windows, through the names it uses
// (platform/pcsc_api.h, platform/pcsc_winscard.h) and through its PC/SC
// layer (pcsc/) and the reader's control-code gate, on a scripted WinSCard that answers as
// Windows does: Wine hands pcsc-lite's values on, so that these are what
// only this test shows, with what Wine 10 cannot show at all (a status
// change that blocks until SCardCancel, the protocol SCardReconnect sets, a
// handle WinSCard did not issue).
#include "platform/windows/winscard_calls.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "pcsc/pcsc.h"
#include "platform/pcsc_api.h"
#include "platform/windows/pcsc_map.h"
#include "readers/control_codes.h"

namespace {

namespace ws = corvane::platform::winscard;

constexpr SCARDHANDLE kCard = 0x5150;
constexpr SCARDCONTEXT kContext = 0x4242;

// What the scripted WinSCard answers and what it was given, for one test.
struct Script {
    LONG rc = SCARD_S_SUCCESS;
    DWORD state = 0, protocol = 0;
    DWORD preferredSeen = 0, codeSeen = 0, pciProtocolSeen = 0;
    std::vector<BYTE> controlAnswer, attribute;
    DWORD readers = 2;  // the PnP reader's count
    BYTE atrSize = 0;
    HANDLE cancelled = nullptr;
};
Script* script = nullptr;

LONG scriptedEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT c) {
    *c = kContext;
    return script->rc;
}
LONG scriptedRelease(SCARDCONTEXT) {
    return script->rc;
}
LONG scriptedList(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) {
    return script->rc;
}
LONG scriptedConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD preferred, LPSCARDHANDLE card,
                     LPDWORD active) {
    script->preferredSeen = preferred;
    *card = kCard;
    *active = script->protocol;
    return script->rc;
}
LONG scriptedReconnect(SCARDHANDLE card, DWORD, DWORD preferred, DWORD, LPDWORD active) {
    // What Windows says of a handle it did not issue, where Wine crashes.
    if (card != kCard) return ERROR_INVALID_HANDLE;
    script->preferredSeen = preferred;
    *active = script->protocol;
    return script->rc;
}
LONG scriptedDisconnect(SCARDHANDLE card, DWORD) {
    return card == kCard ? script->rc : SCARD_E_INVALID_HANDLE;
}
LONG scriptedTransmit(SCARDHANDLE, const SCARD_IO_REQUEST* pci, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                      LPBYTE, LPDWORD size) {
    script->pciProtocolSeen = pci->dwProtocol;
    *size = 0;
    return script->rc;
}
// Windows' way: returns at once when a state differs from the one given
// (the PnP reader's count in the high word too), else waits for the time
// limit or SCardCancel.
LONG scriptedStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATEA* states, DWORD n) {
    bool changed = false;
    for (DWORD i = 0; i < n; ++i) {
        SCARD_READERSTATEA& rs = states[i];
        if (std::strcmp(rs.szReader, "\\\\?PnP?\\Notification") == 0) {
            rs.dwEventState = script->readers << 16;
        } else {
            rs.dwEventState = SCARD_STATE_PRESENT | (1u << 16);
            rs.cbAtr = script->atrSize;
            for (DWORD k = 0; k < sizeof rs.rgbAtr; ++k) rs.rgbAtr[k] = static_cast<BYTE>(k);
        }
        if (rs.dwEventState != (rs.dwCurrentState & ~SCARD_STATE_CHANGED)) {
            rs.dwEventState |= SCARD_STATE_CHANGED;
            changed = true;
        }
    }
    if (changed) return SCARD_S_SUCCESS;
    if (WaitForSingleObject(script->cancelled, timeout) == WAIT_OBJECT_0) return SCARD_E_CANCELLED;
    return SCARD_E_TIMEOUT;
}
LONG scriptedStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE, LPDWORD) {
    *state = script->state;
    *protocol = script->protocol;
    return script->rc;
}
LONG scriptedCancel(SCARDCONTEXT) {
    SetEvent(script->cancelled);
    return SCARD_S_SUCCESS;
}
LONG scriptedBegin(SCARDHANDLE) {
    return script->rc;
}
LONG scriptedEnd(SCARDHANDLE, DWORD) {
    return script->rc;
}
LONG scriptedControl(SCARDHANDLE, DWORD code, LPCVOID, DWORD, LPVOID out, DWORD outSize,
                     LPDWORD returned) {
    script->codeSeen = code;
    if (script->rc != SCARD_S_SUCCESS) return script->rc;
    if (script->controlAnswer.size() > outSize) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, script->controlAnswer.data(), script->controlAnswer.size());
    *returned = static_cast<DWORD>(script->controlAnswer.size());
    return SCARD_S_SUCCESS;
}
LONG scriptedGetAttrib(SCARDHANDLE, DWORD, LPBYTE value, LPDWORD size) {
    std::memcpy(value, script->attribute.data(), script->attribute.size());
    *size = static_cast<DWORD>(script->attribute.size());
    return script->rc;
}
LONG scriptedSetAttrib(SCARDHANDLE, DWORD, LPCBYTE, DWORD) {
    return script->rc;
}

class WinscardCalls : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ws::system();
        ws::system() = {scriptedEstablish, scriptedRelease,      scriptedList,
                        scriptedConnect,   scriptedReconnect,    scriptedDisconnect,
                        scriptedTransmit,  scriptedStatusChange, scriptedStatus,
                        scriptedCancel,    scriptedBegin,        scriptedEnd,
                        scriptedControl,   scriptedGetAttrib,    scriptedSetAttrib};
        s_.cancelled = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        script = &s_;
    }
    void TearDown() override {
        ws::system() = saved_;
        CloseHandle(s_.cancelled);
        script = nullptr;
    }
    Script s_;

private:
    ws::System saved_;
};

TEST(WinscardNames, TheServiceReadsPcscLitesValuesOnWindows) {
    static_assert(SCARD_PRESENT == 0x0004 && SCARD_POWERED == 0x0010 && SCARD_SPECIFIC == 0x0040);
    static_assert(SCARD_E_UNSUPPORTED_FEATURE == static_cast<LONG>(0x8010001F));
    static_assert(SCARD_PROTOCOL_RAW == 0x0004);
    static_assert(CM_IOCTL_GET_FEATURE_REQUEST == 0x42000D48);
    // And the table's service side says the same.
    EXPECT_EQ(ws::serviceRow(ws::Kind::protocol, SCARD_PROTOCOL_RAW)->windows, 0x00010000u);
    EXPECT_EQ(ws::serviceRow(ws::Kind::controlCode, CM_IOCTL_GET_FEATURE_REQUEST)->windows,
              0x00313520u);
}

// A powered card: Windows says SCARD_SPECIFIC (6), a stage; a test of the
// present bit on it as it is would read 6 & 4, and SCARD_PRESENT's 2 would
// read the card as absent when powered (4).
TEST_F(WinscardCalls, StatusGivesTheCardsStageAsBitsAndTheProtocolAsTheServiceNamesIt) {
    struct Case {
        DWORD windowsState, windowsProtocol;
        bool present;
        DWORD protocol;
    } cases[] = {
        {1, 0, false, 0},                          // absent
        {2, 0, true, 0},                           // present
        {4, 0, true, 0},                           // powered
        {6, 0x00000002, true, SCARD_PROTOCOL_T1},  // specific
        {6, 0x00010000, true, SCARD_PROTOCOL_RAW},
    };
    for (const Case& c : cases) {
        s_.state = c.windowsState;
        s_.protocol = c.windowsProtocol;
        DWORD state = 0, protocol = 0;
        ASSERT_EQ(SCardStatus(kCard, nullptr, nullptr, &state, &protocol, nullptr, nullptr),
                  SCARD_S_SUCCESS);
        EXPECT_EQ((state & SCARD_PRESENT) != 0, c.present) << "Windows state " << c.windowsState;
        EXPECT_EQ(protocol, c.protocol) << "Windows protocol " << c.windowsProtocol;
    }
}

TEST_F(WinscardCalls, ErrorsComeBackAsTheServiceKnowsThem) {
    struct Case {
        LONG windows, service;
    } cases[] = {
        {static_cast<LONG>(0x80100022), SCARD_E_UNSUPPORTED_FEATURE},
        {ERROR_NOT_SUPPORTED, SCARD_E_UNSUPPORTED_FEATURE},
        {SCARD_W_RESET_CARD, SCARD_W_RESET_CARD},
        {SCARD_E_SHARING_VIOLATION, SCARD_E_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        s_.rc = c.windows;
        EXPECT_EQ(SCardBeginTransaction(kCard), c.service) << std::hex << c.windows;
        std::vector<BYTE> out(16);
        DWORD n = 16;
        EXPECT_EQ(SCardGetAttrib(kCard, SCARD_ATTR_VENDOR_NAME, out.data(), &n), c.service);
        EXPECT_EQ(SCardControl(kCard, SCARD_CTL_CODE(1), nullptr, 0, out.data(), 16, &n),
                  c.service);
    }
}

// The reconnect's protocol, which Wine 10 reports as 0, and a handle that
// WinSCard did not issue, which crashes Wine's winscard.
TEST_F(WinscardCalls, ConnectAndReconnectSpeakTheServicesProtocolsEitherWay) {
    s_.protocol = 0x00010000;
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(
        SCardConnect(kContext, "Reader 0", SCARD_SHARE_DIRECT, SCARD_PROTOCOL_RAW, &card, &active),
        SCARD_S_SUCCESS);
    EXPECT_EQ(s_.preferredSeen, 0x00010000u);
    EXPECT_EQ(active, static_cast<DWORD>(SCARD_PROTOCOL_RAW));

    s_.protocol = 0x00000002;
    ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, &active),
              SCARD_S_SUCCESS);
    EXPECT_EQ(s_.preferredSeen, 3u);
    EXPECT_EQ(active, static_cast<DWORD>(SCARD_PROTOCOL_T1));

    EXPECT_EQ(SCardReconnect(card + 1, SCARD_SHARE_SHARED, 3, SCARD_LEAVE_CARD, &active),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardDisconnect(card + 1, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(WinscardCalls, TransmitWithTheServicesRawProtocolReachesWindowsWithItsOwn) {
    BYTE command[] = {0x00, 0xA4, 0x04, 0x00}, answer[8];
    DWORD size = sizeof answer;
    const SCARD_IO_REQUEST raw{SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
    ASSERT_EQ(SCardTransmit(kCard, &raw, command, 4, nullptr, answer, &size), SCARD_S_SUCCESS);
    EXPECT_EQ(s_.pciProtocolSeen, 0x00010000u);
    ASSERT_EQ(SCardTransmit(kCard, SCARD_PCI_T1, command, 4, nullptr, answer, &size),
              SCARD_S_SUCCESS);
    EXPECT_EQ(s_.pciProtocolSeen, 0x00000002u);
}

TEST_F(WinscardCalls, TheFeatureQueryAnswersWithCodesTheServiceCanSendBack) {
    s_.controlAnswer = {0x06, 4, 0x00, 0x31, 0x35, 0x30};  // verify PIN, Windows' code
    std::vector<BYTE> out(64);
    DWORD n = 0;
    ASSERT_EQ(SCardControl(kCard, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out.data(),
                           static_cast<DWORD>(out.size()), &n),
              SCARD_S_SUCCESS);
    EXPECT_EQ(s_.codeSeen, 0x00313520u);
    out.resize(n);
    EXPECT_EQ(out, (std::vector<BYTE>{0x06, 4, 0x42, 0x00, 0x0D, 0x4C}));
    // That code, sent back, reaches the driver as Windows' again.
    s_.controlAnswer.clear();
    ASSERT_EQ(SCardControl(kCard, 0x42000D4C, nullptr, 0, out.data(), 6, &n), SCARD_S_SUCCESS);
    EXPECT_EQ(s_.codeSeen, 0x00313530u);
    // Another code's answer is the reader's own bytes, untouched.
    s_.controlAnswer = {0x06, 4, 0x00, 0x31, 0x35, 0x30};
    ASSERT_EQ(SCardControl(kCard, SCARD_CTL_CODE(1), nullptr, 0, out.data(), 6, &n),
              SCARD_S_SUCCESS);
    EXPECT_EQ(out, s_.controlAnswer);
}

TEST_F(WinscardCalls, ProtocolAttributesAreTheServicesWords) {
    struct Case {
        DWORD id;
        std::vector<BYTE> windows, service;
    } cases[] = {
        {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, {0x00, 0x00, 0x01, 0x00}, {0x04, 0x00, 0x00, 0x00}},
        {SCARD_ATTR_PROTOCOL_TYPES, {0x03, 0x00, 0x01, 0x00}, {0x07, 0x00, 0x00, 0x00}},
        // Another attribute's bytes are its own.
        {SCARD_ATTR_VENDOR_IFD_VERSION, {0x00, 0x00, 0x01, 0x00}, {0x00, 0x00, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        s_.attribute = c.windows;
        std::vector<BYTE> value(8);
        DWORD size = 8;
        ASSERT_EQ(SCardGetAttrib(kCard, c.id, value.data(), &size), SCARD_S_SUCCESS);
        value.resize(size);
        EXPECT_EQ(value, c.service) << std::hex << c.id;
    }
}

// What Wine 10 cannot show: its SCardGetStatusChange returns at once.
TEST_F(WinscardCalls, AStatusChangeWaitsUntilCancelledAndThePnpCountGoesRoundTheCaller) {
    SCARD_READERSTATEA states[2] = {};
    states[0].szReader = "\\\\?PnP?\\Notification";
    states[1].szReader = "Reader 0";
    s_.atrSize = 40;  // past what the record holds: not believed
    ASSERT_EQ(SCardGetStatusChange(kContext, 0, states, 2), SCARD_S_SUCCESS);
    // Windows' count of readers comes back as it is, to be handed back.
    EXPECT_EQ(states[0].dwEventState, (2u << 16) | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[1].cbAtr, 36u);
    for (auto& rs : states) rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED;

    // Nothing new: it waits, here until SCardCancel from another thread.
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(returned.load());
        SCardCancel(kContext);
    });
    EXPECT_EQ(SCardGetStatusChange(kContext, 10000, states, 2), SCARD_E_CANCELLED);
    returned = true;
    canceller.join();

    // A reader came: the count differs, and the call returns at once.
    s_.readers = 3;
    ASSERT_EQ(SCardGetStatusChange(kContext, 10000, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, (3u << 16) | SCARD_STATE_CHANGED);
}

// The service's own PC/SC layer on Windows' values, as the handlers read it:
// GetCardStatus's cardPresent is state & SCARD_PRESENT, a failure's code is
// the client's, and the control-code gate lets through a PIN feature that the
// reader reports in Windows' form.
TEST_F(WinscardCalls, TheServicesPcscLayerReadsWindowsAnswersAsItReadsPcscLites) {
    namespace pcsc = corvane::pcsc;
    pcsc::Context context;
    ASSERT_TRUE(pcsc::Context::establish(context).ok());
    s_.protocol = 0x00000002;
    pcsc::Card card;
    ASSERT_TRUE(context.connect("Reader 0", card).ok());
    EXPECT_STREQ(card.protocolName(), "T=1");

    struct Case {
        DWORD windows;
        bool present;
    } stages[] = {{1, false}, {2, true}, {4, true}, {6, true}};
    for (const Case& c : stages) {
        s_.state = c.windows;
        uint32_t flags = 0;
        ASSERT_TRUE(card.state(flags).ok());
        EXPECT_EQ((flags & SCARD_PRESENT) != 0, c.present) << "Windows state " << c.windows;
    }

    s_.rc = static_cast<LONG>(0x80100022);
    const pcsc::Status refused = card.beginTransaction();
    EXPECT_EQ(refused.codeText(), "0x8010001F");
    EXPECT_NE(refused.text().find("(0x8010001F)"), std::string::npos) << refused.text();
    s_.rc = SCARD_S_SUCCESS;

    // The reader reports its PIN verification as SCARD_CTL_CODE(3406) in
    // Windows' form; a page sends pcsc-lite's.
    s_.controlAnswer = {0x06, 4, 0x00, 0x31, 0x35, 0x38};
    corvane::Settings settings;
    EXPECT_TRUE(corvane::readers::controlCodeAllowed(settings, card, 0x42000D4E));
    EXPECT_EQ(s_.codeSeen, 0x00313520u);  // the feature query, as Windows takes it
    EXPECT_FALSE(corvane::readers::controlCodeAllowed(settings, card, 0x42000D4F));
}

}  // namespace
