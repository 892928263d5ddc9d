// Which hosts a question may name, and which site each belongs to.
#include "consent/site.h"

#include <gtest/gtest.h>

namespace corvane::consent {
namespace {

TEST(Site, HostsABrowserSends) {
    struct Case {
        std::string host;
        bool sent;
    };
    const Case cases[] = {
        {"cards.example.com", true},
        {"xn--bcher-kva.example", true},
        {"intranet", true},
        {"example.com.", true},
        {"192.0.2.7", true},
        {"[2001:db8::1]", true},
        {"a-b.example", true},
        {"a..b", false},
        {"-", false},
        {"-a.example", false},
        {"a-.example", false},
        {"Cards.example.com", false},
        {"a_b.example", false},
        {"0x7f000001", false},
        {"1.2.3", false},
        {"010.0.0.1", false},
        {"256.0.0.1", false},
        {"example.123", false},
        {"[2001:0db8::1]", false},
        {"[::1]", true},
        {"[::]", true},
        {"[1::]", true},
        {"[1:0:0:2::3]", true},
        {"[1::2:0:0:3]", true},
        {"[1:0:0:2:0:0:0:3]", false},
        {"[::ffff:102:304]", true},
        {"[::ffff:1.2.3.4]", false},
        {"[2001:DB8::1]", false},
        {"", false},
        {std::string(63, 'a') + ".example", true},
        {std::string(64, 'a') + ".example", false},
        {std::string(9000, 'a'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(browserHost(c.host), c.sent) << c.host.substr(0, 70);
}

TEST(Site, TheRegistrableDomainByTheList) {
    const Suffixes list = Suffixes::parse(
        "// a comment\n"
        "com\n"
        "uk\n"
        "co.uk\n"
        "*.ck\n"
        "!www.ck\n"
        "github.io   trailing words\n"
        "\xE5\x85\xAC\xE5\x8F\xB8.cn\n");  // 公司.cn
    const Suffixes none = Suffixes::parse("");
    struct Case {
        const char* host;
        const char* site;
        const char* withoutList;
    };
    const Case cases[] = {
        {"a.b.example.com", "example.com", "example.com"},
        {"example.com", "example.com", "example.com"},
        {"com", "com", "com"},
        {"bank.co.uk", "bank.co.uk", "co.uk"},
        {"www.bank.co.uk", "bank.co.uk", "co.uk"},
        {"x.y.ck", "x.y.ck", "y.ck"},
        {"a.www.ck", "www.ck", "www.ck"},
        {"me.github.io", "me.github.io", "github.io"},
        {"shop.xn--55qx5d.cn", "shop.xn--55qx5d.cn", "xn--55qx5d.cn"},
        {"a.evil.example", "evil.example", "evil.example"},
        {"intranet", "intranet", "intranet"},
        {"bank.example.", "bank.example", "bank.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.site(c.host), c.site) << c.host;
        EXPECT_EQ(none.site(c.host), c.withoutList) << c.host;
    }
    EXPECT_EQ(siteOf("[2001:db8::1]"), "[2001:db8::1]");
    EXPECT_EQ(siteOf("192.0.2.7"), "192.0.2.7");
}

TEST(Site, PunycodeOfALabel) {
    EXPECT_EQ(punycodeLabel("\xE5\x85\xAC\xE5\x8F\xB8"), "xn--55qx5d");  // 公司
    EXPECT_EQ(punycodeLabel("a\xC3\xA9roport"), "xn--aroport-bya");      // aéroport
    EXPECT_EQ(punycodeLabel("b\xC3\xBC"
                            "cher"),
              "xn--bcher-kva");  // bücher
    EXPECT_EQ(punycodeLabel("com"), "com");
    EXPECT_EQ(punycodeLabel("\xFF"), "");
}

}  // namespace
}  // namespace corvane::consent
