#include "platform/windows/pcsc_map.h"

namespace corvane::platform::winscard {

namespace {

// Windows' SCARD_CTL_CODE(n): FILE_DEVICE_SMARTCARD (0x31) in the device
// type, n in the function bits (2 to 13), METHOD_BUFFERED and
// FILE_ANY_ACCESS both 0.
constexpr uint32_t kWindowsControl = 0x00310000;
constexpr uint32_t kWindowsControlMask = 0xFFFFC003;
// pcsc-lite's SCARD_CTL_CODE(n), n of the 12 bits that Windows has room for.
constexpr uint32_t kServiceControl = 0x42000000;
constexpr uint32_t kFunctions = 0x1000;

const Value* windowsRow(Kind kind, uint32_t windows) {
    for (const Value& v : kValues)
        if (v.kind == kind && v.windows == windows) return &v;
    return nullptr;
}

}  // namespace

const Value* serviceRow(Kind kind, uint32_t service) {
    for (const Value& v : kValues)
        if (v.kind == kind && v.service == service) return &v;
    return nullptr;
}

uint32_t serviceCardState(uint32_t windows) {
    const Value* v = windowsRow(Kind::cardState, windows);
    return v ? v->service : windows;
}

int32_t serviceStatus(int32_t windows) {
    const Value* v = windowsRow(Kind::status, static_cast<uint32_t>(windows));
    return v ? static_cast<int32_t>(v->service) : windows;
}

int32_t windowsStatus(int32_t service) {
    const Value* v = serviceRow(Kind::status, static_cast<uint32_t>(service));
    return v ? static_cast<int32_t>(v->windows) : service;
}

namespace {

// Each bit of a row's from-value becomes its to-value; the others stay.
template <bool toService>
uint32_t protocols(uint32_t word) {
    uint32_t out = 0;
    for (const Value& v : kValues) {
        if (v.kind != Kind::protocol) continue;
        const uint32_t from = toService ? v.windows : v.service;
        if (word & from) {
            word &= ~from;
            out |= toService ? v.service : v.windows;
        }
    }
    return out | word;
}

}  // namespace

uint32_t serviceProtocols(uint32_t windows) {
    return protocols<true>(windows);
}
uint32_t windowsProtocols(uint32_t service) {
    return protocols<false>(service);
}

uint32_t windowsControlCode(uint32_t service) {
    if (service - kServiceControl >= kFunctions) return service;
    return kWindowsControl | ((service - kServiceControl) << 2);
}

uint32_t serviceControlCode(uint32_t windows) {
    if ((windows & kWindowsControlMask) != kWindowsControl) return windows;
    return kServiceControl + ((windows >> 2) & (kFunctions - 1));
}

void serviceFeatureCodes(std::span<uint8_t> features) {
    for (std::size_t i = 0; i + 2 <= features.size(); i += 2 + features[i + 1]) {
        if (features[i + 1] != 4 || i + 6 > features.size()) continue;
        uint8_t* p = &features[i + 2];
        const uint32_t code = serviceControlCode((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                                 (uint32_t{p[2]} << 8) | p[3]);
        p[0] = static_cast<uint8_t>(code >> 24);
        p[1] = static_cast<uint8_t>(code >> 16);
        p[2] = static_cast<uint8_t>(code >> 8);
        p[3] = static_cast<uint8_t>(code);
    }
}

}  // namespace corvane::platform::winscard
