// The test notification service as a program of its own: it answers every
// notification on the bus at argv[1] with the action argv[2], writes each
// notification's summary and body on standard output, a line each, and runs
// until it is ended by a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "notifications.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUS_ADDRESS ACTION\n", argv[0]);
        return 2;
    }
    auto server = corvane::test::FakeNotifications::start(argv[1]);
    if (!server) {
        std::fprintf(stderr, "cannot own the notification service's name on %s\n", argv[1]);
        return 1;
    }
    server->answerWith(argv[2]);
    std::printf("ready\n");
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (std::size_t shown = 0;;) {
        if (server->waitForPrompts(shown + 1, std::chrono::milliseconds(100))) {
            const auto prompts = server->prompts();
            for (; shown < prompts.size(); ++shown)
                std::printf("%s\n%s\n", prompts[shown].summary.c_str(),
                            prompts[shown].body.c_str());
            std::fflush(stdout);
        }
        timespec none{0, 0};
        if (sigtimedwait(&set, nullptr, &none) > 0) return 0;
    }
}
