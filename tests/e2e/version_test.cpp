// The real binary's -version: one line on standard output, for scripts and
// bug reports, and nothing else.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs argv to its end, standard output and error apart (both are short).
Ran runToEnd(const std::vector<std::string>& argv) {
    Ran r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    if (pipe2(err, O_CLOEXEC) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    for (auto [fd, text] : {std::pair{out[0], &r.out}, std::pair{err[0], &r.err}}) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text->append(buf, static_cast<std::size_t>(n));
        close(fd);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

std::string fileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

TEST(Version, OneLineOnStandardOutput) {
    // The project's version as CMakeLists.txt and the JavaScript client give it.
    std::smatch m;
    const std::string cmake = fileText(CORVANE_SOURCE_DIR "/CMakeLists.txt");
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(corvane VERSION ([0-9.]+))")));
    const std::string version = m[1].str();
    const std::string client = fileText(CORVANE_SOURCE_DIR "/clients/js/package.json");
    EXPECT_NE(client.find("\"version\": \"" + version + "\""), std::string::npos)
        << "clients/js/package.json has another version than " << version;

    for (const char* flag : {"-version", "--version"}) {
        SCOPED_TRACE(flag);
        // A mode and a bad port beside it: the version is printed, nothing is run.
        const Ran r = runToEnd({CORVANE_BINARY, "-mock", flag, "-port", "nonsense"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "corvane " + version + "\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace corvane::test
