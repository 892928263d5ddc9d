#pragma once
// What /proc says of a process, for the tests and the benchmarks that watch
// the service from outside.
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace corvane::test {

// A field of /proc/PID/status ("VmRSS:") in its unit, kB for the Vm ones;
// -1 when the process or the field is not there.
long statusField(pid_t pid, const char* key);
long rssKiB(pid_t pid);
// The peak resident memory (VmHWM) and the thread count.
long peakRssKiB(pid_t pid);
int threadCount(pid_t pid);

// The processors each of its threads may run on, by thread id, as the kernel
// lists them ("3", "0-14").
std::map<pid_t, std::string> threadProcessors(pid_t pid);

// How often its threads have gone to sleep so far, summed over its threads:
// each such switch is a wake-up to come. A thread the scheduler puts aside
// for another is not counted: that is the machine's load, not the program.
long contextSwitches(pid_t pid);

// Its open descriptors; 0 when the process is not there.
std::size_t openDescriptors(pid_t pid);
// Those whose target begins with prefix ("socket:").
std::size_t openDescriptors(pid_t pid, const std::string& prefix);
// What each descriptor of pid refers to, one a line, for a failure message.
std::string descriptorList(pid_t pid);

}  // namespace corvane::test
