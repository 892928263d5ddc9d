// The folders of src/ stack as docs/architecture.md draws them: each file
// includes only its own folder and the folders below it, and every folder
// has its row in the note's table.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Folder -> the folders its row says it depends on.
std::map<std::string, std::set<std::string>> folderTable() {
    std::ifstream doc(CORVANE_SOURCE_DIR "/docs/architecture.md");
    std::map<std::string, std::set<std::string>> out;
    const std::regex row(R"(^\| `src/([a-z_]+)/` \|.*\| ([^|]*) \|$)");
    const std::regex word(R"([a-z_]+)");
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        auto& deps = out[m[1]];
        const std::string list = m[2];
        if (list == "nothing of ours") continue;
        for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it)
            deps.insert(it->str());
    }
    return out;
}

// What a folder may include: itself and everything below it.
std::set<std::string> below(const std::map<std::string, std::set<std::string>>& table,
                            const std::string& folder) {
    std::set<std::string> seen{folder};
    std::vector<std::string> todo{folder};
    while (!todo.empty()) {
        const std::string f = todo.back();
        todo.pop_back();
        auto it = table.find(f);
        if (it == table.end()) continue;
        for (const auto& d : it->second)
            if (seen.insert(d).second) todo.push_back(d);
    }
    return seen;
}

TEST(Layers, IncludesGoOnlyDownTheStack) {
    const auto table = folderTable();
    ASSERT_FALSE(table.empty()) << "no folder table in docs/architecture.md";
    const fs::path src = fs::path(CORVANE_SOURCE_DIR) / "src";
    const std::regex include(R"re(^#include "([a-z_]+)/)re");
    for (const auto& dir : fs::directory_iterator(src)) {
        if (!dir.is_directory()) continue;
        const std::string folder = dir.path().filename();
        SCOPED_TRACE(folder);
        ASSERT_TRUE(table.count(folder)) << "src/" << folder << "/ has no row in the table";
        const auto allowed = below(table, folder);
        for (const auto& file : fs::directory_iterator(dir.path())) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                EXPECT_TRUE(allowed.count(m[1]))
                    << file.path().filename().string() << " includes " << m[1] << "/";
            }
        }
    }
}

}  // namespace
}  // namespace corvane
