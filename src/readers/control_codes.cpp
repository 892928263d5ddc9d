#include "readers/control_codes.h"

#include <algorithm>
#include <vector>

namespace corvane::readers {

static_assert(kFeatureQuery == CM_IOCTL_GET_FEATURE_REQUEST);

namespace {

// The PIN-pad and display features of PC/SC part 10 that a page may use
// through the codes its reader reports for them. Left out: the escape
// command (13) and the MCT commands (08, 09).
bool pageFeature(uint8_t tag) {
    return (tag >= 0x01 && tag <= 0x07) || (tag >= 0x0A && tag <= 0x12) || tag == 0x20;
}

}  // namespace

bool controlCodeAllowed(const Settings& settings, const pcsc::Card& card, uint32_t code) {
    if (code == kFeatureQuery) return true;
    const auto& allowed = settings.allowedControlCodes;
    if (std::find(allowed.begin(), allowed.end(), code) != allowed.end()) return true;
    std::vector<uint8_t> features;
    if (!card.control(kFeatureQuery, {}, features).ok()) return false;
    // Tag, length, value: a feature's value is its code, four bytes big-endian.
    for (std::size_t i = 0; i + 2 <= features.size(); i += 2 + features[i + 1]) {
        const uint8_t tag = features[i], len = features[i + 1];
        if (len != 4 || i + 6 > features.size()) continue;
        const uint32_t value = (uint32_t{features[i + 2]} << 24) |
                               (uint32_t{features[i + 3]} << 16) |
                               (uint32_t{features[i + 4]} << 8) | features[i + 5];
        if (value == code && pageFeature(tag)) return true;
    }
    return false;
}

}  // namespace corvane::readers
