// A CPU-bound program: spins until it is stopped. The driver keeps it to one
// processor (its affinity is set before it starts); once spinning it prints
// {"pid","processor"} on standard output, the processor being where it runs.
// Usage: busy_loop
#include <sched.h>
#include <unistd.h>

#include "json_line.h"

int main() {
    corvane::bench::printLine({{"pid", getpid()}, {"processor", sched_getcpu()}});
    volatile unsigned long n = 0;
    for (;;) n = n + 1;
}
