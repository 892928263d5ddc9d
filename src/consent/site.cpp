#include "consent/site.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/utf8.h"
#include "platform/addresses.h"

namespace corvane::consent {

namespace {

constexpr const char* kSystemList = "/usr/share/publicsuffix/public_suffix_list.dat";

bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool hexDigit(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The labels of a name, dots apart.
std::vector<std::string_view> labels(std::string_view name) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t dot = name.find('.');
        out.push_back(name.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        name.remove_prefix(dot + 1);
    }
}

// What a browser's host parser reads as a number, and so as an IPv4 address
// rather than a name: digits, or 0x and hex digits.
bool numeric(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (char c : label.substr(2))
            if (!hexDigit(c)) return false;
        return true;
    }
    if (label.empty()) return false;
    for (char c : label)
        if (!digit(c)) return false;
    return true;
}

// Four decimal parts from 0 to 255 without leading zeros: an IPv4 address as
// browsers write it.
bool dottedQuad(std::string_view host) {
    const auto parts = labels(host);
    if (parts.size() != 4) return false;
    for (std::string_view p : parts) {
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
        int v = 0;
        for (char c : p) {
            if (!digit(c)) return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
    }
    return true;
}

// An IPv6 address in brackets as the URL standard serialises it: eight
// pieces in lower-case hex without leading zeros, the first longest run of
// two or more zero pieces written "::" (and no dotted IPv4 part).
bool ipv6Shortest(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inside = host.substr(1, host.size() - 2);
    const auto addr = platform::parseIpv6(inside);
    if (!addr) return false;
    uint16_t pieces[8];
    for (int i = 0; i < 8; ++i)
        pieces[i] = static_cast<uint16_t>((*addr)[2 * i] << 8 | (*addr)[2 * i + 1]);
    int runAt = -1, runLen = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > runLen) {
            runAt = i;
            runLen = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == runAt) {
            out += i == 0 ? "::" : ":";
            i += runLen - 1;
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[i]);
        out += piece;
        if (i < 7) out += ':';
    }
    return inside == out;
}

// The adaptation of RFC 3492, section 6.1.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
    constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

}  // namespace

bool browserHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') return ipv6Shortest(host);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    const auto parts = labels(host);
    if (numeric(parts.back())) return dottedQuad(host);
    for (std::string_view l : parts) {
        if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
        for (char c : l)
            if (!((c >= 'a' && c <= 'z') || digit(c) || c == '-')) return false;
    }
    return true;
}

std::string punycodeLabel(std::string_view utf8) {
    std::vector<uint32_t> in;
    for (std::size_t i = 0; i < utf8.size();) {
        const utf8::Rune r = utf8::decode(utf8, i);
        if (r.cp < 0) return {};
        in.push_back(static_cast<uint32_t>(r.cp));
        i += r.width;
    }
    constexpr uint32_t base = 36, tmin = 1, tmax = 26;
    auto digitOf = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    std::string out;
    for (uint32_t c : in)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    const uint32_t basic = static_cast<uint32_t>(out.size());
    if (basic == in.size()) return out;
    if (basic > 0) out.push_back('-');
    uint32_t n = 0x80, delta = 0, bias = 72, h = basic;
    while (h < in.size()) {
        uint32_t m = UINT32_MAX;
        for (uint32_t c : in)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (h + 1);
        n = m;
        for (uint32_t c : in) {
            if (c < n) ++delta;
            if (c != n) continue;
            uint32_t q = delta;
            for (uint32_t k = base;; k += base) {
                const uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                if (q < t) break;
                out.push_back(digitOf(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            out.push_back(digitOf(q));
            bias = adapt(delta, h + 1, h == basic);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return "xn--" + out;
}

Suffixes Suffixes::parse(std::string_view text) {
    Suffixes s;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // A rule is the line's first word.
        const std::size_t end = line.find_first_of(" \t\r");
        line = line.substr(0, end);
        if (line.empty() || line.starts_with("//")) continue;
        auto* into = &s.rules_;
        if (line.starts_with("!")) {
            into = &s.exceptions_;
            line.remove_prefix(1);
        } else if (line.starts_with("*.")) {
            into = &s.wildcards_;
            line.remove_prefix(2);
        }
        std::string ascii;
        bool ok = !line.empty();
        for (std::string_view l : labels(line)) {
            std::string part = punycodeLabel(l);
            for (char& c : part)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            ok = ok && !part.empty();
            ascii += (ascii.empty() ? "" : ".") + part;
        }
        if (ok) into->insert(std::move(ascii));
    }
    return s;
}

const Suffixes& Suffixes::system() {
    static const Suffixes list = [] {
        std::ifstream in(kSystemList, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        return parse(text.str());
    }();
    return list;
}

std::string Suffixes::site(std::string_view name) const {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    const auto parts = labels(name);
    // Where the public suffix starts, as an index into parts.
    // The longest rule that matches, an exception before all else; else the
    // list's default rule, the last label (all there is without a list).
    std::size_t suffix = parts.size() - 1;
    const auto from = [&](std::size_t i) {
        return std::string(name.substr(static_cast<std::size_t>(parts[i].data() - name.data())));
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string candidate = from(i);
        if (exceptions_.count(candidate)) {
            suffix = i + 1;
            break;
        }
        if (rules_.count(candidate) || (i + 1 < parts.size() && wildcards_.count(from(i + 1)))) {
            suffix = i;
            break;
        }
    }
    if (suffix == 0 || suffix >= parts.size()) return std::string(name);
    return from(suffix - 1);
}

std::string siteOf(std::string_view host) {
    if (host.empty() || host.front() == '[' || dottedQuad(host)) return std::string(host);
    return Suffixes::system().site(host);
}

std::string_view hostOf(std::string_view origin) {
    const std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = origin.substr(sep + 3);
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string_view{} : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

}  // namespace corvane::consent
