// Time from starting the service to its first /health answer, over N runs,
// each on a port that was free just before.
// Usage: startup_time BINARY RUNS [OPTION...]   (the service's options; -mock
// when none are given)
// Prints one JSON object on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "json_line.h"
#include "process.h"

namespace asio = boost::asio;
using corvane::bench::rounded;

// Starts the service afresh for each run, polls it over plain HTTP until the health answer
// appears, records the elapsed milliseconds and kills it. The clock starts before fork, so the
// time covers process creation and exec as well as the service's own start. Each child is reaped
// before the next run begins, so runs do not overlap.
int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: %s BINARY RUNS [OPTION...]\n", argv[0]), 2;
    const int runs = std::max(1, std::atoi(argv[2]));
    std::vector<std::string> options(argv + 3, argv + argc);
    if (options.empty()) options.push_back("-mock");
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const int port = corvane::test::freePort();
        const std::string portText = std::to_string(port);
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = ::open("/dev/null", 1);
            dup2(fd, 2);
            std::vector<std::string> words{argv[1]};
            words.insert(words.end(), options.begin(), options.end());
            // Placed last because a later -port replaces an earlier one when the service parses
            // its options.
            words.insert(words.end(), {"-port", portText});
            std::vector<char*> args;
            // These pointers lead into the strings of words, which must not change from here to
            // execv.
            for (auto& w : words) args.push_back(w.data());
            args.push_back(nullptr);
            execv(argv[1], args.data());
            // Reached only when execv fails; _exit leaves without running the parent's exit
            // handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        for (;;) {
            asio::io_context ioc;
            asio::ip::tcp::socket s(ioc);
            boost::system::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
            if (ec) {
                // A failed connection usually means that the service is not listening yet, but a
                // child that has exited never will, so the loop must end.
                if (waitpid(pid, nullptr, WNOHANG) == pid)
                    return std::fprintf(stderr, "%s exited before it answered\n", argv[1]), 1;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            std::string req =
                "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
            asio::write(s, asio::buffer(req), ec);
            std::string out;
            asio::read(s, asio::dynamic_buffer(out), ec);
            if (out.find("{\"status\":\"ok\"}") != std::string::npos) break;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Sorting puts the extremes at the ends; with an even count the median taken is the upper
    // middle one, such as index 2 of 4.
    std::sort(ms.begin(), ms.end());
    corvane::bench::printLine({
        {"runs", runs},
        {"median_ms", rounded(ms[ms.size() / 2], 2)},
        {"min_ms", rounded(ms.front(), 2)},
        {"max_ms", rounded(ms.back(), 2)},
    });
}
