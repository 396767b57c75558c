// How the program ends and how two of them live side by side: closing the window and the tray's
// Quit end it with exit code 0; a second start opens a second window and a second tray icon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "shell/tray_desktop.h"
#include "shell/tray_host.h"
#include "support/desktop.h"
#include "support/wait.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// The program as a child of the test; killed if still running when the test ends.
class Program {
public:
    Program() {
        const char* bin = std::getenv("ORVEL_BINARY_DIR");
        const std::string path = std::string(bin ? bin : ".") + "/orvelstream";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code once the program has ended by itself, or -1 if it has not within the limit.
    int wait_exit() {
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvel-life-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        use_private_user_folders(root_.string());
        const auto desktop = start_tray_desktop(display_, tray_);
        ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();
    }
    void TearDown() override {
        tray_.reset();
        display_.reset();
        fs::remove_all(root_);
    }
    bool window_shown(int count) {
        return wait_until([&] { return count_windows_titled(display_->name(), "Orvel Stream") == count; });
    }

    fs::path root_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<TrayHost> tray_;
};

TEST_F(Lifecycle, ClosingTheWindowEndsTheProgram) {
    Program program;
    ASSERT_TRUE(window_shown(1));
    ASSERT_EQ(close_windows_titled(display_->name(), "Orvel Stream"), 1);
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Lifecycle, QuitInTheTrayEndsTheProgramWithZero) {
    Program program;
    ASSERT_TRUE(window_shown(1));
    ASSERT_TRUE(wait_until([&] { return tray_->docked() > 0; }));
    const int before = visible_popup_windows(display_->name());
    const std::string click =
        "xdotool mousemove " + std::to_string(tray_->centre_x()) + " " + std::to_string(tray_->centre_y()) + " click 1";
    // The icon may not take clicks yet when it first docks, so the click is repeated; but each try
    // waits long enough for a menu that is slow to map on a busy machine, since a second click
    // would close it again.
    bool opened = false;
    for (int attempt = 0; attempt < 6 && !opened; ++attempt) {
        ASSERT_EQ(std::system(click.c_str()), 0);
        opened = wait_until([&] { return visible_popup_windows(display_->name()) > before; }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(opened);
    // Idle menu: Show Window, Start streaming, (Stop disabled), Quit.
    ASSERT_EQ(std::system("xdotool key Down Down Down Return"), 0);
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Lifecycle, SecondStartOpensASecondWindowAndTrayIcon) {
    Program first;
    ASSERT_TRUE(window_shown(1));
    Program second;
    EXPECT_TRUE(window_shown(2));
    EXPECT_TRUE(wait_until([&] { return tray_->docked() >= 2; })) << tray_->docked();
}

}  // namespace
}  // namespace orvel::testing
