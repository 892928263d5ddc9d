#pragma once
// What a web origin's host says before the user is asked about it: whether it
// is a host a browser sends at all, and which site (registrable domain) it
// belongs to, so that the questions of one site are bounded together.
//
// The site is the host's public suffix and one label more, by the Public
// Suffix List that Debian's publicsuffix package installs
// (/usr/share/publicsuffix/public_suffix_list.dat). Without that file the rule
// is the host's last two labels: it may put sites under a suffix of two
// labels (co.uk) together, never split one site into many, so that a site
// cannot make itself more sites by making up names under it.
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::consent {

// A host as a browser serialises it in an origin: a name of ASCII labels
// (letters in lower case, digits and inner hyphens, 1 to 63 bytes each, at
// most 253 in all, one trailing dot allowed), an IPv4 address in dotted
// decimal, or an IPv6 address in brackets in its shortest form. A name whose
// last label is a number is no name (a browser reads it as an address).
bool browserHost(std::string_view host);

// The rules of the Public Suffix List, read from its text format.
class Suffixes {
public:
    // The list in its text format: one rule a line, "//" comments; rules
    // in Unicode are kept in their ASCII (punycode) form, as hosts carry them.
    static Suffixes parse(std::string_view text);
    // The system's list, read once; empty when there is none.
    static const Suffixes& system();
    bool empty() const { return rules_.empty() && wildcards_.empty(); }

    // The registrable domain of a name browserHost accepts (lower case, no
    // trailing dot): its public suffix and one more label; the name itself
    // when it is a suffix or has a single label. With no rules every suffix
    // is one label (the list's default rule): the name's last two labels.
    std::string site(std::string_view name) const;

private:
    std::unordered_set<std::string> rules_;       // "com", "co.uk"
    std::unordered_set<std::string> wildcards_;   // "*.ck" kept as "ck"
    std::unordered_set<std::string> exceptions_;  // "!www.ck" kept as "www.ck"
};

// The site of an origin's host as browserHost accepts it: an address stands
// for itself; a name's registrable domain by the system's list.
std::string siteOf(std::string_view host);

// The host of an origin "scheme://host[:port]" (brackets kept), or "".
std::string_view hostOf(std::string_view origin);

// RFC 3492 punycode of one label in UTF-8 with "xn--" in front, or "" when it
// is not UTF-8.
std::string punycodeLabel(std::string_view utf8);

}  // namespace corvane::consent
