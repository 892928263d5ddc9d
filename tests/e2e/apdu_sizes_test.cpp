// APDUs of every size in every documented form, up to the largest extended
// APDU: each reaches the card as the bytes it names, in mock and in real mode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/codec.h"
#include "process.h"
#include "real_service.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

// The lengths that matter: one byte, short APDUs at and past their bounds,
// a certificate's size, the largest the virtual card's driver carries, and
// the largest extended APDU pcsc-lite passes on.
constexpr std::size_t kLengths[] = {1, 255, 256, 261, 4096, 65535, 65544};

// A command of n bytes: a header, then mostly zeros, whose array takes the
// most memory a byte of text, and a few other values to tell them apart.
Bytes command(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i < 4 ? i : i % 61 == 0 ? 255 - i % 7 : 0);
    return b;
}

enum class Form { Array, Base64, Hex };

// The command in a form, as SendRawCmd's third argument; "" where the form
// cannot say it (hexadecimal of an even length reads as base64).
std::string argument(const Bytes& b, Form f) {
    switch (f) {
        case Form::Array: {
            std::string s = "[";
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (i) s.push_back(',');
                s += std::to_string(b[i]);
            }
            return s + "]";
        }
        case Form::Base64:
            return "\"" + codec::base64Encode(b) + "\"";
        case Form::Hex: {
            if (b.size() % 2 == 0) return "";
            static const char* digits = "0123456789ABCDEF";
            std::string s = "\"";
            for (uint8_t x : b) {
                s.push_back(digits[x >> 4]);
                s.push_back(digits[x & 15]);
            }
            return s + "\"";
        }
    }
    return "";
}

const char* name(Form f) {
    return f == Form::Array ? "array" : f == Form::Base64 ? "base64" : "hex";
}

template <class Check>
void forEachCase(Check check) {
    for (Form f : {Form::Array, Form::Base64, Form::Hex})
        for (std::size_t n : kLengths) {
            const Bytes b = command(n);
            const std::string arg = argument(b, f);
            if (arg.empty()) continue;
            SCOPED_TRACE(std::string(name(f)) + ", " + std::to_string(n) + " bytes");
            check(b, arg);
        }
}

TEST(ApduSizes, EveryFormAndLengthIsAnsweredInMockMode) {
    int port = 0;
    auto service = startMock(port);
    ASSERT_TRUE(waitListening(port));
    forEachCase([&](const Bytes&, const std::string& arg) {
        auto c = WsClient::connect(port);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
        ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
        EXPECT_EQ(c->result("SendRawCmd", "[\"r\",0," + arg + "]"), "\"YQA=\"");
        EXPECT_FALSE(c->ended()) << c->closeReason().code << " " << c->closeReason().reason;
    });
}

struct RealApdus : RealServiceTest {};

// The reader driver passes one message a command, its length in two bytes,
// and takes a message of one byte for a control of its own: a command of one
// byte, or over 65,535, cannot reach the virtual card through it.
TEST_F(RealApdus, EveryFormAndLengthReachesTheCardAsItsBytes) {
    ASSERT_TRUE(card0.insert());
    forEachCase([&](const Bytes& b, const std::string& arg) {
        if (b.size() < 2 || b.size() > 65535) return;
        auto c = client();
        ASSERT_EQ(c->result("ConnectToReader", R"(["r"])"), "true");
        ASSERT_EQ(c->result("ConnectToCard", R"(["r"])"), "true");
        card0.clearCommands();
        EXPECT_EQ(c->result("SendRawCmd", "[\"r\",0," + arg + "]", 10s), "\"kAA=\"");
        const auto seen = card0.commands();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], b);
    });
}

}  // namespace
}  // namespace corvane::test
