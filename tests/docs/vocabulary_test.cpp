// PC/SC's statuses have one table (pcsc/statuses.h); the client's table and
// declarations, the protocol reference and the card scripts hold its names
// and codes: every name in each, none besides, the same codes.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <PCSC/winscard.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pcsc/statuses.h"
#include "readers/card_script.h"

namespace corvane {
namespace {

std::string readSource(const std::string& path) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string hex(uint32_t code) {
    return fmt::format("0x{:08X}", code);
}

// A row as text: "0x8010000B SCARD_E_SHARING_VIOLATION sharing-violation".
using Rows = std::set<std::string>;
std::string rowText(const std::string& code, const std::string& constant, const std::string& name) {
    return code + " " + constant + " " + (name.empty() ? "(none)" : name);
}

Rows tableRows() {
    Rows out;
    for (const auto& r : pcsc::statusTable())
        out.insert(rowText(hex(r.code), std::string(r.constant), std::string(r.name)));
    return out;
}

// name -> its codes, in the table's order.
std::map<std::string, std::vector<std::string>> tableNames() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : pcsc::statusTable())
        if (!r.name.empty()) out[std::string(r.name)].push_back(hex(r.code));
    return out;
}

TEST(Vocabulary, TheClientsTableHoldsTheSameRows) {
    const std::string js = readSource("clients/js/src/codes.js");
    const std::regex row(
        R"(\{ code: (0x[0-9A-F]{8}), constant: '(\w+)', name: (?:'([a-z-]+)'|null))");
    Rows client;
    std::size_t lines = 0;
    for (std::sregex_iterator it(js.begin(), js.end(), row), end; it != end; ++it, ++lines)
        client.insert(rowText((*it)[1], (*it)[2], (*it)[3]));
    EXPECT_EQ(lines, client.size()) << "a row given twice in codes.js";
    EXPECT_EQ(client, tableRows());
}

TEST(Vocabulary, TheDeclarationsNameEveryName) {
    const std::string dts = readSource("clients/js/src/smartcard.d.ts");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dts, m, std::regex(R"(type SmartCardResponseCode =([^;]*);)")))
        << "no SmartCardResponseCode in smartcard.d.ts";
    const std::string uni = m[1];
    std::set<std::string> declared;
    const std::regex word(R"('([a-z-]+)')");
    for (std::sregex_iterator it(uni.begin(), uni.end(), word), end; it != end; ++it)
        declared.insert((*it)[1]);
    std::set<std::string> names;
    for (const auto& [name, codes] : tableNames()) names.insert(name);
    EXPECT_EQ(declared, names);
}

// The reference's two tables: the names with their codes, and the refusals
// with code, constant and name.
TEST(Vocabulary, TheProtocolReferenceAgrees) {
    std::istringstream doc(readSource("docs/protocol.md"));
    const std::regex nameRow(R"(^\| `([a-z-]+)` \| (`0x[0-9A-F]{8}`(?:, `0x[0-9A-F]{8}`)*) \|$)");
    const std::regex refusalRow(R"(^\| `(0x[0-9A-F]{8})` \((\w+)\) \| (?:`([a-z-]+)`)? \| .*\|$)");
    const std::regex code(R"(0x[0-9A-F]{8})");
    std::map<std::string, std::vector<std::string>> named;
    std::size_t refusals = 0;
    const Rows rows = tableRows();
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (std::regex_match(line, m, nameRow)) {
            const std::string list = m[2];
            auto& codes = named[m[1]];
            EXPECT_TRUE(codes.empty()) << "a second row for " << m[1];
            for (std::sregex_iterator it(list.begin(), list.end(), code), end; it != end; ++it)
                codes.push_back(it->str());
        } else if (std::regex_match(line, m, refusalRow)) {
            ++refusals;
            EXPECT_TRUE(rows.count(rowText(m[1], m[2], m[3])))
                << "a refusal the table does not have: " << rowText(m[1], m[2], m[3]);
        }
    }
    EXPECT_EQ(named, tableNames());
    EXPECT_GT(refusals, 0u) << "no refusal table in docs/protocol.md";
}

// A fault of a card script may name any status as the answers name it.
TEST(Vocabulary, ACardScriptsFaultTakesEveryName) {
    for (const auto& [name, codes] : tableNames()) {
        SCOPED_TRACE(name);
        const auto loaded = readers::script::parse(
            R"({"readers": [{"name": "r"}], "faults": [{"reader": "r", "call": "transmit", "status": ")" +
                name + R"("}]})",
            "cards.json");
        ASSERT_TRUE(loaded.script) << loaded.error;
        EXPECT_EQ(hex(static_cast<uint32_t>(loaded.script->faults.at(0).status)), codes.front());
    }
}

// The table's words are pcsc-lite's, which the service's lines gave before
// it had a table, and which it gives on every system now.
TEST(Vocabulary, TheWordsArePcscLites) {
    for (const auto& r : pcsc::statusTable())
        EXPECT_EQ(r.text, pcsc_stringify_error(static_cast<LONG>(r.code))) << hex(r.code);
}

}  // namespace
}  // namespace corvane
