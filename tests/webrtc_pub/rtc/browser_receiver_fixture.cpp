#include "webrtc_pub/rtc/browser_receiver_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/json_lines.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace orvel::testing {

Result<std::unique_ptr<BrowserReceiver>> BrowserReceiver::start(const Options& options) {
    std::unique_ptr<BrowserReceiver> r(new BrowserReceiver());
    const std::string script = std::string(ORVEL_BROWSER_RECEIVER_DIR) + "/browser-receiver.js";
    std::vector<std::string> args = {"node", script,           "--port",
                                     "0",    "--screen-width", std::to_string(options.screen_width)};
    if (options.play_sound) args.push_back("--play-sound");

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Error::last_os().context("pipe");
    auto close_pipes = [&](bool both) {
        for (int fd : {in[0], in[1]}) close(fd);
        if (both) {
            for (int fd : {out[0], out[1]}) close(fd);
        }
    };
    if (pipe2(out, O_CLOEXEC) != 0) {
        Error failed = Error::last_os().context("pipe");
        close_pipes(false);
        return failed;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        Error failed = Error::last_os().context("fork");
        close_pipes(true);
        return failed;
    }
    if (pid == 0) {
        // The browser goes with the test: its stdin ends when this process does.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("node", argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    r->pid_ = pid;
    r->stdin_fd_ = in[1];
    r->stdout_fd_ = out[0];
    r->reader_ = std::thread([p = r.get()] { p->events_.read_until_end(p->stdout_fd_); });

    const auto listening = r->events_.wait_for_event("listening", std::chrono::seconds(60));
    if (listening) {
        r->whip_url_ = (*listening)["whip_url"];
        r->control_url_ = (*listening)["control_url"];
    }
    if (r->whip_url_.empty()) {
        return Error(
            "the browser receiver did not start (node, npm install in tests/fixtures/browser-receiver, "
            "/usr/bin/chromium?)");
    }
    return r;
}

BrowserReceiver::~BrowserReceiver() {
    if (pid_ > 0) {
        (void)http_request("POST", control_url_ + "/quit", "", "", std::chrono::seconds(5));
        if (stdin_fd_ >= 0) close(stdin_fd_);
        stdin_fd_ = -1;
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {  // up to 10 s for the browser to close
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

Result<nlohmann::json> BrowserReceiver::control(const char* method, const char* what) {
    auto r = http_request(method, control_url_ + "/" + what, "", "", std::chrono::seconds(20));
    if (!r) return r.error();
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 200 || j.is_discarded()) return Error(std::string(what) + ": " + r->body);
    return j;
}

Result<nlohmann::json> BrowserReceiver::stats() { return control("GET", "stats"); }
Result<nlohmann::json> BrowserReceiver::take() { return control("POST", "take"); }

std::vector<nlohmann::json> BrowserReceiver::events() const { return events_.lines(); }

}  // namespace orvel::testing
