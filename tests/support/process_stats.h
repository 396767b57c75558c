// What /proc says about a process: CPU time, memory, threads, descriptors. For benchmarks and the
// tests that check a process returns to where it started.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::testing {

// utime + stime of a /proc stat file (a process's or a thread's), in seconds; 0 when unreadable.
inline double cpu_seconds_in(const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces and parentheses itself: the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// utime + stime of `pid` (0: this process, to the microsecond), in seconds.
inline double cpu_seconds(pid_t pid = 0) {
    if (pid == 0) {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return cpu_seconds_in("/proc/" + std::to_string(pid) + "/stat");
}

// A live thread of a process: its name (as /proc gives it, at most 15 characters) and the CPU
// seconds it has taken so far.
struct ThreadFigures {
    std::string name;
    double cpu_seconds = 0;
};

// The live threads of `pid` (0: this process); empty when the process is gone.
inline std::vector<ThreadFigures> threads_of(pid_t pid = 0) {
    const std::string task = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
    std::vector<ThreadFigures> threads;
    DIR* dir = opendir(task.c_str());
    if (dir == nullptr) return threads;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = task + "/" + e->d_name;
        std::ifstream comm(base + "/comm");
        ThreadFigures thread;
        std::getline(comm, thread.name);
        thread.cpu_seconds = cpu_seconds_in(base + "/stat");
        threads.push_back(std::move(thread));
    }
    closedir(dir);
    return threads;
}

// CPU seconds of this process's threads whose name starts with `prefix`, the live ones only: a
// thread that ended took its time with it.
inline double thread_cpu_seconds(const std::string& prefix) {
    double total = 0;
    for (const auto& thread : threads_of()) {
        if (thread.name.rfind(prefix, 0) == 0) total += thread.cpu_seconds;
    }
    return total;
}

// The names of this process's threads, space-separated, for messages when a count is off.
inline std::string thread_names() {
    std::string names;
    for (const auto& thread : threads_of()) names += thread.name + " ";
    return names;
}

// A line of /proc/PID/status such as "VmHWM" or "VmRSS", in kB; -1 when absent.
inline long status_kb(pid_t pid, const char* key) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

// Entries of a /proc directory of `pid` (0: this process), such as "task" or "fd".
inline int proc_entries(pid_t pid, const char* dir) {
    const std::string path = (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + dir;
    int n = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// This process's threads and open descriptors, for tests that check a stop gives back all it took.
inline int thread_count() { return proc_entries(0, "task"); }
inline int fd_count() { return proc_entries(0, "fd"); }

// The system's load averages, as `uptime` prints them.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace orvel::testing
