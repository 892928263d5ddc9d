// The protocol reference has one section per method of the method table, and
// none for a method the service does not have.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "methods/table.h"

namespace corvane::methods {
namespace {

// The "### Name" headings under every "## Methods..." heading, outside code
// blocks (where a line may begin with "###" for other reasons).
std::vector<std::string> methodSections(std::istream& doc) {
    std::vector<std::string> out;
    bool inMethods = false, inCode = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("```", 0) == 0) inCode = !inCode;
        if (inCode) continue;
        if (line.rfind("## ", 0) == 0)
            inMethods = line.rfind("## Methods", 0) == 0;
        else if (inMethods && line.rfind("### ", 0) == 0)
            out.push_back(line.substr(4));
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

TEST(ProtocolDoc, OneSectionPerMethod) {
    std::ifstream doc(CORVANE_SOURCE_DIR "/docs/protocol.md");
    ASSERT_TRUE(doc) << "cannot read docs/protocol.md";
    const std::vector<std::string> sections = methodSections(doc);

    std::set<std::string> rows;
    for (const auto& row : methodTable()) rows.emplace(row.name);

    std::vector<std::string> missing, extra;
    for (const auto& name : rows)
        if (std::find(sections.begin(), sections.end(), name) == sections.end())
            missing.push_back(name);
    std::set<std::string> seen;
    for (const auto& name : sections)  // a second section of a method counts as extra
        if (!rows.count(name) || !seen.insert(name).second) extra.push_back(name);

    EXPECT_TRUE(missing.empty()) << "methods without a section: " << joined(missing);
    EXPECT_TRUE(extra.empty()) << "sections that name no method (or repeat one): " << joined(extra);
}

}  // namespace
}  // namespace corvane::methods
