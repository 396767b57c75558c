/*
 * Starts programs with fork and execve and keeps hold of each child until it is reaped. spawn and
 * spawn_logged open the files for the standard streams, pass them to start, then close their own
 * copies, as the child has duplicates by then. ChildProcess owns the resulting pid, and a pid_ of
 * -1 means there is nothing left to signal or wait for. Waits that collect a status, kill and
 * moves set it to -1, so a reaped number is not used again once the system may have given it to
 * another process.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace orvel::testing {

namespace {

using namespace std::chrono_literals;

// Where the child's standard streams go; -1 leaves one as this process has it.
struct Streams {
    int in = -1;
    int out = -1;
    int err = -1;
    int keep = -1;  // cleared of close-on-exec in the child
};

// Follows the shell's convention: exit 3 gives 3, and death by SIGTERM (15) gives 143. The result
// is never negative, which leaves -1 free to mean that no status was collected.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// fork + execve with a parent-death signal. A failed exec is reported through a close-on-exec
// pipe, so the caller learns it here rather than from an exit code of 127 later.
Result<ChildProcess> start(const std::vector<std::string>& args, char** envp, const Streams& streams) {
    if (args.empty()) return Error("cannot run a program without a name");
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    // Close-on-exec is what signals success: a working execve closes the child's write end, and
    // the read below then returns 0 bytes.
    if (pipe2(report, O_CLOEXEC) != 0) return Error::last_os().context("pipe");
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        const Error e = Error::last_os().context("fork");
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come. A changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(127);
        if (streams.in >= 0) dup2(streams.in, 0);
        if (streams.out >= 0) dup2(streams.out, 1);
        if (streams.err >= 0) dup2(streams.err, 2);
        // Cleared after fork, so the flag changes only in the child and the caller's descriptor
        // stays close-on-exec.
        if (streams.keep >= 0) fcntl(streams.keep, F_SETFD, 0);
        execve(argv[0], argv.data(), envp);
        const int err = errno;
        (void)!write(report[1], &err, sizeof err);
        // _exit skips the exit handlers and the unflushed stdio buffers that fork copied from the
        // test process.
        _exit(127);
    }
    // The parent's own write end must go first, or the read would never see the end of the pipe.
    close(report[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        waitpid(pid, nullptr, 0);
        return Error::os(err).context("cannot run " + args[0]);
    }
    return ChildProcess(pid);
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return exit_code(status);
        }
        // Checked after waitpid, so even a limit of zero polls the child once.
        if (r < 0 || std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : exit_code(status);
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A child that ended in time has left pid_ at -1, so only a time-out or a failed wait leads to
    // SIGKILL.
    if (wait(3s) == -1) kill();
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Result<ChildProcess> spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                           int keep_fd) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra_env) {
            // The comparison includes the '=', so "HOME=/x" replaces "HOME=/root" but leaves
            // "HOMEPATH=/y". Every extra entry therefore needs an '='.
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) env_strings.push_back(std::move(entry));
    }
    for (const auto& x : extra_env) env_strings.push_back(x);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete, since growing the vector could move
    // the characters they point to.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const bool show_output = getenv("ORVEL_TEST_SERVER_LOGS") != nullptr;
    Streams streams{.in = devnull, .keep = keep_fd};
    if (!show_output) streams.out = streams.err = devnull;
    auto child = start(args, envp.data(), streams);
    if (devnull >= 0) close(devnull);
    return child;
}

Result<ChildProcess> spawn_logged(const std::vector<std::string>& args, const std::string& log_path) {
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return Error::last_os().context("cannot open the log " + log_path);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto child = start(args, environ, {.out = devnull, .err = log});
    close(log);
    if (devnull >= 0) close(devnull);
    return child;
}

std::string binary_dir(const char* fallback) {
    const char* dir = getenv("ORVEL_BINARY_DIR");
    return dir ? dir : fallback;
}

}  // namespace orvel::testing
