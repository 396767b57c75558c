// The real program in a real X server, driven through WebKitWebDriver: one program for all the
// tests of the suite, with its own data, configuration and a fake system handler for links.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "shell/tray_desktop.h"
#include "shell/tray_host.h"
#include "shell/webdriver.h"
#include "support/desktop.h"
#include "support/files.h"
#include "support/wait.h"

namespace orvel::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline int run(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Secret variables the program is started with, as a user may set them; the ICE servers' text is
// malformed, so a start fails on it.
inline const char* kSecretWhipUrl = "https://ingest.example.invalid/whip/sk_EnvSecretKey4711";
inline const char* kSecretWhipToken = "tok_EnvSecretToken4711";
inline const char* kSecretIceServers = R"([{"urls":"turn:t.example","username":"u","credential":"Sup3rSecretTurnPw}])";

// The bridge call as the page makes it: {"ok": result} or {"err": rejection, "type": typeof rejection}.
inline const char* kInvoke = R"JS(
const [name, args, done] = arguments;
window.__ORVEL__.invoke(name, args).then(
  (v) => done({ ok: v === undefined ? '<undefined>' : v }),
  (e) => done({ err: e, type: typeof e }));
)JS";

class WindowE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/orvel-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = new fs::path(tmpl);
        use_private_user_folders(root_->string());
        // The desktop's handler for web, mail and phone links: a script that notes each address,
        // and the GL, script-compiler and huge-page settings it was started with (the program turns
        // GTK's GL and the page's script compilers off for itself and its web engine only, and
        // keeps only its own memory out of huge pages), and which of the secret variables it got
        // (none: the program keeps them to itself).
        fs::create_directories(*root_ / "data" / "applications");
        {
            std::ofstream script(*root_ / "opener.sh");
            script << "#!/bin/sh\nprintf 'GDK_GL=%s JSC_useJIT=%s THP=%s SECRETS=%s\\n' \"${GDK_GL-unset}\" "
                      "\"${JSC_useJIT-unset}\" \"$(sed -n 's/^THP_enabled:[[:space:]]*//p' /proc/$$/status)\" "
                      "\"$(env | sed -n 's/^\\(ORVELSTREAM_[A-Z_]*\\)=.*/\\1/p' | grep -E "
                      "'^ORVELSTREAM_(WHIP_URL|WHIP_TOKEN|ICE_SERVERS)$' | tr '\\n' ' ')\" >> \""
                   << (*root_ / "opener-env.txt").string() << "\"\nprintf '%s\\n' \"$1\" >> \""
                   << (*root_ / "opened.txt").string() << "\"\n";
        }
        fs::permissions(*root_ / "opener.sh", fs::perms::owner_all);
        {
            std::ofstream desktop(*root_ / "data" / "applications" / "orvel-test-opener.desktop");
            desktop << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << (*root_ / "opener.sh").string()
                    << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                       "x-scheme-handler/tel;\nNoDisplay=true\n";
            std::ofstream mimeapps(*root_ / "config" / "mimeapps.list");
            mimeapps << "[Default Applications]\n";
            for (const char* scheme : {"http", "https", "mailto", "tel"})
                mimeapps << "x-scheme-handler/" << scheme << "=orvel-test-opener.desktop\n";
        }
        ::setenv("ORVELSTREAM_LOG", "info,orvelstream_lib::shell=debug", 1);
        ::setenv("ORVELSTREAM_WHIP_URL", kSecretWhipUrl, 1);
        ::setenv("ORVELSTREAM_WHIP_TOKEN", kSecretWhipToken, 1);
        ::setenv("ORVELSTREAM_ICE_SERVERS", kSecretIceServers, 1);

        std::unique_ptr<VirtualDisplay> display;
        std::unique_ptr<TrayHost> tray;
        const auto desktop = start_tray_desktop(display, tray);
        ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();
        display_ = display.release();
        tray_ = tray.release();

        const char* bin = std::getenv("ORVEL_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        log_ = new fs::path(*root_ / "program.log");
        auto wd = WebDriver::start(std::string(bin) + "/orvelstream", {"--automation"}, log_->string());
        ASSERT_TRUE(wd.ok()) << wd.error().full_text() << "\n" << read_file(*log_);
        wd_ = wd.value().release();

        // The page has loaded and its bridge is in place.
        ASSERT_TRUE(wait_until([] {
            auto r = wd_->execute("return document.readyState === 'complete' && !!window.__ORVEL__");
            return r.ok() && *r == true;
        }));
        auto size = wd_->execute("return [window.innerWidth, window.innerHeight]");
        ASSERT_TRUE(size.ok());
        initial_size_ = new Json(*size);
    }

    static void TearDownTestSuite() {
        delete wd_;
        delete tray_;
        delete display_;
        if (root_) fs::remove_all(*root_);
        delete root_;
        delete log_;
        delete initial_size_;
    }

    // Where the program's key-value store keeps `name`.
    static fs::path kv_file(const std::string& name) { return *root_ / "data" / "dev.orvel.stream" / "kv" / name; }

    static Json invoke(const std::string& name, const Json& args) {
        auto r = wd_->execute_async(kInvoke, Json::array({name, args}));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
        return r.ok() ? *r : Json();
    }

    static fs::path* root_;
    static fs::path* log_;
    static VirtualDisplay* display_;
    static TrayHost* tray_;
    static WebDriver* wd_;
    static Json* initial_size_;
};

}  // namespace orvel::testing
