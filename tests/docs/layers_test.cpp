// The folders of src/ stack as docs/architecture.md draws them: each file
// includes only its own folder and the folders below it (but those its row
// reaches only through another), every folder has its row in the note's
// table, and the operating system's headers are included only by the
// platform's implementations (src/platform/<system>/).
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A folder's row: the folders it depends on, and those below them that it
// may reach only through them ("methods; not readers": what it knows of
// readers/ comes through methods/).
struct Row {
    std::set<std::string> deps;
    std::set<std::string> hidden;
};

// Folder ("connection", "platform/linux") -> its row.
std::map<std::string, Row> folderTable() {
    std::ifstream doc(CORVANE_SOURCE_DIR "/docs/architecture.md");
    std::map<std::string, Row> out;
    const std::regex row(R"(^\| `src/([a-z_/]+)/` \|.*\| ([^|;]*)(?:; not ([^|]*))? \|$)");
    const std::regex word(R"([a-z_/]+)");
    const auto words = [&](const std::string& list, std::set<std::string>& into) {
        for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it)
            into.insert(it->str());
    };
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        Row& r = out[m[1]];
        if (m[2] != "nothing of ours") words(m[2], r.deps);
        words(m[3], r.hidden);
    }
    return out;
}

// What a folder may include: itself and everything below it, but what its
// row hides.
std::set<std::string> below(const std::map<std::string, Row>& table, const std::string& folder) {
    std::set<std::string> seen{folder};
    std::vector<std::string> todo{folder};
    while (!todo.empty()) {
        const std::string f = todo.back();
        todo.pop_back();
        auto it = table.find(f);
        if (it == table.end()) continue;
        for (const auto& d : it->second.deps)
            if (seen.insert(d).second) todo.push_back(d);
    }
    if (auto it = table.find(folder); it != table.end())
        for (const auto& h : it->second.hidden) seen.erase(h);
    return seen;
}

// Every file of src/ by its folder, relative to src/ ("platform/linux").
std::map<std::string, std::vector<fs::path>> sourceFolders() {
    const fs::path src = fs::path(CORVANE_SOURCE_DIR) / "src";
    std::map<std::string, std::vector<fs::path>> out;
    for (const auto& f : fs::recursive_directory_iterator(src))
        if (f.is_regular_file())
            out[f.path().parent_path().lexically_relative(src).generic_string()].push_back(
                f.path());
    return out;
}

// The platform's implementation of one system: a folder below src/platform/.
bool platformImplementation(const std::string& folder) {
    return folder.rfind("platform/", 0) == 0;
}

TEST(Layers, IncludesGoOnlyDownTheStack) {
    const auto table = folderTable();
    ASSERT_FALSE(table.empty()) << "no folder table in docs/architecture.md";
    const std::regex include(R"re(^#include "(.+)/[^/]+")re");
    for (const auto& [folder, files] : sourceFolders()) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(table.count(folder)) << "src/" << folder << "/ has no row in the table";
        const auto allowed = below(table, folder);
        for (const auto& file : files) {
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                EXPECT_TRUE(allowed.count(m[1]))
                    << file.filename().string() << " includes " << m[1] << "/";
            }
        }
    }
}

// The system's headers (a name, or the start of one): only the platform's
// implementation of a system includes them, and of its interfaces only
// pcsc_api.h, which is the system's PC/SC API itself, SCard calls, types and
// constants, for pcsc/ and the folders above it.
const std::vector<std::string> kSystemHeaders = {
    "sys/",       "poll.h",    "systemd/",   "fcntl.h",    "pwd.h",     "signal.h",
    "csignal",    "malloc.h",  "sched.h",    "pthread.h",  "unistd.h",  "netdb.h",
    "arpa/",      "netinet/",  "dirent.h",   "dlfcn.h",    "PCSC/",     "winscard.h",
    "winsmcrd.h", "windows.h", "winsock2.h", "ws2tcpip.h", "mswsock.h",
};
const std::map<std::string, std::set<std::string>> kPlatformInterfacesOwn = {
    {"pcsc_api.h", {"PCSC/", "winscard.h", "winsmcrd.h"}},
};

TEST(Layers, OnlyThePlatformIncludesTheSystemsHeaders) {
    const std::regex include(R"re(^\s*#\s*include\s*<([^>]+)>)re");
    for (const auto& [folder, files] : sourceFolders()) {
        if (platformImplementation(folder)) continue;
        SCOPED_TRACE(folder);
        for (const auto& file : files) {
            const auto own = folder == "platform"
                                 ? kPlatformInterfacesOwn.find(file.filename().string())
                                 : kPlatformInterfacesOwn.end();
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                const std::string name = m[1];
                for (const auto& h : kSystemHeaders) {
                    if (name.rfind(h, 0) != 0) continue;
                    if (own != kPlatformInterfacesOwn.end() && own->second.count(h)) continue;
                    ADD_FAILURE() << file.filename().string() << " includes <" << name
                                  << ">: the platform's (src/platform/)";
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane
