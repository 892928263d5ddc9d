#include "procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

namespace corvane::test {

long statusField(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return -1;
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
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                const auto at = line.find_first_not_of(" \t", line.find(':') + 1);
                out[static_cast<pid_t>(std::atol(e->d_name))] = line.substr(at);
            }
    }
    closedir(d);
    return out;
}

namespace {

// Calls fn with the name and target of each descriptor of pid.
void eachDescriptor(pid_t pid, const std::function<void(const char*, std::string_view)>& fn) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
        fn(e->d_name, std::string_view(target, len > 0 ? static_cast<std::size_t>(len) : 0));
    }
    closedir(d);
}

}  // namespace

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
        if (!target.empty()) out += std::string(name) + " -> " + std::string(target) + "\n";
    });
    return out;
}

}  // namespace corvane::test
