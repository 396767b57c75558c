// The page in the real program, driven through WebKitWebDriver against the real service stand-in:
// it loads from the app's origin, the user accepts the terms and signs in with the mailed code, the
// session outlives a restart of the program, and the page's console reaches the program's log with
// the ingest address cut to its origin. Long texts stay inside the window with Stop in view under
// real health warnings, and the whole way from the terms to Sign out works with the keyboard alone.
// A WHIP server of the user's own (a werift receiver that wants a bearer token) is streamed to from
// the window, its address and token kept in GNOME Keyring on a private session bus.
//
// With ORVEL_PAGE_SCREENSHOTS=<folder> in the environment each screen is saved there as a PNG, as the
// X server shows the window.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "shell/secret_service_keyring.h"
#include "shell/tray_desktop.h"
#include "shell/tray_host.h"
#include "shell/webdriver.h"
#include "support/desktop.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/screen_shot.h"
#include "support/wait.h"
#include "webrtc_pub/rtc/whip_receiver_fixture.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// GET (or, with `post`, POST of that JSON) on the stand-in's loopback test controls.
Result<Json> get_json(const std::string& url, const Json* post = nullptr) {
    CURL* curl = curl_easy_init();
    std::string body;
    const std::string sent = post ? post->dump() : std::string();
    curl_slist* headers = post ? curl_slist_append(nullptr, "Content-Type: application/json") : nullptr;
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    long status = 0;
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return Error(std::string("GET ") + url + ": " + curl_easy_strerror(rc));
    if (status != 200) return Error("GET " + url + ": " + std::to_string(status) + " " + body);
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) return Error("GET " + url + ": not JSON: " + body);
    return j;
}

// Every piece of text (each line of each text node) and every control that reaches outside the
// content box of its card, or outside the window; an empty list when all stays inside.
const char* kOverflows = R"JS(
const out = [];
const scroller = document.scrollingElement;
if (scroller.scrollWidth > window.innerWidth) out.push('the page is ' + scroller.scrollWidth + ' px wide');
const content = document.querySelector('.root-content');
if (content && content.scrollWidth > content.clientWidth) out.push('the content area scrolls sideways');
const outside = (what, r, box) => {
  if ((r.width || r.height) && (r.left < box.left - 0.5 || r.right > box.right + 0.5))
    out.push(what + ' spans ' + Math.round(r.left) + '-' + Math.round(r.right) + ' px, outside ' + Math.round(box.left) + '-' + Math.round(box.right));
};
for (const card of document.querySelectorAll('.orvel-section')) {
  const cs = getComputedStyle(card);
  const r = card.getBoundingClientRect();
  const inner = { left: r.left + parseFloat(cs.paddingLeft), right: r.right - parseFloat(cs.paddingRight) };
  outside('a card', r, { left: 0, right: window.innerWidth });
  const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const line of range.getClientRects()) outside('text ' + JSON.stringify(n.textContent.slice(0, 30)), line, inner);
  }
  for (const c of card.querySelectorAll('button, input, [role=slider]')) outside(c.tagName, c.getBoundingClientRect(), inner);
}
for (const e of document.querySelectorAll('.root-header *')) outside('header ' + e.className, e.getBoundingClientRect(), { left: 0, right: window.innerWidth });
return out;
)JS";

// True when the element is wholly in the window and in every box that clips it, and a click at its
// middle reaches it; else why not.
const char* kReachable = R"JS(
const el = document.querySelector(arguments[0]);
if (!el) return 'missing';
const r = el.getBoundingClientRect();
if (r.top < 0 || r.bottom > window.innerHeight + 0.5) return 'outside the window: ' + r.top + '-' + r.bottom;
for (let p = el.parentElement; p; p = p.parentElement) {
  if (getComputedStyle(p).overflowY === 'visible') continue;
  const c = p.getBoundingClientRect();
  if (r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5) return 'clipped by ' + p.className;
}
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return hit && (hit === el || el.contains(hit)) ? true : 'covered by ' + (hit ? hit.className : 'nothing');
)JS";

// The focused element: its kind (role, input type or tag), its accessible name as the page gives it
// (aria-label, the label of an input, else its text), and whether a focus ring shows (an outline,
// an input's ring, the slider thumb's ring).
const char* kFocused = R"JS(
const el = document.activeElement;
if (!el || el === document.body) return { kind: 'nothing', name: '', ring: false };
const cs = getComputedStyle(el);
const accent = (e) => !!e && getComputedStyle(e).boxShadow.includes('rgb(124, 196, 248)');
const ring = (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 1) || accent(el) ||
             accent(el.querySelector('.orvel-slider-thumb'));
const kind = el.getAttribute('role') || (el.tagName === 'INPUT' ? 'input:' + el.type : el.tagName.toLowerCase());
const label = el.labels && el.labels.length ? el.labels[0].textContent : null;
const name = el.getAttribute('aria-label') || (label || el.textContent || '').trim();
return { kind, name, ring };
)JS";

// The names of the threads of process `pid`, as Linux shows them (15 characters).
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back(name);
    }
    return out;
}

// The newest program whose environment names `marker`, or -1.
pid_t program_pid(const std::string& marker) {
    pid_t newest = -1;
    unsigned long long newest_start = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != "orvelstream")
            continue;
        if (read_file(entry.path() / "environ").find(marker) == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i) {
            if (i == 22 && std::stoull(field) >= newest_start) {
                newest_start = std::stoull(field);
                newest = static_cast<pid_t>(std::stol(pid));
            }
        }
    }
    return newest;
}

// When the newest program whose environment names `marker` started, in ms since 1970 (10 ms
// steps), or a negative value when no such process runs.
double program_start_ms(const std::string& marker) {
    double newest = -1;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != "orvelstream")
            continue;
        if (read_file(entry.path() / "environ").find(marker) == std::string::npos) continue;
        // After the name: state is field 3, starttime (clock ticks after boot) field 22.
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i) {
            if (i != 22) continue;
            timespec boot{};
            ::clock_gettime(CLOCK_BOOTTIME, &boot);
            const double since_boot_ms = boot.tv_sec * 1000.0 + boot.tv_nsec / 1e6;
            const double started_after_boot_ms =
                std::stod(field) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
            const double now_ms =
                std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
            newest = std::max(newest, now_ms - (since_boot_ms - started_after_boot_ms));
        }
    }
    return newest;
}

// The stand-in on the port the program's build points at, with its test controls.
class StandIn {
public:
    static Result<std::unique_ptr<StandIn>> start(const std::string& service_url, const fs::path& dir) {
        std::smatch m;
        const std::regex loopback(R"(^http://127\.0\.0\.1:(\d+)/?$)");
        if (!std::regex_match(service_url, m, loopback))
            return Error("the build's service address is not a loopback stand-in: " + service_url);
        const char* source = std::getenv("ORVEL_SOURCE_DIR");
        if (!source) return Error("ORVEL_SOURCE_DIR is not set");
        std::unique_ptr<StandIn> s(new StandIn());
        s->url_ = "http://127.0.0.1:" + m[1].str();
        s->out_ = dir / "standin.log";
        const std::string server = std::string(source) + "/devservice/server.js";
        const std::string data = (dir / "service").string();
        const std::string port = m[1].str();
        const std::string out = s->out_.string();
        const pid_t pid = ::fork();
        if (pid < 0) return Error::last_os().context("fork");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execlp("node", "node", server.c_str(), "--test", "--port", port.c_str(), "--data", data.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        s->process_ = ChildProcess(pid);
        if (!wait_until([&] { return read_file(s->out_).find("{\"event\":\"listening\"") != std::string::npos; },
                        std::chrono::seconds(15)))
            return Error("the stand-in did not start on port " + port + ": " + read_file(s->out_));
        return s;
    }

    const std::string& url() const { return url_; }
    std::string output() const { return read_file(out_); }
    // Freezes the stand-in (its media peer goes silent) or lets it go on.
    void freeze(bool frozen) { ::kill(process_.pid(), frozen ? SIGSTOP : SIGCONT); }
    Result<std::string> code_for(const std::string& email) {
        auto j = get_json(url_ + "/__test/codes?email=" + email);
        if (!j) return j.error();
        return (*j)["code"].get<std::string>();
    }

private:
    StandIn() = default;
    ChildProcess process_;
    std::string url_;
    fs::path out_;
};

class PageWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvel-page-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        use_private_user_folders(root_.string());
        ::setenv("ORVELSTREAM_LOG", "info", 1);
        // No sound server: a stream start ends in the capture's error, whatever the ingest does.
        ::setenv("PULSE_SERVER", ("unix:" + (root_ / "no-sound-server").string()).c_str(), 1);

        const auto desktop = start_tray_desktop(display_, tray_);
        ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();

        const char* service = std::getenv("ORVEL_SERVICE_URL");
        ASSERT_NE(service, nullptr);
        auto standin = StandIn::start(service, root_);
        ASSERT_TRUE(standin.ok()) << standin.error().full_text();
        standin_ = std::move(standin.value());
        if (const char* dir = std::getenv("ORVEL_PAGE_SCREENSHOTS")) shots_ = dir;
    }

    void TearDown() override {
        wd_.reset();
        standin_.reset();
        tray_.reset();
        display_.reset();
        if (!root_.empty() && !std::getenv("ORVEL_KEEP_E2E_FILES")) fs::remove_all(root_);
    }

    // Starts the program (again) and waits until the page has drawn its first screen.
    void launch(const std::string& log_name) {
        wd_.reset();
        log_ = root_ / log_name;
        const char* bin = std::getenv("ORVEL_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        const auto wall_start = std::chrono::system_clock::now();
        auto wd = WebDriver::start(std::string(bin) + "/orvelstream", {"--automation"}, log_.string());
        ASSERT_TRUE(wd.ok()) << wd.error().full_text() << "\n" << read_file(log_);
        wd_ = std::move(wd.value());
        Json drawn;
        ASSERT_TRUE(wait_until([&] {
            auto r = wd_->execute(
                "const m = performance.getEntriesByName('orvel-first-screen')[0];"
                "return m ? [performance.timeOrigin + m.startTime, m.startTime] : null;");
            if (r.ok() && r->is_array()) drawn = *r;
            return r.ok() && r->is_array();
        })) << read_file(log_);
        const double asked_ms = std::chrono::duration<double, std::milli>(wall_start.time_since_epoch()).count();
        const double started_ms = program_start_ms(root_.string());
        // Figures, not limits.
        const double at = drawn[0].get<double>();
        std::printf(
            "%s: first screen drawn %.0f ms after the process started (%.0f ms of it after the page's "
            "navigation began), %.0f ms after WebKitWebDriver was started\n",
            log_name.c_str(), at - started_ms, drawn[1].get<double>(), at - asked_ms);
        EXPECT_EQ(wd_->get("/url").value(), "orvel://app/index.html");
    }

    Json element(const std::string& css) {
        Json found;
        EXPECT_TRUE(wait_until([&] {
            auto r = wd_->post("/element", {{"using", "css selector"}, {"value", css}});
            if (r.ok()) found = *r;
            return r.ok();
        })) << "no element "
            << css;
        return found;
    }
    std::string element_id(const std::string& css) {
        const Json e = element(css);
        return e.is_object() && !e.empty() ? e.begin()->get<std::string>() : std::string();
    }
    void click(const std::string& css) {
        auto r = wd_->post("/element/" + element_id(css) + "/click", Json::object());
        ASSERT_TRUE(r.ok()) << css << ": " << r.error().full_text();
    }
    void type(const std::string& css, const std::string& text) {
        auto r = wd_->post("/element/" + element_id(css) + "/value", {{"text", text}});
        ASSERT_TRUE(r.ok()) << css << ": " << r.error().full_text();
    }
    std::string text_of(const std::string& css) {
        auto r = wd_->execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                              Json::array({css}));
        return r.ok() && r->is_string() ? r->get<std::string>() : std::string();
    }
    bool shows(const std::string& css) {
        auto r = wd_->execute("return !!document.querySelector(arguments[0]);", Json::array({css}));
        return r.ok() && *r == true;
    }
    void wait_for(const std::string& css) {
        ASSERT_TRUE(wait_until([&] { return shows(css); })) << "never showed " << css << "\n" << read_file(log_);
    }
    void screenshot(const std::string& name) {
        if (shots_.empty()) return;
        // Let the spinner and fonts settle into a steady picture.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken from the X server rather than through WebDriver: with the page drawn in software
        // WebKit's own snapshot never returns on a screen that does not change.
        auto r = wd_->get("/window/rect");
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        const ScreenRect rect{(*r)["x"].get<int>(), (*r)["y"].get<int>(), (*r)["width"].get<int>(),
                              (*r)["height"].get<int>()};
        fs::create_directories(shots_);
        const auto saved = save_screen_png(display_->name(), rect, (shots_ / (name + ".png")).string());
        ASSERT_TRUE(saved.ok()) << saved.error().full_text();
    }

    // From a first launch: tick the box (and see it ticked, so Continue is enabled) and continue.
    // While the stored session is still being looked at a spinner stands above the terms; once it
    // goes the box moves up, so a click aimed at it before then can land elsewhere.
    void accept_terms() {
        wait_for(".tos-view");
        ASSERT_TRUE(wait_until([&] { return !shows(".root-loading"); })) << read_file(log_);
        click(".tos-checkbox input");
        ASSERT_TRUE(wait_until([&] {
            return wd_->execute("return !document.querySelector('.tos-view .orvel-btn-primary').disabled").value() ==
                   true;
        })) << "the box did not tick";
        click(".tos-view .orvel-btn-primary");
        wait_for(".signin-view");
    }

    // From a first launch: accept the terms and sign in with the mailed code.
    void accept_terms_and_sign_in(const std::string& email) {
        accept_terms();
        type(".signin-view input", email);
        click(".signin-view .orvel-btn-primary");
        ASSERT_TRUE(wait_until([&] { return text_of(".auth-hint").find("we sent to") != std::string::npos; }))
            << text_of(".auth-error") << "\n"
            << read_file(log_);
        auto code = standin_->code_for(email);
        ASSERT_TRUE(code.ok()) << code.error().full_text();
        type(".signin-view input", *code + "\xEE\x80\x87");  // the code, then WebDriver's Enter key
        wait_for(".stream-panel");
    }

    Json control(const std::string& path) {
        auto j = get_json(standin_->url() + "/__test" + path);
        EXPECT_TRUE(j.ok()) << j.error().full_text();
        return j.ok() ? *j : Json();
    }
    Json control(const std::string& path, const Json& body) {
        auto j = get_json(standin_->url() + "/__test" + path, &body);
        EXPECT_TRUE(j.ok()) << j.error().full_text();
        return j.ok() ? *j : Json();
    }

    Json overflows() {
        auto r = wd_->execute(kOverflows);
        EXPECT_TRUE(r.ok()) << r.error().full_text();
        return r.ok() ? *r : Json::array({"the page could not be measured"});
    }
    Json reachable(const std::string& css) {
        auto r = wd_->execute(kReachable, Json::array({css}));
        return r.ok() ? *r : Json(r.error().full_text());
    }
    Json focused() {
        auto r = wd_->execute(kFocused);
        return r.ok() ? *r : Json::object();
    }
    // Presses `key` (with Shift held when `shift`) and expects the focus on `kind` named `name`,
    // with its focus ring showing.
    void press(const std::string& key, const std::string& kind, const std::string& name, bool shift = false) {
        auto r = shift ? wd_->press_with(Key::kShift, key) : wd_->press_keys({key});
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        Json f;
        EXPECT_TRUE(wait_until(
            [&] {
                f = focused();
                return f.value("kind", "") == kind && f.value("name", "") == name;
            },
            std::chrono::seconds(5)))
            << "expected the focus on " << kind << " \"" << name << "\", it is on " << f.dump();
        EXPECT_EQ(f.value("ring", false), true) << "no focus ring on " << f.dump();
    }
    void wait_focus_on(const std::string& name) {
        EXPECT_TRUE(wait_until([&] { return focused().value("name", "") == name; }, std::chrono::seconds(10)))
            << "expected the focus on \"" << name << "\", it is on " << focused().dump();
    }
    void send_keys(const std::vector<std::string>& keys) {
        auto r = wd_->press_keys(keys);
        ASSERT_TRUE(r.ok()) << r.error().full_text();
    }

    fs::path root_;
    fs::path log_;
    fs::path shots_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<TrayHost> tray_;
    std::unique_ptr<StandIn> standin_;
    std::unique_ptr<WebDriver> wd_;
};

TEST_F(PageWindowE2E, SignInSurvivesARestartAndTheConsoleReachesTheLogRedacted) {
    const std::string email = "window-user@example.org";
    launch("first.log");
    wait_for(".tos-view");
    screenshot("1-terms");
    accept_terms();

    EXPECT_EQ(text_of(".auth-hint"), "Enter your email and we'll send a 6-digit code.");
    type(".signin-view input", email);
    screenshot("2-sign-in-email");
    click(".signin-view .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".auth-hint").find("we sent to") != std::string::npos; }))
        << text_of(".auth-error") << "\n"
        << read_file(log_);
    EXPECT_EQ(text_of(".auth-hint"), "Enter the 6-digit code we sent to " + email + ".");
    auto code = standin_->code_for(email);
    ASSERT_TRUE(code.ok()) << code.error().full_text();
    type(".signin-view input", *code);
    screenshot("3-sign-in-code");
    type(".signin-view input", "\xEE\x80\x87");  // WebDriver's Enter key
    wait_for(".stream-panel");
    EXPECT_TRUE(wait_until([&] { return text_of(".room-title") == "Demo room"; })) << text_of(".room-block") << "\n"
                                                                                   << read_file(log_);
    EXPECT_EQ(text_of(".status-text"), "Idle");
    EXPECT_EQ(text_of(".root-version"), "v0.2.4");
    screenshot("4-panel-idle");

    // The page's console reached the program's log under its own target.
    ASSERT_TRUE(wait_until([&] {
        return read_file(log_).find("[OrvelStream] auth event=SIGNED_IN email=" + email) != std::string::npos;
    })) << read_file(log_);
    EXPECT_NE(read_file(log_).find("orvelstream_lib::page"), std::string::npos);

    // A start: the live-input line shows the ingest address by its origin only; without a sound
    // server the program's capture fails and the page shows the program's own error text.
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text").rfind("Error: ", 0) == 0; }, std::chrono::seconds(30)))
        << text_of(".status-text") << "\n"
        << read_file(log_);
    screenshot("6-panel-error");
    const std::string shown = text_of(".status-text").substr(std::string("Error: ").size());
    const std::string log = read_file(log_);
    EXPECT_NE(log.find("[OrvelStream] start failed " + shown), std::string::npos) << shown << "\n" << log;
    const auto live = log.find("[OrvelStream] live input");
    ASSERT_NE(live, std::string::npos) << log;
    const std::string line = log.substr(live, log.find('\n', live) - live);
    EXPECT_NE(line.find("whip= " + standin_->url() + "/\xE2\x80\xA6"), std::string::npos) << line;
    EXPECT_EQ(line.find("/whip/"), std::string::npos) << line;
    EXPECT_EQ(log.find("/whip/"), std::string::npos) << "the publishing address leaked into the log";

    // The update question is the web view's own blocking OK/Cancel dialog, and the page gets the
    // user's answer.
    const std::string question = "Update available: 9.9.9\n\nInstall and relaunch now?";
    ASSERT_TRUE(wd_->execute("setTimeout(() => { window.__answer = confirm(arguments[0]); }, 0); return true;",
                             Json::array({question}))
                    .ok());
    Json asked;
    ASSERT_TRUE(wait_until([&] {
        auto r = wd_->get("/alert/text");
        if (r.ok()) asked = *r;
        return r.ok();
    }));
    EXPECT_EQ(asked, question);
    ASSERT_TRUE(wd_->post("/alert/accept", Json::object()).ok());
    ASSERT_TRUE(wait_until([&] { return wd_->execute("return window.__answer === true").value() == true; }));

    // The session lives in the program's store: a new start is signed in at once.
    const auto stored = root_ / "data" / "dev.orvel.stream" / "kv";
    EXPECT_TRUE(fs::exists(stored) && !fs::is_empty(stored));
    launch("second.log");
    wait_for(".stream-panel");
    EXPECT_FALSE(shows(".signin-view"));
    EXPECT_FALSE(shows(".tos-view"));
    ASSERT_TRUE(wait_until([&] { return shows(".root-header-right"); }));

    // Signing out removes it; the next start asks again.
    click(".root-header-right .orvel-btn-secondary");
    wait_for(".signin-view");
    launch("third.log");
    wait_for(".signin-view");
    EXPECT_FALSE(shows(".stream-panel"));
}

// The whole road from the page: a live input from the service, the program's stream to its ingest,
// the presence record in the room, and everything undone by Stop.
TEST_F(PageWindowE2E, StreamsFromThePageToTheServiceAndStops) {
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().full_text();
    (*sound)->export_env();
    const std::string email = "streamer@example.org";
    launch("stream.log");
    accept_terms_and_sign_in(email);
    // The lightest quality: this test is about the road, not the picture.
    ASSERT_TRUE(wd_->execute("localStorage.setItem('orvelstream.quality', arguments[0]); return true;",
                             Json::array({shots_.empty() ? "p540" : "p1080"}))
                    .ok());
    ASSERT_TRUE(wd_->post("/url", {{"url", "orvel://app/index.html"}}).ok());
    wait_for(".stream-panel");
    ASSERT_TRUE(wait_until([&] { return text_of(".room-title") == "Demo room"; })) << text_of(".room-block");

    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until(
        [&] { return text_of(".status-text") != "Starting\xE2\x80\xA6" && !text_of(".status-text").empty(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(text_of(".status-text"), "Live") << read_file(log_);
    EXPECT_EQ(text_of(".action-row .orvel-btn-primary"), "Stop streaming");

    // The service sees a live input with a publisher, and the room's presence record names it.
    Json mine;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& input : control("/live-inputs"))
            if (input.value("owner", "") == email && input.value("live", false)) mine = input;
        return !mine.is_null();
    })) << control("/live-inputs").dump();
    Json record;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& channel : control("/presence")) {
            if (channel.value("topic", "").find("room-presence:DEMO") == std::string::npos) continue;
            for (const auto& [key, entry] : channel["presences"].items())
                for (const auto& meta : entry["metas"])
                    if (meta.value("p2pStreamUrl", "") == mine.value("whep_url", "")) record = meta;
        }
        return !record.is_null();
    })) << control("/presence").dump();
    EXPECT_EQ(record.value("isStreamPaused", true), false);
    EXPECT_EQ(record.value("displayName", ""), "streamer");
    screenshot("5-panel-live");
    if (!shots_.empty()) {
        // The program's health warnings come from real conditions: a receiver that stops answering
        // makes the connection drop, which the program reports as a network warning.
        standin_->freeze(true);
        const bool warned = wait_until([&] { return shows(".warning-item"); }, std::chrono::seconds(40));
        if (warned) screenshot("5-panel-live-warning");
        standin_->freeze(false);
        // The drop may have ended the stream meanwhile; then there is nothing left to stop.
        if (text_of(".status-text") != "Live") return;
    }

    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Idle"; }, std::chrono::seconds(30)))
        << text_of(".status-text");
    ASSERT_TRUE(wait_until([&] {
        for (const auto& input : control("/live-inputs"))
            if (input.value("owner", "") == email && input.value("live", false)) return false;
        return true;
    })) << "the ingest session was not ended";
    ASSERT_TRUE(wait_until([&] {
        return control("/presence").dump().find(mine.value("whep_url", "-")) == std::string::npos;
    })) << "the presence record stayed";
}

// Long texts at the window's size: a 119-character address, a long display name and long room
// texts stay inside the window; the brand keeps its size; with real health warnings (the program
// held still for a second, as a machine under load does) the status and Stop stay in view; a real
// start error wraps with its dot on the first line.
TEST_F(PageWindowE2E, LongTextsStayInsideTheWindowAndStopStaysInView) {
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().full_text();
    (*sound)->export_env();
    const std::string email =
        std::string(50, 'w') + "." + std::string(35, 'l') + "@" + std::string(20, 'x') + ".example.org";
    ASSERT_EQ(email.size(), 119u);
    const std::string name = "Maximiliana Konstantinopoulou-Wittgenstein of the Northern Reaches";
    control("/users/display-name", {{"email", email}, {"displayName", name}});
    control("/rooms",
            {{"code", "WINLONG"},
             {"name", "The " + std::string(70, 'Q') + " room"},
             {"hostDisplayName", "Host " + std::string(60, 'H')},
             {"description", "A weekly review of everything we shipped, with notes at https://wiki.example.org/" +
                                 std::string(90, 'n')}});
    control("/users/current-room", {{"email", email}, {"room", "WINLONG"}});

    launch("long.log");
    accept_terms();
    type(".signin-view input", email);
    click(".signin-view .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".auth-hint").find("we sent to") != std::string::npos; }))
        << text_of(".auth-error") << "\n"
        << read_file(log_);
    EXPECT_EQ(overflows(), Json::array()) << "the code step";
    screenshot("long-1-address");
    auto code = standin_->code_for(email);
    ASSERT_TRUE(code.ok()) << code.error().full_text();
    type(".signin-view input", *code + Key::kEnter);
    wait_for(".stream-panel");
    // The lightest quality: the stalls below are what this test is about.
    ASSERT_TRUE(wd_->execute("localStorage.setItem('orvelstream.quality', 'p540'); return true;").ok());
    ASSERT_TRUE(wd_->post("/url", {{"url", "orvel://app/index.html"}}).ok());
    wait_for(".root-user");
    ASSERT_TRUE(wait_until([&] { return shows(".room-title:not(.room-mono)"); })) << text_of(".room-block");

    const Json header =
        wd_->execute(
               "const r = (s) => document.querySelector(s).getBoundingClientRect();"
               "const b = document.querySelector('.root-header-right .orvel-btn'); const range = "
               "document.createRange();"
               "range.selectNodeContents(b); const u = document.querySelector('.root-user');"
               "return { label: r('.root-brand-label').right, user: r('.root-user').left, userEnd: "
               "r('.root-user').right,"
               " button: r('.root-header-right .orvel-btn').left, buttonLines: range.getClientRects().length,"
               " title: u.title, cut: u.scrollWidth > u.clientWidth, logo: r('.orvel-logo').height };")
            .value();
    EXPECT_LE(header["label"].get<double>(), header["user"].get<double>()) << header.dump();
    EXPECT_LE(header["userEnd"].get<double>(), header["button"].get<double>()) << header.dump();
    EXPECT_EQ(header["buttonLines"], 1) << header.dump();
    EXPECT_EQ(header["title"], name);
    EXPECT_EQ(header["cut"], true) << "a name this long ends in an ellipsis";
    EXPECT_EQ(header["logo"], 34) << "the brand keeps its size";
    EXPECT_EQ(overflows(), Json::array()) << "the stream panel";
    screenshot("long-2-name-and-room");

    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until(
        [&] { return text_of(".status-text") != "Starting\xE2\x80\xA6" && !text_of(".status-text").empty(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(text_of(".status-text"), "Live") << read_file(log_);
    // Real health warnings: the program stands still for a second, and its capture reports the
    // gaps and the lost frames (each warning clears again after three good seconds).
    const pid_t program = program_pid(root_.string());
    ASSERT_GT(program, 0);
    ::kill(program, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ::kill(program, SIGCONT);
    ASSERT_TRUE(wait_until(
        [&] {
            auto n = wd_->execute("return document.querySelectorAll('.warning-item').length;");
            return n.ok() && n->get<int>() >= 2;
        },
        std::chrono::seconds(15)))
        << read_file(log_);
    EXPECT_EQ(reachable(".action-row .orvel-btn"), true);
    EXPECT_EQ(reachable(".status-text"), true);
    EXPECT_EQ(overflows(), Json::array()) << "live with warnings";
    screenshot("long-3-live-warnings");
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Idle"; }, std::chrono::seconds(30)))
        << text_of(".status-text");

    // Without a sound server the program's own start error shows, wrapped, its dot on the first line.
    sound.value().reset();
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text").rfind("Error: ", 0) == 0; }, std::chrono::seconds(30)))
        << text_of(".status-text");
    const Json status =
        wd_->execute(
               "const range = document.createRange(); range.selectNodeContents(document.querySelector('.status-text'));"
               "const first = range.getClientRects()[0]; const dot = "
               "document.querySelector('.status-dot').getBoundingClientRect();"
               "return { first: (first.top + first.bottom) / 2, dot: (dot.top + dot.bottom) / 2 };")
            .value();
    EXPECT_NEAR(status["dot"].get<double>(), status["first"].get<double>(), 1.5) << status.dump();
    EXPECT_EQ(reachable(".action-row .orvel-btn"), true);
    EXPECT_EQ(overflows(), Json::array()) << "the start error";
    screenshot("long-4-error");
}

// Every screen with the keyboard alone, driven only by WebDriver key actions: the terms (Tab to the
// box, Space, Tab to Continue, Enter), the sign-in (each field has the focus, Enter sends), the
// quality slider (arrow keys, Home), Start and Stop (Enter, Space; the focus stays on the action
// button), and Sign out; a focus ring on everything on the way.
TEST_F(PageWindowE2E, KeyboardAloneFromTheTermsToSignOut) {
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().full_text();
    (*sound)->export_env();
    const std::string email = "keyboard-window@example.org";
    launch("keyboard.log");
    wait_for(".tos-view");

    press(Key::kTab, "button", "Read the Terms of Service \xE2\x86\x97");
    press(Key::kTab, "input:checkbox", "I have read and agree to the Terms of Service.");
    send_keys({Key::kSpace});
    EXPECT_TRUE(wait_until(
        [&] { return wd_->execute("return document.querySelector('.tos-checkbox input').checked").value() == true; }));
    press(Key::kTab, "a", "Terms of Service");
    press(Key::kTab, "button", "Continue");
    screenshot("keyboard-1-terms");
    send_keys({Key::kEnter});

    wait_for(".signin-view");
    wait_focus_on("Email address");
    ASSERT_TRUE(wd_->type_keys(email).ok());
    send_keys({Key::kEnter});
    ASSERT_TRUE(wait_until([&] { return text_of(".auth-hint").find("we sent to") != std::string::npos; }))
        << text_of(".auth-error") << "\n"
        << read_file(log_);
    wait_focus_on("6-digit code");
    auto code = standin_->code_for(email);
    ASSERT_TRUE(code.ok()) << code.error().full_text();
    ASSERT_TRUE(wd_->type_keys(*code).ok());
    screenshot("keyboard-2-code");
    send_keys({Key::kEnter});
    wait_for(".stream-panel");
    ASSERT_TRUE(wait_until([&] { return text_of(".room-title") == "Demo room"; })) << text_of(".room-block");

    // Forward to the slider (Tab goes on from where the code field was, past Sign out or not).
    std::vector<std::string> visited;
    for (int i = 0; i < 5 && (visited.empty() || visited.back() != "Quality"); ++i) {
        send_keys({Key::kTab});
        const Json f = focused();
        EXPECT_EQ(f.value("ring", false), true) << f.dump();
        visited.push_back(f.value("name", ""));
    }
    const std::vector<std::string> order = {"Sign out", "Your room", "Refresh room", "Quality"};
    ASSERT_LE(visited.size(), order.size());
    EXPECT_TRUE(std::equal(visited.rbegin(), visited.rend(), order.rbegin())) << ::testing::PrintToString(visited);
    send_keys({Key::kRight});
    EXPECT_EQ(text_of(".quality-tick.active"), "High");
    send_keys({Key::kEnd});
    EXPECT_EQ(text_of(".quality-tick.active"), "Best");
    send_keys({Key::kLeft});
    EXPECT_EQ(text_of(".quality-tick.active"), "High");
    // The lightest quality for the stream below.
    send_keys({Key::kHome});
    EXPECT_EQ(text_of(".quality-tick.active"), "Low");
    screenshot("keyboard-3-slider");

    press(Key::kTab, "button", "Start streaming");
    send_keys({Key::kEnter});
    ASSERT_TRUE(wait_until(
        [&] { return text_of(".status-text") != "Starting\xE2\x80\xA6" && !text_of(".status-text").empty(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(text_of(".status-text"), "Live") << read_file(log_);
    wait_focus_on("Stop streaming");
    EXPECT_EQ(focused().value("ring", false), true);
    screenshot("keyboard-4-live");
    send_keys({Key::kSpace});
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Idle"; }, std::chrono::seconds(30)))
        << text_of(".status-text");
    wait_focus_on("Start streaming");

    press(Key::kTab, "slider", "Quality", true);
    press(Key::kTab, "button", "Refresh room", true);
    press(Key::kTab, "radio", "Your room", true);
    press(Key::kTab, "button", "Sign out", true);
    screenshot("keyboard-5-sign-out");
    send_keys({Key::kEnter});
    wait_for(".signin-view");
    wait_focus_on("Email address");
    EXPECT_FALSE(shows(".stream-panel"));
}

// A WHIP server of the user's own, from the window: without an account (the quiet link under the
// sign-in), the form saying where the settings would go (a private file while no Secret Service
// answers), its address and token handed once to the program, which keeps them in the desktop's
// keyring; a stream to a werift receiver that wants a bearer token (both tracks arrive, the token
// on the POST and the DELETE only); a later start finds them; a wrong token is said in words and
// leaves nothing running; Forget removes them; signed in, the room streams with presence as today.
TEST_F(PageWindowE2E, StreamsToAWhipServerOfTheUsersOwnKeptInTheKeyring) {
    // A session bus where no Secret Service answers yet.
    auto keyring = KeyringSession::start();
    ASSERT_TRUE(keyring.ok()) << keyring.error().full_text();
    (*keyring)->export_env();
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().full_text();
    (*sound)->export_env();
    const std::string token = "tok_Own9aQ2xLm7Zp3W";
    const fs::path token_file = root_ / "receiver-token";
    { std::ofstream(token_file) << token; }
    auto receiver = WhipReceiver::start({"--bearer-token-file", token_file.string()});
    ASSERT_TRUE(receiver.ok()) << receiver.error().full_text();
    const std::string address = (*receiver)->whip_url() + "/s3cret-stream";
    const std::string host = "127.0.0.1:" + std::to_string((*receiver)->port());
    const fs::path private_file = root_ / "data" / "dev.orvel.stream" / "credentials" / "kv" / "whip-server.txt";
    auto kept_secret = [] { return shell::SecretServiceKeyring().load(); };

    launch("own-1.log");
    accept_terms();
    EXPECT_EQ(text_of(".signin-own-server"), "Stream to your own WHIP server instead");
    screenshot("own-1-sign-in");
    click(".signin-own-server");
    wait_for(".stream-panel");
    wait_for(".whip-server-form");
    EXPECT_EQ(text_of(".whip-server-note"), "No keyring answered: kept in a private file that only you can read.");
    screenshot("own-2-no-keyring");
    // Now one answers: the next look says where a save goes.
    ASSERT_TRUE((*keyring)->start_keyring().ok());
    // The lightest quality: this test is about where the stream goes.
    ASSERT_TRUE(wd_->execute("localStorage.setItem('orvelstream.quality', 'p540'); return true;").ok());
    ASSERT_TRUE(wd_->post("/url", {{"url", "orvel://app/index.html"}}).ok());
    wait_for(".whip-server-form");
    EXPECT_FALSE(shows(".room-block"));
    EXPECT_FALSE(shows(".destination-row")) << "signed out there is nothing to choose";
    EXPECT_EQ(text_of(".whip-server-note"), "Kept in your desktop's keyring.");

    // The form: the token hidden, shown, hidden again; Save hands both to the program.
    type(".whip-server-form input[name=whip-address]", address);
    type(".whip-server-form input[name=whip-token]", token);
    auto token_field_type = [&] {
        return wd_->execute("return document.querySelector('input[name=whip-token]').type").value();
    };
    EXPECT_EQ(token_field_type(), "password");
    screenshot("own-3-form");
    click(".whip-token-toggle");
    EXPECT_EQ(token_field_type(), "text");
    EXPECT_EQ(text_of(".whip-token-toggle"), "Hide");
    click(".whip-token-toggle");
    EXPECT_EQ(token_field_type(), "password");
    click(".whip-server-actions .orvel-btn:last-child");
    ASSERT_TRUE(wait_until([&] { return text_of(".whip-server-host") == host; })) << text_of(".whip-server") << "\n"
                                                                                  << read_file(log_);
    EXPECT_EQ(text_of(".whip-server-meta"), "\xC2\xB7 bearer token set");
    EXPECT_EQ(text_of(".whip-server-note"), "Kept in your desktop's keyring.");
    screenshot("own-4-saved");

    // Kept in the keyring, nowhere else: not in a file, not in the page.
    auto secret = kept_secret();
    ASSERT_TRUE(secret.ok() && secret.value()) << (secret.ok() ? "no item" : secret.error().full_text());
    EXPECT_NE(secret.value()->find("s3cret-stream"), std::string::npos);
    EXPECT_FALSE(fs::exists(private_file));
    const std::string page_storage =
        wd_->execute("return JSON.stringify(localStorage) + document.body.innerHTML").value().get<std::string>();
    EXPECT_EQ(page_storage.find("s3cret-stream"), std::string::npos);
    EXPECT_EQ(page_storage.find(token), std::string::npos);

    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until(
        [&] { return text_of(".status-text") != "Starting\xE2\x80\xA6" && !text_of(".status-text").empty(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(text_of(".status-text"), "Live") << read_file(log_);
    const Json flowing = (*receiver)->wait_for(
        [](const Json& j) {
            return j["tracks"].value("video", Json::object()).value("packets", 0) > 30 &&
                   j["tracks"].value("audio", Json::object()).value("packets", 0) > 30;
        },
        std::chrono::seconds(20));
    EXPECT_GT(flowing["tracks"]["video"].value("packets", 0), 30) << flowing.dump();
    EXPECT_GT(flowing["tracks"]["audio"].value("packets", 0), 30) << flowing.dump();
    screenshot("own-5-live");
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Idle"; }, std::chrono::seconds(30)));
    const Json after = (*receiver)->wait_for([](const Json& j) { return j.value("delete_received", false); },
                                             std::chrono::seconds(10));
    std::vector<std::string> requests;
    for (const auto& r : after["whip_requests"])
        requests.push_back(r.value("method", "") + " " + r.value("authorization", ""));
    EXPECT_EQ(requests, (std::vector<std::string>{"POST token", "DELETE token"})) << after.dump();
    EXPECT_EQ(after["deletes"][0].value("known", false), true);
    // Nothing of the address's path or the token reached the log.
    EXPECT_EQ(read_file(log_).find("s3cret-stream"), std::string::npos);
    EXPECT_EQ(read_file(log_).find(token), std::string::npos);

    // A later start of the program: the host is shown and Start works.
    launch("own-2.log");
    ASSERT_TRUE(wait_until([&] { return text_of(".whip-server-host") == host; })) << read_file(log_);
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Live"; }, std::chrono::seconds(60)))
        << text_of(".status-text") << "\n"
        << read_file(log_);
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Idle"; }, std::chrono::seconds(30)));

    // A wrong token: the server's answer in words, and nothing of the stream left running.
    click(".whip-server-actions .orvel-btn:first-child");  // Change
    type(".whip-server-form input[name=whip-address]", address);
    type(".whip-server-form input[name=whip-token]", "tok_wrong");
    click(".whip-server-actions .orvel-btn:last-child");
    ASSERT_TRUE(wait_until([&] { return shows(".whip-server-host"); })) << read_file(log_);
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text").rfind("Error: ", 0) == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(text_of(".status-text"), "Error: The server refused the token");
    EXPECT_EQ(text_of(".action-row .orvel-btn-primary"), "Start streaming");
    screenshot("own-6-wrong-token");
    const pid_t program = program_pid(root_.string());
    ASSERT_GT(program, 0);
    EXPECT_TRUE(wait_until([&] {
        for (const auto& name : thread_names(program))
            if (name.rfind("orvelstream-vid", 0) == 0 || name.rfind("orvelstream-aud", 0) == 0 ||
                name.rfind("orvelstream-cap", 0) == 0)
                return false;
        return true;
    })) << ::testing::PrintToString(thread_names(program));
    const Json refused = (*receiver)->summary().value();
    EXPECT_EQ(refused["whip_requests"].back().value("authorization", ""), "other") << refused.dump();
    EXPECT_EQ(refused["whip_requests"].size(), 5u) << "the refused POST was the last request: " << refused.dump();

    // Forget: the item is gone from the keyring and the form is empty again.
    click(".whip-server-actions .orvel-btn:last-child");
    wait_for(".whip-server-form");
    secret = kept_secret();
    ASSERT_TRUE(secret.ok()) << secret.error().full_text();
    EXPECT_FALSE(secret.value().has_value());

    // Signed in: the row offers the room and the saved server; the room streams as today.
    click(".destination-sign-in");
    wait_for(".signin-view");
    const std::string email = "own-server@example.org";
    type(".signin-view input", email);
    click(".signin-view .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".auth-hint").find("we sent to") != std::string::npos; }));
    auto code = standin_->code_for(email);
    ASSERT_TRUE(code.ok()) << code.error().full_text();
    type(".signin-view input", *code + "\xEE\x80\x87");
    wait_for(".destination-row");
    EXPECT_EQ(text_of(".destination-choice.checked .destination-choice-label"), "Your room");
    ASSERT_TRUE(wait_until([&] { return text_of(".room-title") == "Demo room"; })) << text_of(".room-block");
    click(".destination-choice:last-child");
    wait_for(".whip-server-form");
    type(".whip-server-form input[name=whip-address]", address);
    type(".whip-server-form input[name=whip-token]", token);
    click(".whip-server-actions .orvel-btn:last-child");
    ASSERT_TRUE(wait_until([&] { return text_of(".destination-host") == host; }));
    screenshot("own-7-destination-row");
    click(".destination-choice:first-child");
    ASSERT_TRUE(wait_until([&] { return text_of(".room-title") == "Demo room"; })) << text_of(".room-block");
    screenshot("own-8-room-chosen");
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Live"; }, std::chrono::seconds(60)))
        << text_of(".status-text") << "\n"
        << read_file(log_);
    Json record;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& channel : control("/presence")) {
            if (channel.value("topic", "").find("room-presence:DEMO") == std::string::npos) continue;
            for (const auto& [key, entry] : channel["presences"].items())
                for (const auto& meta : entry["metas"]) record = meta;
        }
        return !record.is_null();
    })) << control("/presence").dump();
    EXPECT_EQ(record.value("displayName", ""), "own-server");
    EXPECT_EQ((*receiver)->summary().value()["whip_requests"].size(), 5u) << "the room's stream went to the room";
    click(".action-row .orvel-btn-primary");
    ASSERT_TRUE(wait_until([&] { return text_of(".status-text") == "Idle"; }, std::chrono::seconds(30)));

    // The program goes before the bus it keeps its connection to.
    wd_.reset();
}

}  // namespace
}  // namespace orvel::testing
