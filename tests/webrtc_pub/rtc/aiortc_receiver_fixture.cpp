#include "webrtc_pub/rtc/aiortc_receiver_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/json_lines.h"

namespace orvel::testing {

Result<std::unique_ptr<AiortcReceiver>> AiortcReceiver::start(const AiortcReceiverOptions& options) {
    std::unique_ptr<AiortcReceiver> r(new AiortcReceiver());
    std::vector<std::string> args = options.prefix;
    // Debian's Python: aiortc is one of its packages, not of a Python installed beside it.
    for (const std::string& a :
         {std::string("/usr/bin/python3"), std::string(ORVEL_AIORTC_RECEIVER_DIR) + "/whip_receiver.py",
          std::string("--host"), options.host, std::string("--port"), std::string("0")}) {
        args.push_back(a);
    }
    if (!options.ice_servers_json.empty()) {
        args.push_back("--ice-servers");
        args.push_back(options.ice_servers_json);
    }

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Error::last_os().context("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return Error::last_os().context("pipe");
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return Error::last_os().context("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    r->pid_ = pid;
    r->stdin_fd_ = in[1];
    r->stdout_fd_ = out[0];
    r->reader_ = std::thread([p = r.get()] { p->read_stdout(); });

    std::unique_lock lock(r->mu_);
    r->cv_.wait_for(lock, std::chrono::seconds(20), [&] {
        for (auto& l : r->lines_) {
            if (l.contains("listening")) return true;
        }
        return r->eof_;
    });
    for (auto& l : r->lines_) {
        if (l.contains("listening")) r->port_ = l["listening"].get<int>();
    }
    lock.unlock();
    if (r->port_ == 0) return Error("the aiortc receiver did not start (is python3-aiortc installed?)");
    r->whip_url_ = "http://" + options.host + ":" + std::to_string(r->port_) + "/whip";
    return r;
}

void AiortcReceiver::read_stdout() {
    read_json_lines(stdout_fd_, [this](nlohmann::json j) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
}

Result<nlohmann::json> AiortcReceiver::ask(const std::string& command, const std::string& key) {
    std::unique_lock lock(mu_);
    const size_t seen = lines_.size();
    const std::string line = command + "\n";
    if (stdin_fd_ < 0 || write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return Error("the aiortc receiver does not take commands");
    }
    std::optional<nlohmann::json> reply;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
        for (size_t i = seen; i < lines_.size(); ++i) {
            if (lines_[i].contains(key)) {
                reply = lines_[i][key];
                return true;
            }
        }
        return eof_;
    });
    if (!reply) return Error("the aiortc receiver did not answer \"" + command + "\"");
    return *reply;
}

Result<nlohmann::json> AiortcReceiver::summary() { return ask("summary", "summary"); }

Status AiortcReceiver::request_keyframe() {
    auto r = ask("pli", "pli");
    if (!r) return r.error();
    return {};
}

Result<nlohmann::json> AiortcReceiver::stop() {
    if (pid_ <= 0) return Error("the aiortc receiver has ended");
    auto bye = ask("quit", "bye");
    close(stdin_fd_);
    stdin_fd_ = -1;
    // The receiver ends by itself after its reply; one that hangs is ended.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        usleep(100'000);
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    return bye;
}

AiortcReceiver::~AiortcReceiver() {
    if (pid_ > 0) (void)stop();
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) close(stdout_fd_);
    if (stdin_fd_ >= 0) close(stdin_fd_);
}

}  // namespace orvel::testing
