#include "pcscd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace corvane::test {

namespace {
std::unique_ptr<Process>& daemon() {
    static std::unique_ptr<Process> d;
    return d;
}

const char* kDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

std::string makeDir(const char* tmpl) {
    std::string t = tmpl;
    char* d = mkdtemp(t.data());
    return d ? std::string(d) : std::string();
}

bool socketUp() {
    struct stat st;
    return stat("/run/pcscd/pcscd.comm", &st) == 0;
}
bool cardPortOpen() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(0x9C40);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // The driver takes the probe for a card; let it see the card leave again.
    if (ok) std::this_thread::sleep_for(600ms);
    return ok;
}
}  // namespace

bool Pcscd::running() { return daemon() != nullptr && !daemon()->waitExit(0ms); }

bool Pcscd::start() {
    if (access("/usr/sbin/pcscd", X_OK) != 0 || access(kDriver, R_OK) != 0) return false;
    std::system("pkill -x pcscd >/dev/null 2>&1; sleep 0.2; pkill -9 -x pcscd >/dev/null 2>&1");
    std::string dir = makeDir("/tmp/corvane-pcscd-XXXXXX");
    {
        std::ofstream conf(dir + "/vpcd");
        conf << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:0x9C40\nLIBPATH " << kDriver
             << "\nCHANNELID 0x9C40\n";
    }
    // The reader driver cannot bind its card port while an old connection to
    // it lingers in TIME_WAIT: start again until the port answers.
    for (int attempt = 0; attempt < 70; ++attempt) {
        unlink("/run/pcscd/pcscd.comm");
        daemon() = Process::start({"/usr/sbin/pcscd", "-f", "-c", dir});
        for (int i = 0; i < 300 && !socketUp(); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        if (socketUp() && cardPortOpen()) return true;
        stop();
        std::this_thread::sleep_for(1s);
    }
    return false;
}

void Pcscd::stop() {
    if (daemon()) {
        daemon()->kill(15);
        daemon()->waitExit(5s);
        daemon().reset();
    }
}

std::string Pcscd::emptyConfigDir() {
    static std::string dir = makeDir("/tmp/corvane-pcscd-empty-XXXXXX");
    return dir;
}

std::unique_ptr<Process> startServiceWithEmptyPcscd(const std::vector<std::string>& args) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) return nullptr;
    std::string script =
        "mkdir -p /run/pcscd && mount -t tmpfs tmpfs /run/pcscd || exit 99; "
        "/usr/sbin/pcscd -f -c " + Pcscd::emptyConfigDir() + " >/dev/null 2>&1 & "
        "d=$!; for i in $(seq 100); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.02; done; "
        "sleep 0.2; \"$@\"; rc=$?; kill $d; wait $d; exit $rc";
    std::vector<std::string> argv{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                  "-c", script, "sh", CORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::start(argv);
}

}  // namespace corvane::test
