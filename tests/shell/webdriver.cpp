/*
 * Controls a page through a WebKitWebDriver child process. launch_driver forks the driver on a
 * free loopback port and waits until it is ready; start or attach then opens the session whose id
 * every later command puts in its URL. All traffic goes through request, which reduces each HTTP
 * answer to its "value" or an Error. The destructor works backwards: it deletes the session, waits
 * for the programs started for it, then stops the driver.
 */
#include "shell/webdriver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"

namespace orvel::testing {

namespace {

namespace fs = std::filesystem;

// curl may call this several times for one answer, so it appends. Returning anything but the full
// byte count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

// Linux lists children per thread, so every entry under task is read. If the parent is already
// gone, the error code absorbs the failure and the list is empty.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    }
    return out;
}

namespace {

// Gone, or a zombie its parent has yet to collect.
bool has_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    // The name in parentheses may itself contain spaces or parentheses, so the state is sought
    // after the last one: "812 (a) b) Z 1" gives ") Z ".
    const size_t after_name = line.rfind(')');
    return after_name == std::string::npos || line.compare(after_name, 4, ") Z ") == 0 ||
           line.compare(after_name, 4, ") X ") == 0;
}

// An empty list counts as ended, so a driver attached to a running program has nothing to wait
// for.
bool all_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    return wait_until([&] { return std::all_of(pids.begin(), pids.end(), has_ended); }, limit);
}

}  // namespace

// Blocks until the answer is complete. A transport failure, an answer that is not a JSON object
// with a "value", and an error sent by the driver all come back as Error.
Result<WebDriver::Json> WebDriver::request(const std::string& method, const std::string& url, const std::string& body) {
    CURL* curl = curl_easy_init();
    std::string response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl keeps only the pointer, which is enough because body outlives the blocking call below.
    // Other methods send no body.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode rc = curl_easy_perform(curl);
    // curl does not copy the header list either, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return Error(std::string("webdriver request: ") + curl_easy_strerror(rc));
    // With exceptions turned off, malformed text yields a discarded value, which the next check
    // catches.
    Json j = Json::parse(response, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("value"))
        return Error("webdriver: unexpected answer: " + response);
    const Json& value = j["value"];
    // For example, {"value": {"error": "no such element", "message": "gone"}} becomes the Error
    // "no such element: gone".
    if (value.is_object() && value.contains("error") && value["error"].is_string())
        return Error(value["error"].get<std::string>() + ": " + value.value("message", ""));
    return value;
}

Result<WebDriver::Json> WebDriver::command(const std::string& method, const std::string& path, const Json& body) {
    return request(method, base_ + "/session/" + session_ + path, body.is_null() ? "" : body.dump());
}

Result<WebDriver::Json> WebDriver::get(const std::string& path) { return command("GET", path, nullptr); }
Result<WebDriver::Json> WebDriver::post(const std::string& path, const Json& body) {
    return command("POST", path, body);
}

Result<WebDriver::Json> WebDriver::execute(const std::string& script, const Json& args) {
    return post("/execute/sync", {{"script", script}, {"args", args}});
}

// The driver appends its callback after args: with one argument, the script finds the callback in
// arguments[1].
Result<WebDriver::Json> WebDriver::execute_async(const std::string& script, const Json& args) {
    return post("/execute/async", {{"script", script}, {"args", args}});
}

namespace {

// One key source's actions: each entry of `keys` pressed and released; keys in `held` go down
// first and up last.
WebDriver::Json key_actions(const std::vector<std::string>& held, const std::vector<std::string>& keys) {
    WebDriver::Json actions = WebDriver::Json::array();
    for (const auto& k : held) actions.push_back({{"type", "keyDown"}, {"value", k}});
    for (const auto& k : keys) {
        actions.push_back({{"type", "keyDown"}, {"value", k}});
        actions.push_back({{"type", "keyUp"}, {"value", k}});
    }
    // Held keys are released in reverse order. Shift held with Tab gives Shift down, Tab down, Tab
    // up, Shift up.
    for (auto k = held.rbegin(); k != held.rend(); ++k) actions.push_back({{"type", "keyUp"}, {"value", *k}});
    return {{"actions", WebDriver::Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
}

// The characters of UTF-8 `text`, one string each.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0x41 is 1 byte, 0xC3 is 2, 0xE2 is 3, 0xF0 is 4. The
        // text must be valid UTF-8, as the following bytes are not checked.
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

Result<WebDriver::Json> WebDriver::press_keys(const std::vector<std::string>& keys) {
    return post("/actions", key_actions({}, keys));
}

Result<WebDriver::Json> WebDriver::press_with(const std::string& modifier, const std::string& key) {
    return post("/actions", key_actions({modifier}, {key}));
}

Result<WebDriver::Json> WebDriver::type_keys(const std::string& text) { return press_keys(characters(text)); }

// Returns a driver that is ready but has no session yet; start and attach open one.
Result<std::unique_ptr<WebDriver>> WebDriver::launch_driver(const std::vector<std::string>& options,
                                                            const std::string& log_path) {
    std::unique_ptr<WebDriver> wd(new WebDriver());
    const int port = free_port();
    std::vector<std::string> argv = {"WebKitWebDriver", "--port=" + std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    const pid_t pid = ::fork();
    if (pid < 0) return Error::last_os().context("fork");
    // In the child: it asks to be killed when its parent thread dies, sends its output to the log
    // and becomes the driver. If exec fails, _exit leaves without running the exit handlers
    // inherited from the test process.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> args;
        // These pointers refer to the strings in argv, which must not change before exec.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // From here the destructor stops the driver, on the failure return below as well.
    wd->driver_ = ChildProcess(pid);
    wd->base_ = "http://127.0.0.1:" + std::to_string(port);

    // The driver is ready once it answers its status (a bounded wait for a server to come up).
    bool ready = false;
    // 200 tries with 50 ms pauses allow about 10 seconds, plus the time the requests take.
    for (int i = 0; i < 200 && !ready; ++i) {
        auto status = wd->request("GET", wd->base_ + "/status", "");
        ready = status.ok() && status->value("ready", false);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) return Error("WebKitWebDriver did not come up");
    return wd;
}

// Empties the log first, since launch_driver only appends. The program's pids are read after the
// session is open, because creating the session is what starts the program.
Result<std::unique_ptr<WebDriver>> WebDriver::start(const std::string& binary, const std::vector<std::string>& args,
                                                    const std::string& log_path) {
    ::close(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    auto wd = launch_driver({}, log_path);
    if (!wd) return wd.error();
    Json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto session = (*wd)->request("POST", (*wd)->base_ + "/session", caps.dump());
    if (!session) return session.error().context("new session");
    (*wd)->session_ = session->value("sessionId", "");
    if ((*wd)->session_.empty()) return Error("new session: no session id");
    (*wd)->programs_ = children_of((*wd)->driver_.pid());
    return std::move(wd.value());
}

// Makes at least one attempt, even with no patience, and checks the deadline only between
// attempts. Each attempt uses a new driver, and the failed one is stopped at the end of its round.
// A driver that cannot be launched ends the retries at once. programs_ stays empty, so the
// destructor never signals the attached program.
Result<std::unique_ptr<WebDriver>> WebDriver::attach(const std::string& target, const std::string& log_path,
                                                     std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    Error last("no attempt");
    do {
        auto wd = launch_driver({"--target=" + target}, log_path);
        if (!wd) return wd.error();
        auto session = (*wd)->request("POST", (*wd)->base_ + "/session", R"({"capabilities":{}})");
        if (session && !session->value("sessionId", "").empty()) {
            (*wd)->session_ = session->value("sessionId", "");
            return std::move(wd.value());
        }
        last = session ? Error("new session: no session id") : session.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return last.context("attaching to " + target);
}

WebDriver::~WebDriver() {
    if (!session_.empty()) (void)request("DELETE", base_ + "/session/" + session_, "");
    // Closing the session closes the program's window and with it the program, but the driver
    // answers before that has happened; on a busy machine a driver stopped at once leaves the
    // program running, and the next test would find two windows.
    if (!all_ended(programs_, std::chrono::seconds(10))) {
        // Programs still running after 10 seconds get SIGTERM, then 5 more seconds before SIGKILL.
        for (pid_t pid : programs_) ::kill(pid, SIGTERM);
        if (!all_ended(programs_, std::chrono::seconds(5)))
            for (pid_t pid : programs_) ::kill(pid, SIGKILL);
    }
    driver_.stop();
}

}  // namespace orvel::testing
