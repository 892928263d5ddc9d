#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>

#include "failure.h"
#include "ws_client.h"

namespace corvane::test {

namespace {
FailureCheck failureCheck = nullptr;
}  // namespace

void setFailureCheck(FailureCheck check) {
    failureCheck = check;
}

// With no check set this is false, so destructors print nothing.
bool currentTestFailed() {
    return failureCheck && failureCheck();
}

namespace {

// argv with the service's binary, its first word, replaced by the command
// that CORVANE_SERVICE_COMMAND names, words apart ("wine .../corvane.exe":
// the Windows build under Wine); as it is without one.
std::vector<std::string> withServiceCommand(std::vector<std::string> argv) {
    const char* command = std::getenv("CORVANE_SERVICE_COMMAND");
    if (!command || !*command || argv.empty() || argv[0] != CORVANE_BINARY) return argv;
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    argv.erase(argv.begin());
    argv.insert(argv.begin(), words.begin(), words.end());
    return argv;
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& program, const Env& env,
                                        bool endWithUs) {
    const std::vector<std::string> argv = withServiceCommand(program);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    auto p = std::unique_ptr<Process>(new Process);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (endWithUs) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
        }
        dup2(fds[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    p->pid_ = pid;
    p->errFd_ = fds[0];
    p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
    return p;
}

void Process::readLoop() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(errFd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(m_);
        err_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
    std::lock_guard lock(m_);
    eof_ = true;
    cv_.notify_all();
}

Process::~Process() {
    // The order matters: the kill lets the pipe close, which ends readLoop, so that the join can
    // return. Only then is the descriptor closed, and err_ can be read without the lock.
    kill();
    waitExit(5s);
    if (reader_.joinable()) reader_.join();
    if (errFd_ >= 0) close(errFd_);
    // A failed test shows what its programs said: often the only clue when a
    // check fails on a loaded machine.
    if (currentTestFailed()) {
        constexpr std::size_t kTail = 16384;
        // With 20000 bytes held, printing begins at offset 3616.
        const std::size_t from = err_.size() > kTail ? err_.size() - kTail : 0;
        std::fprintf(stderr, "--- standard error of pid %d%s ---\n%s--- end of pid %d ---\n",
                     static_cast<int>(pid_), from ? " (its end)" : "", err_.c_str() + from,
                     static_cast<int>(pid_));
    }
}

bool Process::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                      std::size_t from) {
    std::unique_lock lock(m_);
    // A process that has closed its standard error will write nothing more.
    cv_.wait_for(lock, timeout,
                 [&] { return eof_ || err_.find(needle, from) != std::string::npos; });
    // Searched again because the wait also ends at end of file or on timeout. An offset past the
    // end of the text finds nothing.
    return err_.find(needle, from) != std::string::npos;
}

bool Process::waitForCount(const std::string& needle, std::size_t n,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t count = 0;
        // Moving on by one character counts overlapping matches too: "aa" is in "aaa" twice.
        for (auto pos = err_.find(needle); pos != std::string::npos;
             pos = err_.find(needle, pos + 1))
            ++count;
        return count >= n;
    });
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
    // A reaped child cannot be waited for again, so the first result is kept for later calls.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A program killed by signal 9 gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Let the reader collect what was written before the end.
            std::unique_lock lock(m_);
            // Bounded, as a child of the ended process may still hold the pipe open.
            cv_.wait_for(lock, 2s, [&] { return eof_; });
            return status_;
        }
        if (r < 0) return std::nullopt;
        // Checked after waitpid, so a timeout of 0 ms still looks once.
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string Process::err() {
    std::lock_guard lock(m_);
    return err_;
}

void Process::kill(int sig) {
    // Once reaped, the process id may belong to another program, so nothing is sent.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::chrono::milliseconds bound(std::chrono::milliseconds ms) {
    const char* scale = std::getenv("CORVANE_TIME_SCALE");
    // A scale of 3 turns 5 s into 15 s; text that is no number, zero or a negative number leaves
    // the bound as it is.
    return scale ? ms * std::max(1, std::atoi(scale)) : ms;
}

int freePort() {
    boost::asio::io_context ctx;
    // Port 0 lets the kernel choose; the acceptor closes on return, leaving the port for the
    // caller to bind.
    boost::asio::ip::tcp::acceptor a(
        ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

namespace {

// A folder for the test run's own, removed when it ends.
struct RunFolder {
    std::string path;
    RunFolder() {
        char name[] = "/tmp/corvane-test-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~RunFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

Process::Env isolatedEnv(const Process::Env& env) {
    // Made at the first call and shared by every later one in this run.
    static RunFolder folder;
    Process::Env out{{"XDG_CONFIG_HOME", folder.path + "/config"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.path + "/no-bus"}};
    // The caller's entries come last: start() sets them in order with overwriting, so they win
    // over the defaults.
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

std::unique_ptr<Process> startService(const std::vector<std::string>& args,
                                      const Process::Env& env) {
    std::vector<std::string> argv{CORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::start(argv, isolatedEnv(env));
    p->waitFor("Corvane starting on", 5s);
    return p;
}

namespace {

std::unique_ptr<Process> startOnFreePort(int& port, std::vector<std::string> args,
                                         const std::vector<std::string>& extra,
                                         const Process::Env& env = {}) {
    port = freePort();
    args.insert(args.end(), {"-port", std::to_string(port)});
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = startService(args, env);
    // The start-up line comes just before the bind; wait until it answers.
    waitListening(port);
    return p;
}

}  // namespace

std::unique_ptr<Process> startMock(int& port, std::vector<std::string> extra,
                                   const Process::Env& env) {
    return startOnFreePort(port, {"-mock"}, extra, env);
}

std::unique_ptr<Process> startReal(int& port, std::vector<std::string> extra) {
    return startOnFreePort(port, {}, extra);
}

// The first 20 characters are cut; a 25-character line keeps its last 5, and a shorter one stays
// whole.
std::vector<std::string> logLines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
}

}  // namespace corvane::test

namespace corvane::test {

Ran runToEnd(const std::vector<std::string>& argv, const Process::Env& env) {
    Ran r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    std::vector<std::string> args = withServiceCommand(argv);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execvp(raw[0], raw.data());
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
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

std::string fileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

}  // namespace corvane::test
