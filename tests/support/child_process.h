// Child processes for tests and benchmarks: the servers a test desktop needs, the receivers, and
// the program itself. Every child dies with the test process (a parent-death signal), so none
// outlives a crashed test, and its handle kills and reaps it when destroyed.
//
// Typical use:
//   auto sender = spawn_logged({binary_dir() + "/orvelstream", "publish", ...}, "/tmp/x.log");
//   if (!sender.ok()) ...;                         // "cannot run PATH: <reason>"
//   sender.value().signal(SIGINT);
//   int code = sender.value().wait(10s);          // exit code, 128 + signal, or -1 on time-out
//
// Not thread-safe: one thread owns a handle. Start children from a thread that lives as long as
// they should (the parent-death signal follows the thread that forked).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvel::testing {

// A running child; killed (SIGTERM, then SIGKILL after 3 s) and reaped on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess() { stop(); }
    pid_t pid() const { return pid_; }
    bool running() const;
    // Sends `sig` to a child not yet reaped; does nothing otherwise.
    void signal(int sig) const;
    // Waits for the child's end: its exit code, or 128 + the signal's number when a signal ended it.
    // -1 when it has not ended within `limit` (it then keeps running) or was already reaped.
    int wait(std::chrono::milliseconds limit);
    int wait();
    // SIGTERM, up to 3 s for a clean exit, then SIGKILL; reaps it.
    void stop();
    // SIGKILL at once; reaps it.
    void kill();

private:
    pid_t pid_ = -1;
};

// Starts `args` (a program path first) with `extra_env` ("NAME=value") added to this process's
// environment, standard input from /dev/null, and `keep_fd` (if not -1) left open in it. Its
// output is dropped unless ORVEL_TEST_SERVER_LOGS is set. Error: "cannot run PATH: <reason>".
Result<ChildProcess> spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                           int keep_fd = -1);

// Starts `args` (a program path first) with this process's environment; its standard error goes
// to `log_path` (created or emptied, readable only by this user), its standard output nowhere.
// Error: "cannot run PATH: <reason>", or "cannot open the log LOG_PATH: <reason>".
Result<ChildProcess> spawn_logged(const std::vector<std::string>& args, const std::string& log_path);

// The build folder that holds the program: $ORVEL_BINARY_DIR (ctest sets it for every test),
// else `fallback` (benchmarks run by hand pass the folder they were built in).
std::string binary_dir(const char* fallback = ".");

}  // namespace orvel::testing
