#pragma once
// Which reader control codes a client may send: the feature query, what the
// service was started to allow (-allow-control), and the PIN-pad and display
// features the reader itself reports. Every other code is refused before it
// reaches the reader's driver, where firmware updates and vendor commands
// live.
#include <cstdint>

#include "common/settings.h"
#include "pcsc/pcsc.h"

namespace corvane::readers {

// The reader's feature query (PC/SC part 10 GET_FEATURE_REQUEST).
inline constexpr uint32_t kFeatureQuery = 0x42000D48;

// Whether code may reach the reader of card; asks the reader for its
// features when it must (on the thread that owns card).
bool controlCodeAllowed(const Settings& settings, const pcsc::Card& card, uint32_t code);

}  // namespace corvane::readers
