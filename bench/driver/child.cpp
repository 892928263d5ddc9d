/*
 * Runs a program as a child process, with its streams wired to pipes, /dev/null or a file, and
 * reads its output as JSON, one object per line. The constructor forks and execs; readMore() then
 * moves output from the pipe into buffer_, from which nextObject() takes lines and readAll() takes
 * the rest. wait() keeps the exit status in status_, and stop() checks it before it signals.
 * runTool() joins these steps for a program that ends by itself: read objects, wait, then judge
 * the status.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/json/parse.hpp>

#include "figures.h"

namespace corvane::driver {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Child::Child(std::string name, const std::vector<std::string>& argv, ChildOptions options)
    : name_(std::move(name)) {
    int fds[2] = {-1, -1}, input[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the new program; the dup2() copies below lose that
    // flag, so just the standard streams carry over.
    if (options.captureOutput && pipe2(fds, O_CLOEXEC) != 0)
        throw RunError(name_ + ": no pipe: " + std::strerror(errno));
    if (options.takesInput && pipe2(input, O_CLOEXEC) != 0)
        throw RunError(name_ + ": no pipe: " + std::strerror(errno));
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw RunError(name_ + ": cannot fork: " + std::strerror(errno));
    if (pid_ == 0) {
        // A driver that dies takes its children along.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal would come, so the child checks
        // that its parent is still the one that forked it.
        if (getppid() != parent) _exit(127);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(options.takesInput ? input[0] : devnull, STDIN_FILENO);
        dup2(options.captureOutput ? fds[1] : devnull, STDOUT_FILENO);
        // Must follow the dup2() onto STDOUT_FILENO, as it copies whatever that is at this moment.
        if (options.errorsToOutput) {
            dup2(STDOUT_FILENO, STDERR_FILENO);
        } else if (!options.errorPath.empty()) {
            const int err = open(options.errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) dup2(err, STDERR_FILENO);
        }
        if (!options.processors.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int p : options.processors) CPU_SET(p, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // A failed exec shows up as exit status 127 from wait(), not as an exception from the
        // constructor.
        _exit(127);
    }
    if (options.captureOutput) {
        // While the parent held this write end, reading would never reach the end of the output.
        close(fds[1]);
        out_ = fds[0];
    } else {
        eof_ = true;
    }
    if (options.takesInput) {
        close(input[0]);
        in_ = input[1];
    }
}

Child::~Child() {
    closeInput();
    stop();
    if (out_ >= 0) close(out_);
}

bool Child::send(const std::string& text) {
    for (std::size_t at = 0; in_ >= 0 && at < text.size();) {
        const ssize_t n = ::write(in_, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

void Child::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Does one poll and at most one read. False means timeout, error or end; callers look at eof_ to
// tell the end apart.
bool Child::readMore(Clock::time_point until) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{out_, POLLIN, 0};
    // A negative timeout would make poll() block without limit, so a passed deadline becomes 0,
    // which still picks up waiting data.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (r <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<json::object> Child::nextObject(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            const std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.empty()) continue;
            json::error_code ec;
            json::value v = json::parse(line, ec);
            if (ec || !v.is_object())
                throw RunError(name_ +
                               " printed a line that is not a JSON object: " + line.substr(0, 200));
            return std::move(v.get_object());
        }
        if (!readMore(until)) {
            // At the end, a leftover such as {"a":1} gets its newline and is parsed on the next
            // turn. On a timeout the partial line stays in buffer_ for a later call.
            if (eof_ && !buffer_.empty())
                buffer_ += '\n';  // a last line without its end
            else
                return std::nullopt;
        }
    }
}

std::string Child::readAll(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!eof_ && Clock::now() < until) readMore(until);
    if (!eof_)
        throw RunError(name_ + ": still writing after " + std::to_string(timeout.count() / 1000) +
                       " s");
    return std::exchange(buffer_, {});
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    const auto until = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 || Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void Child::stop() {
    if (pid_ <= 0 || wait(0ms)) return;
    kill(pid_, SIGTERM);
    if (!wait(5s)) {
        kill(pid_, SIGKILL);
        wait(5s);
    }
}

std::vector<json::object> runTool(const std::string& name, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout, ChildOptions options) {
    const auto until = Clock::now() + timeout;
    // Built before options is moved into the child below.
    const std::string errors = options.errorPath.empty() || options.errorPath == "/dev/null"
                                   ? std::string()
                                   : " (its standard error: " + options.errorPath + ")";
    Child c(name, argv, std::move(options));
    std::vector<json::object> out;
    while (auto o = c.nextObject(
               std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
        out.push_back(std::move(*o));
    const auto left =
        std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    // The extra 2 s let the program exit after its output ends: with a 10 s timeout and output
    // done at 4 s, this waits up to 8 s.
    const auto status = c.wait(left + 2s);
    if (!status) {
        c.stop();
        throw RunError(name + ": no result within " + std::to_string(timeout.count() / 1000) +
                       " s");
    }
    if (*status != 0)
        throw RunError(name + " exited with status " + std::to_string(*status) + errors);
    if (out.empty()) throw RunError(name + " printed no figures");
    return out;
}

}  // namespace corvane::driver
