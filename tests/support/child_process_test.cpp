// The child-process helper that tests and benchmarks start servers and the program with.
#include "support/child_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/wait.h"

using namespace std::chrono_literals;
namespace ot = orvel::testing;

namespace {

// The process id keeps test programs running at the same time from sharing a log, and `name`
// separates the tests within one process.
std::filesystem::path temp_log(const char* name) {
    return std::filesystem::temp_directory_path() /
           (std::string("orvel-child-process-") + std::to_string(getpid()) + "-" + name + ".log");
}

// Covers both branches of the status conversion: the shell that kills itself with SIGTERM (15)
// must give 143. After the wait the handle holds no pid, so running() is false.
TEST(ChildProcess, ReportsHowTheChildEnded) {
    const struct {
        const char* name;
        const char* script;
        int expected;
    } cases[] = {
        {"success", "exit 0", 0},
        {"exit code", "exit 3", 3},
        {"ended by a signal", "kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        auto child = ot::spawn({"/bin/sh", "-c", c.script});
        ASSERT_TRUE(child.ok()) << c.name << ": " << child.error().full_text();
        EXPECT_EQ(child.value().wait(10s), c.expected) << c.name;
        EXPECT_FALSE(child.value().running()) << c.name;
    }
}

// The first path does not exist and the second is a text file without execute permission, so
// execve fails in the child and the reason comes back through the pipe. rfind with position 0 can
// match only at the start, which makes it a prefix test.
TEST(ChildProcess, AProgramThatCannotRunIsAnErrorAtOnce) {
    for (const char* path : {"/nonexistent/orvelstream", "/etc/hostname"}) {
        auto child = ot::spawn_logged({path}, temp_log("missing").string());
        ASSERT_FALSE(child.ok()) << path;
        EXPECT_EQ(child.error().full_text().rfind(std::string("cannot run ") + path + ": ", 0), 0u)
            << child.error().full_text();
    }
    // Here the log fails to open before any fork, so the error names the log and not the program.
    auto no_log = ot::spawn_logged({"/bin/true"}, "/nonexistent/folder/x.log");
    ASSERT_FALSE(no_log.ok());
    EXPECT_EQ(no_log.error().full_text().rfind("cannot open the log /nonexistent/folder/x.log: ", 0), 0u);
}

TEST(ChildProcess, LoggedChildWritesOnlyItsStandardErrorToThePrivateLog) {
    const auto log = temp_log("logged");
    // The mode given to open applies only when it creates the file, so a leftover log could keep
    // other permissions and spoil the check below.
    std::filesystem::remove(log);
    auto child = ot::spawn_logged({"/bin/sh", "-c", "echo to-stdout; echo to-stderr >&2"}, log.string());
    ASSERT_TRUE(child.ok()) << child.error().full_text();
    EXPECT_EQ(child.value().wait(10s), 0);
    EXPECT_EQ(ot::read_file(log), "to-stderr\n");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log may hold what the program prints about a stream";

    // A log left by an earlier, longer run is emptied first.
    std::ofstream(log) << "left from an earlier run that was much longer\n";
    auto again = ot::spawn_logged({"/bin/sh", "-c", "echo short >&2"}, log.string());
    ASSERT_TRUE(again.ok()) << again.error().full_text();
    EXPECT_EQ(again.value().wait(10s), 0);
    EXPECT_EQ(ot::read_file(log), "short\n");
    std::filesystem::remove(log);
}

TEST(ChildProcess, WaitGivesUpAtItsLimitAndStopEndsTheChild) {
    auto child = ot::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(child.ok()) << child.error().full_text();
    EXPECT_EQ(child.value().wait(100ms), -1);
    EXPECT_TRUE(child.value().running());
    // Copied before stop(), which resets the handle's pid to -1.
    const pid_t pid = child.value().pid();
    child.value().stop();
    EXPECT_FALSE(child.value().running());
    EXPECT_EQ(child.value().pid(), -1);
    // Signal 0 only tests whether the process exists. An unreaped zombie would still count, so
    // failure shows that it was collected too.
    EXPECT_NE(kill(pid, 0), 0) << "the child was reaped";
}

TEST(ChildProcess, AnInterruptedChildCanBeWaitedFor) {
    // The benchmarks stop the program with SIGINT and wait for its own clean exit.
    const auto log = temp_log("interrupted");
    // "ready" is printed after the trap is set, so the SIGINT sent once it appears cannot arrive
    // too early. The shell runs the trap between commands, and the short sleeps keep that delay
    // small.
    auto child = ot::spawn_logged({"/bin/sh", "-c", "trap 'exit 7' INT; echo ready >&2; while :; do sleep 0.05; done"},
                                  log.string());
    ASSERT_TRUE(child.ok()) << child.error().full_text();
    ASSERT_TRUE(ot::wait_until([&] { return ot::read_file(log) == "ready\n"; }));
    child.value().signal(SIGINT);
    // The result is 7 and not 128 + SIGINT, because the shell caught the signal and exited by
    // itself.
    EXPECT_EQ(child.value().wait(), 7);
    EXPECT_EQ(child.value().wait(), -1) << "already reaped";
    child.value().signal(SIGINT);  // nothing left to signal: does nothing
    std::filesystem::remove(log);
}

}  // namespace
