#pragma once
// The command line: option table, parser and usage text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

struct Options {
    std::vector<uint32_t> allowControl;
    std::string allowedOrigins;
    bool debug = false;
    bool ephemeral = false;
    std::string host = "localhost";
    int64_t idleTimeoutNs = 300'000'000'000;
    unsigned ioThreads = 0;  // 0: following the connections (app::IoThreads)
    bool mock = false;
    std::string mockCards;  // a card script's path, or ""
    int pcscContexts = 64;
    bool pinThreads = false;
    std::string port;
    int64_t readerIndex = -1;
    std::string token;
};

struct ParseOutcome {
    enum class Kind { Run, Help, Version, Bad };
    Kind kind = Kind::Run;
    // For Help: the usage text. For Version: the version line. For Bad: the
    // message line and the usage text.
    std::string output;
};

// Parses args (without the program's name) into opts. Never writes anything.
ParseOutcome parseCommandLine(const std::vector<std::string>& args, std::string_view programName,
                              Options& opts);

std::string usageText(std::string_view programName);

// "corvane 0.9.0\n": the project's version, as the package and the client
// carry it.
std::string versionLine();

// Parsers of the value kinds, shared with the tests. They return false and an
// error text ("parse error", "value out of range") when the text is refused.
bool parseBool(std::string_view s, bool& out);
bool parseInt64(std::string_view s, int64_t& out, std::string& err);
bool parseDuration(std::string_view s, int64_t& outNs);
// A comma-separated list of unsigned 32-bit numbers, decimal or 0x hex.
bool parseCodeList(std::string_view s, std::vector<uint32_t>& out);

}  // namespace corvane::app
