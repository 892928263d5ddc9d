// The table of what WinSCard says where pcsc-lite, and so the service and its
// clients, say otherwise: plain code, run on Linux and under Wine alike.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/pcsc_map.h"

namespace {

namespace ws = corvane::platform::winscard;

// pcsc-lite's bits, as the service tests them (flags & SCARD_PRESENT).
constexpr uint32_t kPresent = 0x0004, kPowered = 0x0010;

TEST(WinscardValues, EveryStageOfTheCardReadsAsPcscLiteWouldSayIt) {
    struct Case {
        uint32_t windows;
        uint32_t service;
        bool present;
        bool powered;
    } cases[] = {
        {0, 0x0001, false, false},  // unknown
        {1, 0x0002, false, false},  // absent
        {2, 0x0004, true, false},   // present, not in position
        {3, 0x000C, true, false},   // swallowed: no power
        {4, 0x0014, true, true},    // powered
        {5, 0x0034, true, true},    // negotiable: what pcscd says of a card in a reader
        {6, 0x0054, true, true},    // specific: a protocol set
        // Under Wine, pcsc-lite's mask comes through unchanged.
        {0x0034, 0x0034, true, true},
        {0x0054, 0x0054, true, true},
    };
    for (const Case& c : cases) {
        const uint32_t state = ws::serviceCardState(c.windows);
        EXPECT_EQ(state, c.service) << "Windows state " << c.windows;
        EXPECT_EQ((state & kPresent) != 0, c.present) << "Windows state " << c.windows;
        EXPECT_EQ((state & kPowered) != 0, c.powered) << "Windows state " << c.windows;
    }
}

TEST(WinscardValues, StatusCodesBecomeTheServiceOnesAndBackForTheirMessages) {
    struct Case {
        uint32_t windows;
        uint32_t service;
    } cases[] = {
        {0x00000000, 0x00000000},  // success
        {0x80100022, 0x8010001F},  // unsupported feature
        {0x8010001F, 0x8010001F},  // Windows' "unexpected", the same code in pcsc-lite
        {0x80100069, 0x80100069},  // removed card: the same on both
        {0x8010000B, 0x8010000B},  // sharing violation
        {0x8010002E, 0x8010002E},  // no readers
        {0x80100033, 0x80100033},  // Windows' own (no PIN cache): passed on as it is
        {0x00000001, 0x8010001F},  // a driver's refusals, as the system's codes
        {0x00000032, 0x8010001F}, {0x00000057, 0x80100004},
        {0x0000007A, 0x80100008}, {0x00000006, 0x80100003},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(ws::serviceStatus(static_cast<int32_t>(c.windows))),
                  c.service)
            << std::hex << c.windows;
    // The message to show for the service's unsupported feature is Windows'.
    EXPECT_EQ(static_cast<uint32_t>(ws::windowsStatus(static_cast<int32_t>(0x8010001F))),
              0x80100022u);
    EXPECT_EQ(static_cast<uint32_t>(ws::windowsStatus(static_cast<int32_t>(0x8010001D))),
              0x8010001Du);
}

TEST(WinscardValues, ProtocolWordsConvertBitByBitBothWays) {
    struct Case {
        uint32_t windows;
        uint32_t service;
    } cases[] = {
        {0x00000000, 0x0000},      // none
        {0x00000001, 0x0001},      // T=0
        {0x00000002, 0x0002},      // T=1
        {0x00000003, 0x0003},      // either
        {0x00010000, 0x0004},      // raw
        {0x00010003, 0x0007},      // any of the three
        {0x80000000, 0x80000000},  // Windows' default: no pcsc-lite bit to become
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ws::serviceProtocols(c.windows), c.service) << std::hex << c.windows;
        EXPECT_EQ(ws::windowsProtocols(c.service), c.windows) << std::hex << c.service;
    }
    // T=15 (pcsc-lite's 8) has no Windows bit, and stays.
    EXPECT_EQ(ws::windowsProtocols(0x0008), 0x0008u);
}

TEST(WinscardValues, ControlCodesMoveBetweenTheTwoFormsOfOneFunctionNumber) {
    struct Case {
        uint32_t service;
        uint32_t windows;
    } cases[] = {
        {0x42000D48, 0x00313520},  // SCARD_CTL_CODE(3400), the feature query
        {0x42000001, 0x00310004},  // SCARD_CTL_CODE(1)
        {0x42000000, 0x00310000},  // SCARD_CTL_CODE(0)
        {0x42000FFF, 0x00313FFC},  // the last function Windows has room for
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ws::windowsControlCode(c.service), c.windows) << std::hex << c.service;
        EXPECT_EQ(ws::serviceControlCode(c.windows), c.service) << std::hex << c.windows;
    }
    // Codes of neither form, and a function past Windows' 12 bits, pass as they are.
    for (uint32_t other : {0x12345678u, 0x42001000u, 0x41FFFFFFu})
        EXPECT_EQ(ws::windowsControlCode(other), other) << std::hex << other;
    // Another device type, another transfer method, another access: not a reader's code.
    for (uint32_t other : {0x00323520u, 0x00313522u, 0x00317520u})
        EXPECT_EQ(ws::serviceControlCode(other), other) << std::hex << other;
}

TEST(WinscardValues, TheFeatureListCarriesTheServiceCodesAndNothingElseChanges) {
    std::vector<uint8_t> features = {
        0x06, 4, 0x00, 0x31, 0x35, 0x30,  // verify PIN direct, SCARD_CTL_CODE(3404) Windows' way
        0x0A, 4, 0x42, 0x33, 0x00, 0x12,  // a reader that says pcsc-lite's already: kept
        0x12, 2, 0x00, 0x31,              // not a code: another length
        0x07, 4, 0x00, 0x31,              // cut short: left as it is
    };
    std::vector<uint8_t> want = features;
    want[2] = 0x42, want[3] = 0x00, want[4] = 0x0D, want[5] = 0x4C;
    ws::serviceFeatureCodes(features);
    EXPECT_EQ(features, want);
}

TEST(WinscardValues, EachRowReadsBackFromTheServiceSide) {
    for (const ws::Value& v : ws::kValues) {
        const ws::Value* row = ws::serviceRow(v.kind, v.service);
        ASSERT_NE(row, nullptr) << v.name;
        // The first row of a value of the service's is the one it goes back to.
        if (row == &v) {
            switch (v.kind) {
                case ws::Kind::status:
                    EXPECT_EQ(
                        static_cast<uint32_t>(ws::windowsStatus(static_cast<int32_t>(v.service))),
                        v.windows)
                        << v.name;
                    break;
                case ws::Kind::protocol:
                    EXPECT_EQ(ws::windowsProtocols(v.service), v.windows) << v.name;
                    break;
                case ws::Kind::controlCode:
                    EXPECT_EQ(ws::windowsControlCode(v.service), v.windows) << v.name;
                    break;
                case ws::Kind::cardState:
                    break;  // one way: the service never hands a state to WinSCard
            }
        }
    }
}

}  // namespace
