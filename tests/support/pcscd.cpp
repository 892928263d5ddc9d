#include "pcscd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::test {

namespace {
std::unique_ptr<Process>& daemon() {
    static std::unique_ptr<Process> d;
    return d;
}
bool gIsolated = false;
int gBasePort = 0;
std::string gWhy = "pcscd was not started";

const char* kPcscd = "/usr/sbin/pcscd";
// A pcscd under load takes seconds to set its readers up; one that has not
// in this long is stuck.
constexpr std::chrono::milliseconds kStartLimit = 20s;
std::chrono::milliseconds gStartLimit = kStartLimit;
std::string gProgram = kPcscd;
const char* kDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
const char* kUnshare = "/usr/bin/unshare";
// Set across our own re-execution: "<pid> <mount namespace before>".
const char* kMarker = "CORVANE_TEST_MOUNT_NS";

std::string makeDir(const char* tmpl) {
    std::string t = tmpl;
    char* d = mkdtemp(t.data());
    return d ? std::string(d) : std::string();
}

std::string mountNamespace() {
    char buf[128];
    ssize_t n = readlink("/proc/self/ns/mnt", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs argv quietly; true if it exits 0.
bool succeeds(const std::vector<const char*>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        std::vector<char*> args;
        for (const char* a : argv) args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool socketUp() {
    struct stat st;
    return stat("/run/pcscd/pcscd.comm", &st) == 0;
}

// Nothing holds port on 127.0.0.1, not even a connection in TIME_WAIT (no
// SO_REUSEADDR here, as in the reader driver).
bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Process pid listens on TCP port: a listening socket of /proc/net/tcp* on
// that port is one of its descriptors. A connection to the port would do as
// well, but the driver would take it for a card.
bool listens(pid_t pid, int port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return false;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char buf[64];
        ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf);
        if (n <= 0) continue;
        const std::string target(buf, static_cast<std::size_t>(n));
        for (const auto& i : inodes) found = found || target == i;
    }
    closedir(d);
    return found;
}

// pcscd in the foreground with the reader files of confDir. It logs to its
// standard output, which sh's exec puts where we read: on standard error.
std::unique_ptr<Process> runPcscd(const std::string& confDir) {
    return Process::start(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&2", gProgram, "-f", "-t", "512", "-c", confDir}, {},
        true);
}

enum class Startup { Ready, Failed, Late };

// Waits until the pcscd of p is ready for the tests: its socket is up and,
// with a reader on card ports base and base + 1, it listens on both (pcsc-lite
// 1.9 sets its readers up before it opens its socket; other versions may
// not). It has failed once it has ended, or has said that its reader could
// not be opened: the driver could not bind a port that another program took
// since our probe.
Startup awaitReady(Process& p, int base, std::chrono::steady_clock::time_point deadline) {
    const std::string failed = "Failed (/dev/null:" + std::to_string(base) + ")";
    for (;;) {
        if (p.waitExit(0ms)) return Startup::Failed;
        if (base != 0 && p.err().find(failed) != std::string::npos) return Startup::Failed;
        if (socketUp() && (base == 0 || (listens(p.pid(), base) && listens(p.pid(), base + 1))))
            return Startup::Ready;
        if (std::chrono::steady_clock::now() >= deadline) return Startup::Late;
        std::this_thread::sleep_for(10ms);
    }
}

std::string lateText(std::chrono::steady_clock::time_point began) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
    return "pcscd was not ready (its socket and its readers' card ports) within " +
           std::to_string(ms) + " ms";
}

}  // namespace

void Pcscd::isolate(char** argv) {
    if (const char* mark = std::getenv(kMarker)) {
        const std::string m = mark;
        unsetenv(kMarker);  // not for the programs we start
        const auto sp = m.find(' ');
        if (sp != std::string::npos && m.substr(0, sp) == std::to_string(getpid())) {
            // Never cover the workstation's /run/pcscd.
            if (mountNamespace() == m.substr(sp + 1)) {
                gWhy = "unshare left the tests in the workstation's mount namespace";
                return;
            }
            mkdir("/run", 0755);
            mkdir("/run/pcscd", 0755);
            if (mount("tmpfs", "/run/pcscd", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                      "mode=0755") != 0) {
                gWhy = std::string("cannot mount a tmpfs on /run/pcscd: ") + std::strerror(errno);
                return;
            }
            gIsolated = true;
            return;
        }
    }
    if (geteuid() != 0) {
        gWhy =
            "a pcscd of the tests' own needs root (a mount namespace with a tmpfs on /run/pcscd)";
        return;
    }
    if (access(kUnshare, X_OK) != 0) {
        gWhy = "a pcscd of the tests' own needs /usr/bin/unshare (util-linux)";
        return;
    }
    // Where namespaces are not allowed, unshare would fail after our exec.
    if (!succeeds({kUnshare, "-m", "--propagation", "private", "true"})) {
        gWhy = "unshare -m fails here: no mount namespace for a pcscd of the tests' own";
        return;
    }
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        gWhy = "cannot find our own executable to run it again under unshare";
        return;
    }
    exe[n] = '\0';
    setenv(kMarker, (std::to_string(getpid()) + " " + mountNamespace()).c_str(), 1);
    std::vector<char*> args{
        const_cast<char*>(kUnshare),  const_cast<char*>("-m"), const_cast<char*>("--propagation"),
        const_cast<char*>("private"), const_cast<char*>("--"), exe};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    execv(kUnshare, args.data());
    unsetenv(kMarker);
    gWhy = std::string("cannot run unshare: ") + std::strerror(errno);
}

bool Pcscd::isolated() {
    return gIsolated;
}

bool Pcscd::running() {
    return daemon() != nullptr && !daemon()->waitExit(0ms);
}

pid_t Pcscd::pid() {
    return running() ? daemon()->pid() : -1;
}

int Pcscd::cardPort(int reader) {
    return gBasePort ? gBasePort + reader : 0;
}

std::string Pcscd::why() {
    return gWhy;
}

bool Pcscd::start() {
    if (!gIsolated) return false;  // gWhy says why
    if (access(gProgram.c_str(), X_OK) != 0 || access(kDriver, R_OK) != 0) {
        gWhy = "needs pcscd and the vpcd driver (packages pcscd, vsmartcard-vpcd)";
        return false;
    }
    stop();
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + bound(gStartLimit);
    static const std::string dir = makeDir("/tmp/corvane-pcscd-XXXXXX");
    // Card port pairs from a place of this process's own in 20000-32759, so
    // that test runs side by side try different ones first; each start takes
    // the next pair, as the last one may linger in TIME_WAIT. They stay below
    // the local ports of outgoing connections (32768 on), which a busy
    // machine's connections could take between the check and the bind.
    static int next = 2 * (getpid() % 6380);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int base = 20000 + next;
        next = (next + 2) % 12760;
        if (!portFree(base) || !portFree(base + 1)) continue;
        {
            // The driver reads the port after the colon (strtol, base 0: no
            // leading zero); the next port is the second reader's.
            std::ofstream conf(dir + "/vpcd", std::ios::trunc);
            conf << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << base << "\nLIBPATH "
                 << kDriver << "\nCHANNELID " << base << "\n";
        }
        // Our tmpfs: whatever is left there is from a pcscd of ours.
        unlink("/run/pcscd/pcscd.comm");
        unlink("/run/pcscd/pcscd.pid");
        daemon() = runPcscd(dir);
        const Startup got = awaitReady(*daemon(), base, deadline);
        if (got == Startup::Ready) {
            gBasePort = base;
            return true;
        }
        stop();
        if (got == Startup::Late) {
            gWhy = lateText(began);
            return false;
        }
    }
    gWhy = "pcscd with the vpcd driver could not listen on a free pair of card ports";
    return false;
}

bool Pcscd::startWithoutReaders() {
    if (!gIsolated || access(gProgram.c_str(), X_OK) != 0) return false;
    stop();
    unlink("/run/pcscd/pcscd.comm");
    unlink("/run/pcscd/pcscd.pid");
    const auto began = std::chrono::steady_clock::now();
    daemon() = runPcscd(emptyConfigDir());
    gBasePort = 0;
    if (awaitReady(*daemon(), 0, began + bound(gStartLimit)) == Startup::Ready) return true;
    gWhy = running() ? lateText(began) : "pcscd without readers ended at its start";
    stop();
    return false;
}

void Pcscd::stop() {
    if (daemon()) {
        daemon()->kill(15);
        if (!daemon()->waitExit(5s)) daemon()->kill(9);
        daemon()->waitExit(5s);
        daemon().reset();
    }
}

void Pcscd::setStartLimit(std::chrono::milliseconds limit) {
    gStartLimit = limit;
}

void Pcscd::setProgram(const std::string& path) {
    gProgram = path;
}

void Pcscd::resetStart() {
    gStartLimit = kStartLimit;
    gProgram = kPcscd;
}

std::string Pcscd::emptyConfigDir() {
    static std::string dir = makeDir("/tmp/corvane-pcscd-empty-XXXXXX");
    return dir;
}

}  // namespace corvane::test
