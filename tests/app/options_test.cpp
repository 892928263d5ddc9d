#include "app/options.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

// One command line and what parsing it must give. Which of the expected fields counts depends on
// kind: message is read for Bad, want for Run, and neither for Help or Version.
struct SyntaxCase {
    // Shown through SCOPED_TRACE when a check fails, so it should tell the row apart from the
    // others.
    const char* label;
    // The arguments without the program name, which the parser gets as a separate parameter.
    std::vector<std::string> args;
    // Expected outcome: for Bad, the first line of the output.
    ParseOutcome::Kind kind;
    // Written without its line end; the loop adds the newline and the usage text that must follow
    // it.
    std::string message;
    // The complete settings after a Run, defaults included. Bad, Help and Version rows put a plain
    // Options{} here that is never compared.
    Options want;
};

// Starts from the defaults and lets f change them, so a row names just the settings that differ
// and a stray write to another compared setting still fails. The lambda must take its Options by
// reference; by value it would change a copy and the row would expect plain defaults.
Options with(auto f) {
    Options o;
    f(o);
    return o;
}

// Covers where parsing stops as well as what it stores. A bool takes a value only after "=", so in
// "-mock true -port 9000" the word "true" is the first non-option: mock is set, port keeps its
// default, and the outcome is still Run. A setting that needs a value takes the next argument even
// if it starts with a dash, so "-port -version" stores "-version" as the port. Errors are met from
// left to right, which is why "-bogus -version" is Bad and not Version.
TEST(CommandLine, SyntaxTable) {
    // clang-format off
    const std::vector<SyntaxCase> cases = {
        {"no options", {}, ParseOutcome::Kind::Run, "", Options{}},
        {"one dash", {"-port", "9000"}, ParseOutcome::Kind::Run, "", with([](Options& o) { o.port = "9000"; })},
        {"two dashes and =", {"--port=9000"}, ParseOutcome::Kind::Run, "", with([](Options& o) { o.port = "9000"; })},
        {"one dash and =", {"-port=9000"}, ParseOutcome::Kind::Run, "", with([](Options& o) { o.port = "9000"; })},
        {"value taken whatever it looks like", {"-port", "-mock"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.port = "-mock"; })},
        {"bool alone", {"-mock"}, ParseOutcome::Kind::Run, "", with([](Options& o) { o.mock = true; })},
        {"bool =false", {"-mock=true", "-mock=false"}, ParseOutcome::Kind::Run, "", Options{}},
        {"bool then text stops parsing", {"-mock", "true", "-port", "9000"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.mock = true; })},
        {"non-option stops parsing", {"extra", "-mock"}, ParseOutcome::Kind::Run, "", Options{}},
        {"lone dash stops parsing", {"-", "-mock"}, ParseOutcome::Kind::Run, "", Options{}},
        {"double dash consumed", {"--", "-mock"}, ParseOutcome::Kind::Run, "", Options{}},
        {"last value wins", {"-port", "1", "-port", "2"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.port = "2"; })},
        {"octal index", {"-reader-index", "010"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.readerIndex = 8; })},
        {"hex index", {"-reader-index", "0x10"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.readerIndex = 16; })},
        {"binary and underscores", {"-reader-index=0b1_0"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.readerIndex = 2; })},
        {"negative index", {"-reader-index", "-3"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.readerIndex = -3; })},
        {"duration", {"-idle-timeout", "1h30m"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.idleTimeoutNs = 5400'000'000'000; })},
        {"all flags", {"-token", "s3", "-ephemeral", "-debug", "-host=", "-allowed-origins", "http://a.test"},
         ParseOutcome::Kind::Run, "", with([](Options& o) {
             // Host is set to empty explicitly because its default is "localhost": "-host=" gives
             // an empty value, which differs from leaving the option out and from "-port" with
             // nothing after it, which is an error.
             o.token = "s3", o.ephemeral = true, o.debug = true, o.host = "", o.allowedOrigins = "http://a.test";
         })},
        {"help", {"-h"}, ParseOutcome::Kind::Help, "", Options{}},
        {"help long", {"--help"}, ParseOutcome::Kind::Help, "", Options{}},
        {"version", {"-version"}, ParseOutcome::Kind::Version, "", Options{}},
        {"version long, after a setting", {"-mock", "--version"}, ParseOutcome::Kind::Version, "", Options{}},
        {"version is no setting's value", {"-port", "-version"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.port = "-version"; })},
        {"version after the end of the options", {"--", "-version"}, ParseOutcome::Kind::Run, "", Options{}},
        {"version after a bad flag", {"-bogus", "-version"}, ParseOutcome::Kind::Bad,
         "flag provided but not defined: -bogus", Options{}},
        {"unknown", {"-bogus"}, ParseOutcome::Kind::Bad, "flag provided but not defined: -bogus", Options{}},
        {"unknown with value", {"--bogus=1"}, ParseOutcome::Kind::Bad, "flag provided but not defined: -bogus", Options{}},
        {"case counts", {"-Port", "1"}, ParseOutcome::Kind::Bad, "flag provided but not defined: -Port", Options{}},
        {"three dashes", {"---port"}, ParseOutcome::Kind::Bad, "bad flag syntax: ---port", Options{}},
        {"dash equals", {"-=x"}, ParseOutcome::Kind::Bad, "bad flag syntax: -=x", Options{}},
        {"needs an argument", {"-port"}, ParseOutcome::Kind::Bad, "flag needs an argument: -port", Options{}},
        {"bad integer", {"-reader-index", "x"}, ParseOutcome::Kind::Bad,
         "invalid value \"x\" for flag -reader-index: parse error", Options{}},
        {"integer out of range", {"-reader-index", "9223372036854775808"}, ParseOutcome::Kind::Bad,
         "invalid value \"9223372036854775808\" for flag -reader-index: value out of range", Options{}},
        {"bad duration", {"-idle-timeout", "10"}, ParseOutcome::Kind::Bad,
         "invalid value \"10\" for flag -idle-timeout: parse error", Options{}},
        {"bad boolean", {"-mock=yes"}, ParseOutcome::Kind::Bad,
         "invalid boolean value \"yes\" for -mock: parse error", Options{}},
        {"io threads and pinning", {"-io-threads", "6", "-pin-threads"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.ioThreads = 6; o.pinThreads = true; })},
        {"no io threads", {"-io-threads", "0"}, ParseOutcome::Kind::Bad,
         "invalid value \"0\" for flag -io-threads: not from 1 to 256", Options{}},
        {"too many io threads", {"-io-threads=257"}, ParseOutcome::Kind::Bad,
         "invalid value \"257\" for flag -io-threads: not from 1 to 256", Options{}},
        {"context budget", {"-pcsc-contexts", "200"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.pcscContexts = 200; })},
        {"no contexts", {"-pcsc-contexts=0"}, ParseOutcome::Kind::Bad,
         "invalid value \"0\" for flag -pcsc-contexts: not from 1 to 1024", Options{}},
        {"control codes", {"-allow-control", "0x42000001, 7,0X10"}, ParseOutcome::Kind::Run, "",
         with([](Options& o) { o.allowControl = {0x42000001, 7, 16}; })},
        {"control code out of range", {"-allow-control", "0x100000000"}, ParseOutcome::Kind::Bad,
         "invalid value \"0x100000000\" for flag -allow-control: not a list of control codes", Options{}},
        {"negative control code", {"-allow-control=1,-1"}, ParseOutcome::Kind::Bad,
         "invalid value \"1,-1\" for flag -allow-control: not a list of control codes", Options{}},
        {"empty control list", {"-allow-control", ""}, ParseOutcome::Kind::Bad,
         "invalid value \"\" for flag -allow-control: not a list of control codes", Options{}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Options got;
        // The name given here appears in the usage text of the output, so the usageText calls
        // below must pass the same one.
        ParseOutcome out = parseCommandLine(c.args, "corvane", got);
        // The kind selects the branch below, so a wrong one ends the whole test here and later
        // rows do not run.
        ASSERT_EQ(out.kind, c.kind);
        // A bad command line prints the reason on a line of its own, then the full usage text. The
        // settings are not checked, as the parser may have stored some before it met the fault.
        if (c.kind == ParseOutcome::Kind::Bad) {
            EXPECT_EQ(out.output, c.message + "\n" + usageText("corvane"));
            continue;
        }
        // Help prints the usage text with no message before it.
        if (c.kind == ParseOutcome::Kind::Help) {
            EXPECT_EQ(out.output, usageText("corvane"));
            continue;
        }
        // The output must be the version line alone, even when a setting such as -mock came first.
        if (c.kind == ParseOutcome::Kind::Version) {
            EXPECT_EQ(out.output, versionLine());
            continue;
        }
        // Settings are compared one by one, so a new one is covered only once it has a line here.
        // EXPECT lets a row report all its mismatches at once.
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.mock, c.want.mock);
        EXPECT_EQ(got.token, c.want.token);
        EXPECT_EQ(got.ephemeral, c.want.ephemeral);
        EXPECT_EQ(got.debug, c.want.debug);
        EXPECT_EQ(got.readerIndex, c.want.readerIndex);
        // Held in nanoseconds: "1h30m" is 5400 seconds, or 5400'000'000'000.
        EXPECT_EQ(got.idleTimeoutNs, c.want.idleTimeoutNs);
        EXPECT_EQ(got.host, c.want.host);
        EXPECT_EQ(got.allowedOrigins, c.want.allowedOrigins);
        EXPECT_EQ(got.ioThreads, c.want.ioThreads);
        EXPECT_EQ(got.pcscContexts, c.want.pcscContexts);
        EXPECT_EQ(got.pinThreads, c.want.pinThreads);
        // In "0x42000001, 7,0X10" the space after a comma and the capital X are both accepted, and
        // 0X10 becomes 16. The row with 0x100000000 is one above the largest 32-bit value and is
        // refused.
        EXPECT_EQ(got.allowControl, c.want.allowControl);
    }
}

TEST(CommandLine, UsageTextByteForByte) {
    EXPECT_EQ(
        usageText("./corvane"),
        "Usage of ./corvane:\n"
        "  -allow-control string\n"
        "    \tComma-separated reader control codes allowed besides the feature query and the "
        "PIN-pad features a reader reports (decimal or 0x hex; each one reaches the reader's "
        "driver "
        "as sent)\n"
        "  -allowed-origins string\n"
        "    \tComma-separated browser origins allowed besides loopback pages (* for any)\n"
        "  -debug\n"
        "    \tEnable debug logging\n"
        "  -ephemeral\n"
        "    \tExit when last client disconnects\n"
        "  -host string\n"
        "    \tAddress to listen on (localhost for loopback only, empty for all addresses) "
        "(default \"localhost\")\n"
        "  -idle-timeout duration\n"
        "    \tIdle timeout before exit (ephemeral mode) (default 5m0s)\n"
        "  -io-threads int\n"
        "    \tThreads that serve the network, from 1 to 256, all from the start (in real mode a "
        "connection with a card reader has a thread of its own besides) (default: 2, and one "
        "more for every 2 connections they serve, up to one per processor the service may use)\n"
        "  -mock\n"
        "    \tEnable mock mode (default: false, use real PC/SC)\n"
        "  -mock-cards string\n"
        "    \tCard script (JSON) of simulated readers and cards that answer from its tables; "
        "implies -mock (docs/virtual-cards.md)\n"
        "  -pcsc-contexts int\n"
        "    \tPC/SC contexts the service may hold at once, from 1 to 1024 (pcscd serves 200 "
        "clients by default, for every program) (default 64)\n"
        "  -pin-threads\n"
        "    \tKeep each I/O thread to a processor of its own (a busy program on that processor "
        "then delays its connections)\n"
        "  -port string\n"
        "    \tPort to listen on (empty for auto)\n"
        "  -reader-index int\n"
        "    \tTarget PC/SC reader index (optional, default -1 for first available) (default -1)\n"
        "  -token string\n"
        "    \tAuthentication token (empty for no auth)\n");
}

// The version printed is the one CMakeLists.txt gives the project, which the
// package is named after; the usage text does not list the request.
TEST(CommandLine, VersionIsTheProjectsOwn) {
    // CORVANE_SOURCE_DIR has to be a string literal defined by the build, since it is joined to
    // the path at compile time. If the file cannot be opened the text stays empty and the search
    // below fails.
    std::ifstream f(CORVANE_SOURCE_DIR "/CMakeLists.txt");
    std::stringstream cmake;
    cmake << f.rdbuf();
    std::smatch m;
    // The match results point into this string, so it needs a name and must outlive m.
    const std::string text = cmake.str();
    // Group 1 takes the run of digits and dots after VERSION. The assertion guards the use of m[1]
    // below.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(project\(corvane VERSION ([0-9.]+))")));
    EXPECT_EQ(versionLine(), "corvane " + m[1].str() + "\n");
    // The search is case-sensitive and covers the whole text, so no option's description may
    // contain the word either.
    EXPECT_EQ(usageText("corvane").find("version"), std::string::npos);
}

// A leading 0 without a letter means octal, so "08" fails on its second digit while "0o17" gives
// 15. The limits are tested on both sides: the negative range reaches one further than the
// positive, so the sign matters when judging overflow.
TEST(CommandLine, Integers) {
    struct Case {
        const char* in;
        bool ok;
        // Read for accepted inputs; err is read for refused ones.
        int64_t want;
        const char* err;
    };
    const Case cases[] = {
        {"0", true, 0, ""},
        {"-0", true, 0, ""},
        {"+7", true, 7, ""},
        {"0o17", true, 15, ""},
        {"0X1f", true, 31, ""},
        {"0x_1", true, 1, ""},
        {"1_000", false, 0, "parse error"},  // underscores need a base prefix
        {"0x", false, 0, "parse error"},
        {"08", false, 0, "parse error"},
        {"1__0", false, 0, "parse error"},
        {"", false, 0, "parse error"},
        {"9223372036854775807", true, INT64_MAX, ""},
        {"-9223372036854775808", true, INT64_MIN, ""},
        {"-9223372036854775809", false, 0, "value out of range"},
        {"0xFFFFFFFFFFFFFFFFFF", false, 0, "value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        int64_t v = 0;
        std::string err;
        ASSERT_EQ(parseInt64(c.in, v, err), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.want);
        } else {
            EXPECT_EQ(err, c.err);
        }
    }
}

// Units add up: "1h2m3s" is 3723 seconds, and 4 ms, 5 us and 6 ns bring it to 3'723'004'005'006. A
// number needs a unit unless it is a bare 0. "3000000h" is about 1.08e19 ns, above the int64_t
// limit of about 9.22e18.
TEST(CommandLine, Durations) {
    struct Case {
        const char* in;
        bool ok;
        int64_t ns;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"10s", true, 10'000'000'000},
        {"5m", true, 300'000'000'000},
        {"1.5h", true, 5'400'000'000'000},
        {"-90s", true, -90'000'000'000},
        {"1h2m3s4ms5us6ns", true, 3'723'004'005'006},
        {"2\xC2\xB5s", true, 2000},
        {".5s", true, 500'000'000},
        {"1.s", true, 1'000'000'000},
        {"", false, 0},
        {"10", false, 0},
        {"s", false, 0},
        {"1x", false, 0},
        {".s", false, 0},
        {"3000000h", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // No row expects -1, so the "0" row proves that the parser wrote its result.
        int64_t v = -1;
        ASSERT_EQ(parseDuration(c.in, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.ns);
        }
    }
}

}  // namespace
}  // namespace corvane::app
