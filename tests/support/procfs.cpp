#include "procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>

namespace corvane::test {

namespace {

// Calls fn with the name of each entry of dir but "." and "..".
void eachEntry(const std::string& dir, const std::function<void(const char*)>& fn) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') fn(e->d_name);
    closedir(d);
}

// What follows key ("VmRSS:") on its line of a status file, leading blanks
// dropped; nullopt when the file or the line is not there.
std::optional<std::string> statusValue(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    // A file that did not open fails at the first getline, so it ends at nullopt like a missing
    // line.
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0) {
            // With the key "VmRSS:", the line "VmRSS:   1234 kB" gives "1234 kB".
            const auto at = line.find_first_not_of(" \t", key.size());
            return at == std::string::npos ? std::string() : line.substr(at);
        }
    return std::nullopt;
}

// Calls fn with the name and target of each descriptor of pid.
void eachDescriptor(pid_t pid, const std::function<void(const char*, std::string_view)>& fn) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    eachEntry(dir, [&](const char* name) {
        char target[256];
        // readlink adds no terminator, so its length bounds the view; a target over 256 bytes is
        // cut. When it fails, fn still gets the name, with an empty target.
        const ssize_t len = readlink((dir + "/" + name).c_str(), target, sizeof target);
        fn(name, std::string_view(target, len > 0 ? static_cast<std::size_t>(len) : 0));
    });
}

}  // namespace

long statusField(pid_t pid, const char* key) {
    const auto v = statusValue("/proc/" + std::to_string(pid) + "/status", key);
    // atol stops at the unit: "1234 kB" gives 1234.
    return v ? std::atol(v->c_str()) : -1;
}

long rssKiB(pid_t pid) {
    return statusField(pid, "VmRSS:");
}
long peakRssKiB(pid_t pid) {
    return statusField(pid, "VmHWM:");
}
int threadCount(pid_t pid) {
    return static_cast<int>(statusField(pid, "Threads:"));
}

std::map<pid_t, std::string> threadProcessors(pid_t pid) {
    std::map<pid_t, std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    eachEntry(dir, [&](const char* tid) {
        // A thread that ended after the directory was listed has no file left and is skipped.
        if (auto cpus = statusValue(dir + "/" + tid + "/status", "Cpus_allowed_list:"))
            out[static_cast<pid_t>(std::atol(tid))] = std::move(*cpus);
    });
    return out;
}

long contextSwitches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    eachEntry(tasks, [&](const char* tid) {
        if (auto v = statusValue(tasks + tid + "/status", "voluntary_ctxt_switches:"))
            total += std::stol(*v);
    });
    return total;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    eachDescriptor(pid, [&](const char*, std::string_view) { ++n; });
    return n;
}

std::size_t openDescriptors(pid_t pid, const std::string& prefix) {
    std::size_t n = 0;
    eachDescriptor(pid, [&](const char*, std::string_view target) {
        if (target.rfind(prefix, 0) == 0) ++n;
    });
    return n;
}

std::string descriptorList(pid_t pid) {
    std::string out;
    eachDescriptor(pid, [&](const char* name, std::string_view target) {
        // Descriptors whose link could not be read are left out here, though openDescriptors(pid)
        // counts them.
        if (!target.empty()) out += std::string(name) + " -> " + std::string(target) + "\n";
    });
    return out;
}

}  // namespace corvane::test
