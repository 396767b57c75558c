// `orvelstream publish` run as a user would run it, for what it must never do: print a secret of
// its environment, or run a streaming program that another user left where it might look.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace ot = orvel::testing;

// Runs a shell command line; its exit code, standard error in `err`.
int run(const std::string& command, const fs::path& err_file, std::string& err) {
    const int rc = std::system((command + " 2>" + err_file.string()).c_str());
    err = ot::read_file(err_file);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class CliGuards : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvel-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(CliGuards, AMalformedIceServerListNeverShowsWhatItHolds) {
    // The credential's closing quote is missing: the parser stops inside it.
    const std::string servers = R"([{"urls":"turn:t.example","username":"u","credential":"Sup3rSecretTurnPw}])";
    std::string err;
    const int code = run("ORVELSTREAM_ICE_SERVERS='" + servers + "' " + ot::binary_dir() +
                             "/orvelstream publish --whip-url http://127.0.0.1:9/whip --duration 1",
                         dir_ / "stderr", err);
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(("\n" + err).find("\nbad ORVELSTREAM_ICE_SERVERS: not valid JSON at byte 75\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Sup3r"), std::string::npos) << err;
}

TEST_F(CliGuards, AStreamingProgramLeftInASharedFolderIsNeverRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    // A user (nobody, 65534) unpacked a bundle without its streaming program in a shared folder;
    // another user (65533) made lib/orvelstream there, with a program that leaves a mark.
    const fs::path shared = dir_ / "shared";
    const fs::path bundle = shared / "bundle";
    fs::create_directories(bundle);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::copy_file(ot::binary_dir() + "/orvelstream", bundle / "orvelstream");
    for (const fs::path& p : {bundle, bundle / "orvelstream"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    const fs::path planted = shared / "lib" / "orvelstream" / "orvelstream-publish";
    fs::create_directories(planted.parent_path());
    std::ofstream(planted) << "#!/bin/sh\ntouch " << (shared / "planted-ran").string() << "\n";
    for (const fs::path& p : {shared / "lib", planted.parent_path(), planted}) {
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
        ASSERT_EQ(::chown(p.c_str(), 65533, 65533), 0);
    }

    std::string err;
    const int code = run("setpriv --reuid=65534 --regid=65534 --clear-groups " + (bundle / "orvelstream").string() +
                             " publish --whip-url http://127.0.0.1:9/whip",
                         dir_ / "stderr", err);
    EXPECT_EQ(code, 1) << err;
    EXPECT_EQ(err,
              "orvelstream: cannot start orvelstream-publish, which streams without the window: it is not beside this "
              "program nor in its lib/orvelstream folder\n");
    EXPECT_FALSE(fs::exists(shared / "planted-ran")) << "the planted program ran";
}

TEST_F(CliGuards, ACoreDumpHoldsNoSecretOfTheEnvironment) {
    const std::string pattern = ot::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern.front() == '|' || pattern.front() == '/') {
        GTEST_SKIP() << "core dumps do not go to the process's folder here: " << pattern;
    }
    // The streaming process, with a token and TURN credentials from its environment, waits for its
    // address on standard input; then it crashes. Its core must hold neither secret, though it
    // holds what else its environment says.
    int address_pipe[2];
    ASSERT_EQ(::pipe(address_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        if (::chdir(dir_.c_str()) != 0 || ::dup2(address_pipe[0], 0) < 0) ::_exit(120);
        ::close(address_pipe[1]);
        ::setenv("ORVELSTREAM_WHIP_TOKEN", "tok_CoreDumpSecret4711", 1);
        ::setenv("ORVELSTREAM_ICE_SERVERS",
                 R"([{"urls":"turn:t.example","username":"u","credential":"CoreDumpTurnPw4711"}])", 1);
        ::setenv("ORVEL_TEST_VISIBLE", "visible-in-the-dump-4711", 1);
        const std::string program = ot::binary_dir() + "/orvelstream";
        ::execl(program.c_str(), program.c_str(), "publish", "--whip-url-file", "/dev/stdin", nullptr);
        ::_exit(121);
    }
    ::close(address_pipe[0]);
    // Until it has handed over to the streaming process and waits on the pipe.
    std::string comm;
    for (int i = 0; i < 100 && comm != "orvelstream-pub\n"; ++i) {
        ::usleep(50000);
        comm = ot::read_file("/proc/" + std::to_string(pid) + "/comm");
    }
    ::usleep(300000);
    ASSERT_EQ(comm, "orvelstream-pub\n");
    ::kill(pid, SIGSEGV);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(address_pipe[1]);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!WCOREDUMP(status)) GTEST_SKIP() << "no core dump was written here";

    std::string core;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().rfind("core", 0) == 0) core = ot::read_file(entry.path());
    }
    ASSERT_FALSE(core.empty()) << "no core file in " << dir_;
    EXPECT_NE(core.find("visible-in-the-dump-4711"), std::string::npos) << "the dump holds the environment";
    EXPECT_EQ(core.find("tok_CoreDumpSecret4711"), std::string::npos) << "the token is in the dump";
    EXPECT_EQ(core.find("CoreDumpTurnPw4711"), std::string::npos) << "the TURN password is in the dump";
}

}  // namespace
