#pragma once
// IP address literals read as the system's own strict reader reads them
// (inet_pton): dotted IPv4 of four decimal parts, IPv6 in its text forms
// without a zone; nothing else.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::platform {

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text);

}  // namespace corvane::platform
