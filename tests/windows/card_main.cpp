// The card of the Windows PC/SC probe, a Linux program:
//   windows_card PORT
// puts our virtual card in the vpcd reader whose card port is PORT; it
// answers each command with the command and 90 00. Prints "ready" once the
// reader has read its answer to reset, then each command in hexadecimal, a
// line each; takes the card out and ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "probe_card.h"
#include "vcard.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    // Blocked before the card's thread starts, so that it inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    namespace probe = corvane::test::probe;
    corvane::test::VirtualCard card(std::atoi(argv[1]));
    card.atr.assign(std::begin(probe::kAtr), std::end(probe::kAtr));
    card.setResponder([](const corvane::test::Bytes& command) {
        for (uint8_t b : command) std::printf("%02X", b);
        std::printf("\n");
        std::fflush(stdout);
        corvane::test::Bytes answer = command;
        answer.insert(answer.end(), std::begin(probe::kStatusOk), std::end(probe::kStatusOk));
        return answer;
    });
    if (!card.insert()) {
        std::fprintf(stderr, "the reader on port %s did not take the card\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    card.remove(false);
    return 0;
}
