#pragma once
// Processor time a process has used so far, summed over its threads from
// /proc/PID/task/*/schedstat (nanoseconds, unlike the ticks of /proc/PID/stat).
// Threads that end in between are not counted: measure across a span in which
// none does.
#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string>

// The same per thread, with the number of times each was switched in.
struct ThreadTime {
    double us = 0;
    unsigned long long switches = 0;
};
inline std::map<std::string, ThreadTime> threadTimes(pid_t pid) {
    std::map<std::string, ThreadTime> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
                unsigned long long run = 0, wait = 0, n = 0;
                if (std::fscanf(f, "%llu %llu %llu", &run, &wait, &n) == 3)
                    out[e->d_name] = {static_cast<double>(run) / 1000.0, n};
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return out;
}

inline double cpuMicros(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double ns = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
                unsigned long long run = 0;
                if (std::fscanf(f, "%llu", &run) == 1) ns += static_cast<double>(run);
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return ns / 1000.0;
}
