// The real program in a real X server, driven through WebKitWebDriver: the page's bridge, the
// window's geometry, the navigation lock and the tray's events.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/build_config.h"
#include "shell/window_e2e_fixture.h"

namespace orvel::testing {
namespace {

TEST_F(WindowE2E, WindowOpensOnThePageWithItsTitle) {
    EXPECT_EQ(wd_->get("/url").value(), "orvel://app/index.html");
    EXPECT_EQ(wd_->get("/title").value(), "Orvel Stream");
    EXPECT_EQ(*initial_size_, Json::array({680, 600}));
}

TEST_F(WindowE2E, WindowNeverSmallerThanTheMinimum) {
    const struct {
        int w, h;
        int want_w, want_h;
    } cases[] = {
        {300, 200, 620, 600}, {619, 599, 620, 600},   {610, 900, 620, 900},
        {900, 500, 900, 600}, {1000, 720, 1000, 720}, {680, 600, 680, 600},
    };
    for (const auto& c : cases) {
        auto set = wd_->post("/window/rect", {{"width", c.w}, {"height", c.h}});
        ASSERT_TRUE(set.ok()) << set.error().full_text();
        Json want = Json::array({c.want_w, c.want_h});
        Json seen;
        EXPECT_TRUE(wait_until([&] {
            auto r = wd_->execute("return [window.innerWidth, window.innerHeight]");
            seen = r.ok() ? *r : Json();
            return seen == want;
        })) << c.w
            << "x" << c.h << " gave " << seen.dump();
    }
}

TEST_F(WindowE2E, SynchronousCommandsAnswerThroughTheBridge) {
    const struct {
        std::string name;
        Json args;
        Json expected;  // what kInvoke reports
    } cases[] = {
        {"check_screen_permission", Json::object(), {{"ok", true}}},
        {"request_screen_permission", Json::object(), {{"ok", true}}},
        {"open_screen_recording_settings", Json::object(), {{"ok", nullptr}}},
        {"kv_get", {{"key", "sb-e2e-auth-token"}}, {{"ok", nullptr}}},
        {"kv_set", {{"key", "sb-e2e-auth-token"}, {"value", "{\"t\":\"\u00e9\"}"}}, {{"ok", nullptr}}},
        {"kv_get", {{"key", "sb-e2e-auth-token"}}, {{"ok", "{\"t\":\"\u00e9\"}"}}},
        {"set_tray_streaming", {{"state", "idle"}}, {{"ok", nullptr}}},
        {"kv_get",
         {{"key", 5}},
         {{"err", "invalid args `key` for command `kv_get`: invalid type: integer `5`, expected a string"},
          {"type", "string"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(c.name, c.args), c.expected) << c.name << " " << c.args.dump();
    // The value is on disk where the store keeps it.
    EXPECT_EQ(read_file(*root_ / "data" / "dev.orvel.stream" / "kv" / "sb-e2e-auth-token.txt"), "{\"t\":\"\u00e9\"}");
}

TEST_F(WindowE2E, AsynchronousCommandsAnswerFromTheWorkers) {
    EXPECT_EQ(invoke("stop_stream", Json::object()), Json({{"ok", nullptr}}));
    const Json missing =
        invoke("start_stream", {{"args", {{"whip_url", "https://x.invalid/whip"}, {"quality", "p1080"}}}});
    EXPECT_EQ(missing.value("type", ""), "string");
    EXPECT_NE(missing.value("err", "").find("access_token"), std::string::npos) << missing.dump();
    // The window's start goes to the real publisher, which refuses an address it cannot parse.
    const Json bad =
        invoke("start_stream", {{"args", {{"access_token", "t"}, {"whip_url", "not a url"}, {"quality", "p1080"}}}});
    EXPECT_EQ(bad.value("err", "").rfind("bad whip_url: ", 0), 0u) << bad.dump();
}

TEST_F(WindowE2E, UnknownCommandIsRejectedAndTheProgramGoesOn) {
    EXPECT_EQ(invoke("no_such_command", Json::object()),
              Json({{"err", "command no_such_command not found"}, {"type", "string"}}));
    EXPECT_EQ(invoke("check_screen_permission", Json::object()), Json({{"ok", true}}));
}

TEST_F(WindowE2E, NavigationToAnotherOriginIsRefused) {
    ASSERT_TRUE(wd_->execute("window.__stay = 42; return true").ok());
    // Through the driver, and from the page's own script.
    // A refused load never finishes; the driver gives up on it after its page-load limit.
    ASSERT_TRUE(wd_->post("/timeouts", {{"pageLoad", 1000}}).ok());
    auto nav = wd_->post("/url", {{"url", "http://127.0.0.1:9/elsewhere?secret=1"}});
    EXPECT_FALSE(nav.ok());
    ASSERT_TRUE(wd_->post("/timeouts", {{"pageLoad", 300000}}).ok());
    ASSERT_TRUE(wd_->execute("location.href = 'https://example.invalid/away'; return true").ok());
    EXPECT_TRUE(wait_until([] {
        const std::string log = read_file(*log_);
        return log.find("navigation refused: http://127.0.0.1:9/\u2026") != std::string::npos &&
               log.find("navigation refused: https://example.invalid/\u2026") != std::string::npos;
    })) << read_file(*log_);
    EXPECT_EQ(read_file(*log_).find("secret=1"), std::string::npos) << "no path or query in the log";
    EXPECT_EQ(wd_->get("/url").value(), "orvel://app/index.html");
    EXPECT_EQ(wd_->execute("return window.__stay").value(), 42) << "the page was never left";
    EXPECT_EQ(invoke("check_screen_permission", Json::object()), Json({{"ok", true}}));
}

TEST_F(WindowE2E, OutsideLinksOpenInTheSystemHandlerOnly) {
    ASSERT_TRUE(wd_->execute(R"JS(
      window.__stay = 7;
      document.body.insertAdjacentHTML('beforeend', `
        <a id="file" href="file:///etc/passwd">file</a>
        <a id="js" href="data:text/html,hello">data</a>
        <a id="blank" target="_blank" href="https://example.invalid/new-window?x=1"
           style="display:inline-block;padding:8px">new window</a>
        <a id="ctrl" href="http://example.invalid/ctrl">ctrl</a>
        <a id="shift" href="tel:+4412345">shift</a>
        <a id="plain" href="mailto:someone@example.invalid">plain</a>`);
      const click = (id, init) => document.getElementById(id).dispatchEvent(
          new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
      click('file', {});
      click('js', { ctrlKey: true });
      click('ctrl', { ctrlKey: true });
      click('shift', { shiftKey: true });
      click('plain', {});
      return true;)JS")
                    .ok());
    // A new-window link needs a real click: the page may not open windows from script.
    auto blank = wd_->post("/element", {{"using", "css selector"}, {"value", "#blank"}});
    ASSERT_TRUE(blank.ok()) << blank.error().full_text();
    const std::string element = blank->begin().value().get<std::string>();
    ASSERT_TRUE(wd_->post("/element/" + element + "/click", Json::object()).ok());
    const std::vector<std::string> expected = {"https://example.invalid/new-window?x=1", "http://example.invalid/ctrl",
                                               "tel:+4412345", "mailto:someone@example.invalid"};
    std::string opened;
    EXPECT_TRUE(wait_until([&] {
        opened = read_file(*root_ / "opened.txt");
        for (const auto& url : expected)
            if (opened.find(url + "\n") == std::string::npos) return false;
        return true;
    })) << opened;
    EXPECT_EQ(opened.find("file:"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("data:"), std::string::npos) << opened;
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 4) << opened;
    // The handler starts with the desktop's own environment and page policy, not the program's
    // start-up switches, and without the secret variables the program was started with.
    const std::string system_pages =
        read_file("/proc/self/status").find("THP_enabled:\t1") != std::string::npos ? "1" : "0";
    std::string unset_four;
    for (int i = 0; i < 4; ++i) unset_four += "GDK_GL=unset JSC_useJIT=unset THP=" + system_pages + " SECRETS=\n";
    EXPECT_EQ(read_file(*root_ / "opener-env.txt"), unset_four);
    EXPECT_EQ(wd_->get("/url").value(), "orvel://app/index.html");
    EXPECT_EQ(wd_->execute("return window.__stay").value(), 7) << "the page was never left";
}

// The web engine's processes start with the program's switches (no GTK GL probe, no script
// compilers), which the handler above shows are gone again for anything started later.
TEST_F(WindowE2E, TheWebProcessStartsWithTheProgramsSwitches) {
    ASSERT_EQ(wd_->programs().size(), 1u);
    std::string environment;
    for (pid_t child : children_of(wd_->programs().front())) {
        if (read_file("/proc/" + std::to_string(child) + "/comm") != "WebKitWebProces\n") continue;
        environment = "\n" + read_file("/proc/" + std::to_string(child) + "/environ");
    }
    ASSERT_FALSE(environment.empty()) << "no web process found";
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_NE(environment.find("\nGDK_GL=disable\n"), std::string::npos);
    EXPECT_NE(environment.find("\nJSC_useJIT=0\n"), std::string::npos);
}

TEST_F(WindowE2E, TrayMenuSendsEventsToEveryListener) {
    ASSERT_TRUE(wait_until([] { return tray_->docked() > 0; })) << "the tray icon never docked";
    ASSERT_TRUE(wd_->execute(R"JS(
      window.__got = [];
      const L = window.__ORVEL__.listen;
      L('tray://start', (e) => __got.push(['a', e.event, e.payload]));
      L('tray://start', (e) => __got.push(['b', e.event, e.payload]));
      L('tray://stop', (e) => __got.push(['c', e.event, e.payload]));
      const off = L('tray://start', (e) => __got.push(['removed', e.event]));
      off();
      return true;)JS")
                    .ok());
    const std::string& display = display_->name();
    // Opens the menu with a left click on the icon, then moves down `downs` enabled items and picks it.
    auto pick = [&](int downs) {
        const int before = visible_popup_windows(display);
        const std::string click = "xdotool mousemove " + std::to_string(tray_->centre_x()) + " " +
                                  std::to_string(tray_->centre_y()) + " click 1";
        // The icon may still be settling into the tray: click again until the menu shows, but wait
        // long enough for a menu slow to map on a busy machine, since a second click closes it.
        bool opened = false;
        for (int attempt = 0; attempt < 6 && !opened; ++attempt) {
            ASSERT_EQ(run(click), 0);
            opened = wait_until([&] { return visible_popup_windows(display) > before; }, std::chrono::seconds(3));
        }
        ASSERT_TRUE(opened) << "no menu opened";
        std::string keys;
        for (int i = 0; i < downs; ++i) keys += " Down";
        ASSERT_EQ(run("xdotool key" + keys + " Return"), 0);
        ASSERT_TRUE(wait_until([&] { return visible_popup_windows(display) == before; }));
    };

    // Idle menu: Show, Start (enabled) ... Start is the second enabled item.
    pick(2);
    const Json start_seen =
        Json::array({Json::array({"a", "tray://start", nullptr}), Json::array({"b", "tray://start", nullptr})});
    Json got;
    EXPECT_TRUE(wait_until([&] {
        got = wd_->execute("return window.__got").value();
        return got == start_seen;
    })) << got.dump();

    // Live: Start is disabled and Stop enabled, so Stop is now the second enabled item.
    EXPECT_EQ(invoke("set_tray_streaming", {{"state", "live"}}), Json({{"ok", nullptr}}));
    pick(2);
    Json all_seen = start_seen;
    all_seen.push_back(Json::array({"c", "tray://stop", nullptr}));
    EXPECT_TRUE(wait_until([&] {
        got = wd_->execute("return window.__got").value();
        return got == all_seen;
    })) << got.dump();
    EXPECT_EQ(invoke("set_tray_streaming", {{"state", "idle"}}), Json({{"ok", nullptr}}));
}

TEST_F(WindowE2E, PagesOutsideTheAppCannotCallCommands) {
    ASSERT_TRUE(wd_->post("/url", {{"url", "about:blank"}}).ok());
    EXPECT_EQ(wd_->execute("return typeof window.__ORVEL__").value(), "undefined") << "no bridge outside the app";
    // The program's message handler lives in the bridge's own script world: a page has no channel.
    EXPECT_EQ(wd_->execute("return typeof (window.webkit && window.webkit.messageHandlers &&"
                           " window.webkit.messageHandlers.orvel)")
                  .value(),
              "undefined");
    ASSERT_TRUE(wd_->post("/url", {{"url", "orvel://app/index.html"}}).ok());
    EXPECT_EQ(invoke("check_screen_permission", Json::object()), Json({{"ok", true}}));
}

// A tiny HTTP service on the loopback, answering every request with CORS headers and a JSON body,
// as the service stand-in does; it notes the headers of the GET it saw.
class LoopbackService {
public:
    LoopbackService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "the loopback service cannot bind: " << std::strerror(errno);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string req;
                char buf[4096];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                const bool preflight = req.rfind("OPTIONS", 0) == 0;
                if (!preflight) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_ = req;
                }
                const std::string body = preflight ? "" : "{\"hello\":\"world\"}";
                const std::string resp = std::string(preflight ? "HTTP/1.1 204 No Content" : "HTTP/1.1 200 OK") +
                                         "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *"
                                         "\r\nAccess-Control-Allow-Methods: *\r\nContent-Type: application/json"
                                         "\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body;
                (void)!::write(c, resp.data(), resp.size());
                ::close(c);
            }
        });
    }
    ~LoopbackService() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string seen_;
};

TEST_F(WindowE2E, PageIsASecureContextThatReachesOnlyTheService) {
    EXPECT_EQ(
        wd_->execute("return [window.isSecureContext, !!(window.crypto && crypto.subtle), location.origin]").value(),
        Json::array({true, true, "orvel://app"}));
    // A request the page's policy refuses raises a violation report before anything is sent; one
    // to the configured service is let through (nothing may listen there: only the policy counts).
    LoopbackService elsewhere;
    const char* try_fetch = R"JS(
      const [url, done] = arguments;
      let blocked = null;
      const seen = (e) => { blocked = e.blockedURI; };
      document.addEventListener('securitypolicyviolation', seen);
      fetch(url).then(() => 'answered', (e) => 'failed').then((outcome) => setTimeout(() => {
        document.removeEventListener('securitypolicyviolation', seen);
        done({ outcome, blocked });
      }, 100));)JS";
    const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/functions/v1/api/users/me";
    auto r = wd_->execute_async(try_fetch, Json::array({other}));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ((*r)["outcome"], "failed") << r->dump();
    EXPECT_EQ((*r)["blocked"].get<std::string>().rfind("http://127.0.0.1:" + std::to_string(elsewhere.port()), 0), 0u)
        << r->dump();
    EXPECT_EQ(elsewhere.seen(), "") << "nothing reached the other service";

    r = wd_->execute_async(try_fetch, Json::array({std::string(config::service_url) + "/auth/v1/health"}));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_TRUE((*r)["blocked"].is_null()) << r->dump();
}

// It ends the program and starts it again; the tests after it use the new one.
TEST_F(WindowE2E, PageStorageOutlivesTheProgram) {
    ASSERT_TRUE(wd_->execute("localStorage.setItem('orvelstream.quality', 'p1296'); return true").ok());
    EXPECT_EQ(wd_->execute("return localStorage.getItem('orvelstream.quality')").value(), "p1296");
    delete wd_;
    wd_ = nullptr;
    const char* bin = std::getenv("ORVEL_BINARY_DIR");
    *log_ = *root_ / "second.log";
    auto wd = WebDriver::start(std::string(bin) + "/orvelstream", {"--automation"}, log_->string());
    ASSERT_TRUE(wd.ok()) << wd.error().full_text();
    wd_ = wd.value().release();
    ASSERT_TRUE(wait_until([] {
        auto r = wd_->execute("return document.readyState === 'complete' && !!window.__ORVEL__");
        return r.ok() && *r == true;
    }));
    EXPECT_EQ(wd_->execute("return localStorage.getItem('orvelstream.quality')").value(), "p1296");
    // What the page keeps there is private to the user.
    const fs::path storage = *root_ / "data" / "dev.orvel.stream" / "webview";
    ASSERT_TRUE(fs::is_directory(storage));
    EXPECT_EQ(fs::status(storage).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace orvel::testing
