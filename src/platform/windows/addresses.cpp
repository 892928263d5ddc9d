#include "platform/addresses.h"

#include <string>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace corvane::platform {

namespace {

// inet_pton needs no WSAStartup.
template <int Family, std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse(std::string_view text) {
    // The system reads up to a NUL: a text with one inside is none.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    std::array<std::uint8_t, N> out{};
    if (inet_pton(Family, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
    return parse<AF_INET, 4>(text);
}

std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text) {
    return parse<AF_INET6, 16>(text);
}

}  // namespace corvane::platform
