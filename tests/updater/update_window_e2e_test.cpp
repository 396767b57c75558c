// The update check as the user meets it, in the real window: three seconds after start the page
// asks, the dialog names the new version, Cancel leaves everything as it was (and the next launch
// asks again), OK installs the signed bundle and the program comes back as the new version, its
// footer saying so. An unreachable update host costs one console warning and nothing else, and so
// does a manifest that announces another version than the signed bundle's.
//
// The program is the test build (orvelstream_test_build): the real program, with the update host
// and key given by the test and its version read from a file beside it, so that one binary makes
// both the running and the published version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packaging/screen_colours.h"
#include "shell/webdriver.h"
#include "support/desktop.h"
#include "support/files.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "updater/bundle_check.h"
#include "updater/bundle_maker.h"
#include "updater/install_location.h"
#include "updater/manifest.h"
#include "updater/minisign_tool.h"
#include "updater/update_host.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kPrompt = "Update available: 0.2.5\n\nInstall and relaunch now?";

// The window's steps (start-up, an install and the relaunch) take longer than most waits.
bool wait_for_window(const std::function<bool()>& done) { return wait_until(done, std::chrono::seconds(30)); }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The program started the way WebKitWebDriver starts it (--automation and an inspector address),
// so a driver can attach to it, and re-attach after it restarts. Killed when the test ends.
class Program {
public:
    Program(const fs::path& path, const fs::path& log) : inspector_("127.0.0.1:" + std::to_string(free_port())) {
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::FILE* out = std::fopen(log.c_str(), "a");
            if (out) {
                ::dup2(fileno(out), 1);
                ::dup2(fileno(out), 2);
            }
            ::setenv("WEBKIT_INSPECTOR_SERVER", inspector_.c_str(), 1);
            ::execl(path.c_str(), path.c_str(), "--automation", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // What the process runs now (an exec changes it, the process id stays).
    fs::path executable() const {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
    }
    const std::string& inspector() const { return inspector_; }
    Clock::time_point started() const { return started_; }

private:
    std::string inspector_;
    pid_t pid_ = -1;
    Clock::time_point started_;
};

class UpdateWindow : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvel-update-window-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        use_private_user_folders(root_.string());
        auto display = VirtualDisplay::start(1280, 800);
        ASSERT_TRUE(display.ok()) << display.error().full_text();
        display_ = std::move(display.value());
        display_->export_env();

        // The installed bundle at 0.2.4, and 0.2.5 published as a signed bundle of the same binary.
        const fs::path binary = fs::path(std::getenv("ORVEL_BINARY_DIR")) / "tests/updater/orvelstream_test_build";
        bundle_ = root_ / "apps/orvelstream";
        fs::create_directories(bundle_);
        fs::copy_file(binary, bundle_ / "orvelstream");
        write_file(bundle_ / "test-version", "0.2.4");
        write_file(bundle_ / updater::kBundleMarker, "");
        const fs::path archive = root_ / "orvelstream-0.2.5.tar.gz";
        make_bundle(archive, {BundleEntry::folder("orvelstream/"),
                              BundleEntry::file("orvelstream/orvelstream", read_file(binary), 0755),
                              BundleEntry::file("orvelstream/test-version", "0.2.5"),
                              BundleEntry::file(std::string("orvelstream/") + updater::kBundleMarker,
                                                updater::bundle_marker_text("0.2.5", updater::platform_key()) + "\n")});
        const auto key = MinisignKey::generate(root_, "release");
        manifest_ = {{"version", "0.2.5"},
                     {"notes", "Faster start"},
                     {"pub_date", "2025-06-01T12:00:00Z"},
                     {"platforms",
                      {{updater::platform_key(),
                        {{"url", host_.url("/orvelstream-0.2.5.tar.gz")},
                         {"signature", base64(key.sign_release(archive, "0.2.5"))}}}}}};
        manifest_path_ = "/latest-linux-" + std::string(updater::target_arch()) + ".json";
        host_.serve(manifest_path_, {200, manifest_.dump(), {}});
        host_.serve("/orvelstream-0.2.5.tar.gz", {200, read_file(archive), {}});
        ::setenv("ORVEL_TEST_UPDATE_ENDPOINT", host_.url("/latest-{{target}}-{{arch}}.json").c_str(), 1);
        ::setenv("ORVEL_TEST_UPDATE_PUBKEY", key.public_base64().c_str(), 1);
        log_ = root_ / "program.log";
    }
    void TearDown() override {
        display_.reset();
        fs::remove_all(root_);
    }

    std::unique_ptr<WebDriver> attach(const Program& program) {
        auto wd = WebDriver::attach(program.inspector(), (root_ / "driver.log").string(), std::chrono::seconds(30));
        EXPECT_TRUE(wd.ok()) << wd.error().full_text() << "\n" << read_file(log_);
        return wd.ok() ? std::move(wd.value()) : nullptr;
    }

    // The dialog's text once the page shows it. Only the dialog is asked about meanwhile: any other
    // command would dismiss an open dialog.
    std::string wait_for_prompt(WebDriver& wd) {
        std::string text;
        wait_for_window([&] {
            auto alert = wd.get("/alert/text");
            if (alert.ok() && alert->is_string()) text = alert->get<std::string>();
            return !text.empty();
        });
        return text;
    }

    // The whole screen, for a person to look at: build/test-artifacts/<name>.png.
    void save_screen(const std::string& name) const {
        const fs::path dir = fs::path(std::getenv("ORVEL_BINARY_DIR")) / "test-artifacts";
        fs::create_directories(dir);
        const std::string cmd = "ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i " + display_->name() +
                                " -frames:v 1 '" + (dir / (name + ".png")).string() + "'";
        (void)std::system(cmd.c_str());
    }

    // Every file of the installed bundle and beside it, with its content.
    std::map<std::string, std::string> snapshot_of_bundle() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(root_ / "apps"); it != fs::recursive_directory_iterator();
             ++it) {
            out[fs::relative(it->path(), root_ / "apps").string()] = it->is_regular_file() ? read_file(it->path()) : "";
        }
        return out;
    }

    // The version footer's text once the page shows it.
    std::string footer(WebDriver& wd) {
        std::string text;
        wait_for_window([&] {
            auto shown =
                wd.execute("const f = document.querySelector('.root-version'); return f ? f.textContent : null;");
            if (shown.ok() && shown->is_string()) text = shown->get<std::string>();
            return !text.empty();
        });
        return text;
    }

    fs::path root_, bundle_, log_;
    std::string manifest_path_;
    nlohmann::json manifest_;  // as published: 0.2.5, signed
    std::unique_ptr<VirtualDisplay> display_;
    UpdateHost host_;
};

TEST_F(UpdateWindow, CancelKeepsTheVersionAndTheNextLaunchAsksAgain) {
    const auto installed = snapshot_of_bundle();
    {
        Program program(bundle_ / "orvelstream", log_);
        auto wd = attach(program);
        ASSERT_TRUE(wd);
        EXPECT_EQ(wait_for_prompt(*wd), kPrompt);
        save_screen("update-prompt");
        const auto times = host_.request_times();
        ASSERT_EQ(host_.requests(), std::vector<std::string>{manifest_path_});
        EXPECT_GE(times[0] - program.started(), std::chrono::seconds(3)) << "the check waits three seconds";
        ASSERT_TRUE(wd->post("/alert/dismiss", nlohmann::json::object()).ok());
        EXPECT_EQ(footer(*wd), "v0.2.4");
        // The page's console line, logged before the dialog, reaches the log once the page runs on.
        EXPECT_TRUE(wait_for_window([&] {
            return read_file(log_).find("orvelstream_lib::page: [OrvelStream] update available 0.2.5") !=
                   std::string::npos;
        })) << read_file(log_);
        EXPECT_TRUE(program.running());
        EXPECT_EQ(host_.requests(), std::vector<std::string>{manifest_path_}) << "nothing downloaded";
        EXPECT_EQ(snapshot_of_bundle(), installed);
    }
    // The next launch asks again.
    Program again(bundle_ / "orvelstream", log_);
    auto wd = attach(again);
    ASSERT_TRUE(wd);
    EXPECT_EQ(wait_for_prompt(*wd), kPrompt);
    ASSERT_TRUE(wd->post("/alert/dismiss", nlohmann::json::object()).ok());
    EXPECT_EQ(footer(*wd), "v0.2.4");
    EXPECT_EQ(host_.requests(), (std::vector<std::string>{manifest_path_, manifest_path_}));
    EXPECT_EQ(snapshot_of_bundle(), installed);
}

TEST_F(UpdateWindow, OkInstallsAndRestartsIntoTheNewVersion) {
    Program program(bundle_ / "orvelstream", log_);
    {
        auto wd = attach(program);
        ASSERT_TRUE(wd);
        EXPECT_EQ(wait_for_prompt(*wd), kPrompt);
        ASSERT_TRUE(wd->post("/alert/accept", nlohmann::json::object()).ok());
        // The restart replaces the process the driver talks to: this session ends with it.
        ASSERT_TRUE(wait_for_window([&] { return read_file(bundle_ / "test-version") == "0.2.5"; })) << read_file(log_);
    }
    auto wd = attach(program);
    ASSERT_TRUE(wd);
    EXPECT_EQ(footer(*wd), "v0.2.5") << read_file(log_);
    // Once the sign-in state is known the page settles, footer in view; the picture waits for the
    // screen to show it.
    wait_for_window([&] {
        auto loading = wd->execute("return document.querySelector('.root-loading') === null;");
        return loading.ok() && *loading == true;
    });
    EXPECT_TRUE(wait_for_window([&] { return colours_in(display_->name(), 0, 560, 680, 40) > 4; }))
        << "the footer never reached the screen";
    save_screen("update-restarted");
    EXPECT_TRUE(program.running()) << "the same process, now the new version";
    EXPECT_EQ(program.executable(), fs::canonical(bundle_ / "orvelstream"));
    // The new version checks too (nothing newer now) and clears the old bundle away; it clears it
    // just before it asks, so the question may come a moment later.
    EXPECT_TRUE(wait_for_window([&] { return previous_bundles(root_ / "apps").empty(); })) << read_file(log_);
    wait_for_window([&] { return host_.requests().size() >= 3; });
    EXPECT_EQ(host_.requests(),
              (std::vector<std::string>{manifest_path_, "/orvelstream-0.2.5.tar.gz", manifest_path_}));
    EXPECT_EQ(count_of(read_file(log_), "update check failed"), 0u) << read_file(log_);
}

TEST_F(UpdateWindow, AnUnreachableHostCostsOneWarningAndTheProgramRunsOn) {
    ::setenv("ORVEL_TEST_UPDATE_ENDPOINT",
             ("http://127.0.0.1:" + std::to_string(HttpTestServer::closed_port()) + "/latest.json").c_str(), 1);
    Program program(bundle_ / "orvelstream", log_);
    auto wd = attach(program);
    ASSERT_TRUE(wd);
    ASSERT_TRUE(wait_for_window([&] { return read_file(log_).find("update check failed") != std::string::npos; }))
        << read_file(log_);
    EXPECT_GE(Clock::now() - program.started(), std::chrono::seconds(3));
    EXPECT_EQ(footer(*wd), "v0.2.4");
    EXPECT_TRUE(program.running());
    const std::string log = read_file(log_);
    EXPECT_EQ(count_of(log, "[OrvelStream] update check failed"), 1u) << log;
    const size_t at = log.find("[OrvelStream] update check failed");
    const std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1);
    EXPECT_NE(line.find("warn"), std::string::npos) << line;
}

TEST_F(UpdateWindow, AnAnnouncementTheSignatureDoesNotVouchForCostsOneWarningAndNoQuestion) {
    // Whoever controls the manifest announces 0.9.0 and points at the signed 0.2.5 bundle.
    nlohmann::json forged = manifest_;
    forged["version"] = "0.9.0";
    host_.serve(manifest_path_, {200, forged.dump(), {}});
    const auto installed = snapshot_of_bundle();
    Program program(bundle_ / "orvelstream", log_);
    auto wd = attach(program);
    ASSERT_TRUE(wd);
    ASSERT_TRUE(wait_for_window([&] { return read_file(log_).find("update check failed") != std::string::npos; }))
        << read_file(log_);
    const std::string log = read_file(log_);
    EXPECT_EQ(count_of(log, "[OrvelStream] update check failed"), 1u) << log;
    const size_t at = log.find("[OrvelStream] update check failed");
    const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
    EXPECT_NE(line.find("warn"), std::string::npos) << line;
    EXPECT_NE(line.find("the signed update is version 0.2.5, not the announced 0.9.0"), std::string::npos) << line;
    EXPECT_FALSE(wd->get("/alert/text").ok()) << "no question is asked";
    EXPECT_EQ(footer(*wd), "v0.2.4");
    EXPECT_TRUE(program.running());
    EXPECT_EQ(host_.requests(), std::vector<std::string>{manifest_path_}) << "nothing downloaded";
    EXPECT_EQ(snapshot_of_bundle(), installed);
}

}  // namespace
}  // namespace orvel::testing
