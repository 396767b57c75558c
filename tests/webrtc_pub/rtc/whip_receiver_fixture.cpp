/*
 * Runs a Node.js WHIP receiver as a child process and talks to it over two channels: its standard
 * output, which a reader thread feeds into events_, and HTTP requests to the URLs it announces
 * there. start() makes a temporary directory, forks, and returns once the listening event has
 * delivered the URLs and the port. pid_ is the state the process controls share: above zero it
 * names a child still to be reaped, and kill() and stop() set it to -1 after waitpid. The child
 * has to end before the reader is joined, because the reader runs until the pipe closes.
 */
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/json_lines.h"

namespace orvel::testing {

namespace {

size_t collect_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// libcurl calls this once per header line. Lines without a colon, such as the status line of a
// plain response, are passed over, and returning any count other than size * n would make libcurl
// abort the transfer.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
    auto* resp = static_cast<HttpResponse*>(user);
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        // The first Location is kept if the header repeats; for Content-Type the last one stays.
        if (name == "location" && resp->location.empty()) resp->location = value;
        if (name == "content-type") resp->content_type = value;
    }
    return size * n;
}

}  // namespace

// A 4xx or 5xx answer is still a result with its status set; an Error means the exchange itself
// failed.
Result<HttpResponse> http_request(std::string_view method, const std::string& url, const std::string& body,
                                  const std::string& content_type, std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) return Error("curl_easy_init failed");
    HttpResponse resp;
    std::string m(method);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
    curl_slist* headers = nullptr;
    if (m == "POST" || !body.empty()) {
        // libcurl keeps this pointer without copying, so body has to live until the transfer is
        // done. The explicit size below lets a body contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
    return resp;
}

Result<std::unique_ptr<WhipReceiver>> WhipReceiver::start(std::vector<std::string> extra_args) {
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<WhipReceiver> r(new WhipReceiver());
    // mkdtemp writes the final name over the X characters, hence a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvel-whip-receiver-XXXXXX";
    if (!mkdtemp(tmpl)) return Error::last_os().context("mkdtemp");
    r->dir_ = tmpl;
    r->summary_path_ = r->dir_ + "/summary.json";

    std::string script = std::string(ORVEL_WHIP_RECEIVER_DIR) + "/whip-receiver.js";
    std::vector<std::string> args = {"node",      script,           "--port",    "0",
                                     "--summary", r->summary_path_, "--out-dir", r->dir_};
    for (auto& a : extra_args) args.push_back(a);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the program that is started. The copy dup2 makes
    // on descriptor 1 does not inherit the flag, so the child's output survives execvp.
    if (pipe2(out, O_CLOEXEC) != 0) return Error::last_os().context("pipe");
    pid_t pid = fork();
    if (pid < 0) return Error::last_os().context("fork");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("node", argv.data());
        // Reached when execvp fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which must not run twice.
        _exit(127);
    }
    // While the parent held its own write end, the reader would never see the end of the pipe,
    // even after the child had died.
    close(out[1]);
    r->pid_ = pid;
    r->stdout_fd_ = out[0];
    // The thread holds the raw pointer; moving the unique_ptr out to the caller leaves the object
    // at the same address.
    r->reader_ = std::thread([p = r.get()] { p->events_.read_until_end(p->stdout_fd_); });

    const auto listening = r->events_.wait_for_event("listening", std::chrono::seconds(20));
    // Returning here destroys r, and its destructor ends the child, joins the reader and removes
    // the directory.
    if (!listening) return Error("the WHIP receiver did not start (is node installed, npm install done?)");
    r->whip_url_ = (*listening)["whip_url"];
    r->control_url_ = (*listening)["control_url"];
    r->port_ = (*listening)["port"];
    r->base_url_ = "http://127.0.0.1:" + std::to_string(r->port_);
    return r;
}

// The order matters: ending the child closes the pipe's write side, which lets the reader finish,
// and the descriptor is closed after nobody reads from it. After kill() the reader is still
// joinable, so the join is needed here too.
WhipReceiver::~WhipReceiver() {
    if (pid_ > 0) (void)stop();
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) close(stdout_fd_);
    if (!dir_.empty() && !getenv("ORVEL_KEEP_WHIP_RECEIVER_OUTPUT")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string WhipReceiver::resolve(const std::string& location) const {
    if (location.starts_with("http://") || location.starts_with("https://")) return location;
    return base_url_ + location;
}

Result<HttpResponse> WhipReceiver::post_offer(const std::string& sdp) {
    return http_request("POST", whip_url_, sdp, "application/sdp");
}

Result<nlohmann::json> WhipReceiver::summary() {
    auto r = http_request("GET", control_url_ + "/summary");
    if (!r) return r.error();
    // With exceptions turned off, a parse failure comes back as a discarded value.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return Error("summary is not JSON: " + r->body);
    return j;
}

Result<nlohmann::json> WhipReceiver::sdp() {
    auto r = http_request("GET", control_url_ + "/sdp");
    if (!r) return r.error();
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return Error("sdp is not JSON: " + r->body);
    return j;
}

Status WhipReceiver::request_keyframes(int count, std::string_view kind) {
    auto r = http_request("POST", control_url_ + "/pli?count=" + std::to_string(count) + "&kind=" + std::string(kind));
    if (!r) return r.error();
    if (r->status != 200) return Error("keyframe request refused: " + r->body);
    return {};
}

Status WhipReceiver::request_retransmission(const std::vector<uint16_t>& seqs) {
    // {5, 6, 9} becomes "5,6,9".
    std::string list;
    for (auto s : seqs) {
        if (!list.empty()) list += ',';
        list += std::to_string(s);
    }
    auto r = http_request("POST", control_url_ + "/nack?seqs=" + list);
    if (!r) return r.error();
    if (r->status != 200) return Error("NACK refused: " + r->body);
    return {};
}

nlohmann::json WhipReceiver::wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json last;
    for (;;) {
        auto s = summary();
        if (s) {
            last = *s;
            if (pred(last)) return last;
        }
        // Checked after the poll, so pred gets a chance even with a zero timeout. A failed request
        // leaves last as it was, which is null if no summary ever arrived.
        if (std::chrono::steady_clock::now() >= deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<nlohmann::json> WhipReceiver::events() const { return events_.lines(); }

void WhipReceiver::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void WhipReceiver::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void WhipReceiver::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the child; clearing pid_ then keeps later calls from signalling an unrelated process
    // that got the same number.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

Result<nlohmann::json> WhipReceiver::stop() {
    if (pid_ <= 0) return Error("not running");
    (void)http_request("POST", control_url_ + "/quit", "", "", std::chrono::seconds(5));
    int status = 0;
    // Bounded: a receiver that does not quit within 10 s is killed.
    for (int i = 0; i < 200; ++i) {
        // WNOHANG returns 0 while the child is alive; 200 rounds of 50 ms make up the 10 s.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Once the reader has ended, events() holds all that the child printed.
    if (reader_.joinable()) reader_.join();
    // A file that cannot be opened leaves the text empty, which is not JSON and ends in the error
    // below.
    std::ifstream in(summary_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) return Error("no summary written");
    return j;
}

}  // namespace orvel::testing
