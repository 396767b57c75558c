// Installing an update and restarting into it, across a real exec: the running program's bundle is
// replaced, the same process comes back as the new version with the same arguments, and the new
// version removes the old bundle once it runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "updater/bundle_check.h"
#include "updater/bundle_maker.h"
#include "updater/install_location.h"
#include "updater/manifest.h"
#include "updater/minisign_tool.h"
#include "updater/update_host.h"

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::BundleEntry;

// Splits at newlines. The newline that ends the last line adds no empty string, so "a\nb\n" gives
// two elements, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(UpdateRestart, TheProgramComesBackAsTheNewVersionWithItsArguments) {
    char tmpl[] = "/tmp/orvel-restart-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path fixture = fs::path(std::getenv("ORVEL_BINARY_DIR")) / "tests/updater/update_restart_fixture";
    const fs::path bundle = root / "apps/orvelstream";
    fs::create_directories(bundle);
    // The fixture reads "fixture-version" from its own folder, so it has to run from a copy inside
    // the bundle. copy_file carries the permissions over, which keeps the copy executable.
    fs::copy_file(fixture, bundle / "update_restart_fixture");
    testing::write_file(bundle / "fixture-version", "0.2.4");
    testing::write_file(bundle / kBundleMarker, "");

    const fs::path archive = root / "orvelstream-0.2.5.tar.gz";
    // The packed program is byte for byte the installed one, so only "fixture-version" tells the
    // two versions apart. It needs 0755 because entries default to 0644, and the restart execs it.
    testing::make_bundle(archive,
                         {BundleEntry::folder("orvelstream/"),
                          BundleEntry::file("orvelstream/update_restart_fixture", testing::read_file(fixture), 0755),
                          BundleEntry::file("orvelstream/fixture-version", "0.2.5"),
                          BundleEntry::file(std::string("orvelstream/") + kBundleMarker,
                                            bundle_marker_text("0.2.5", platform_key()) + "\n")});
    const auto key = testing::MinisignKey::generate(root, "release");
    testing::UpdateHost host;
    const nlohmann::json manifest = {{"version", "0.2.5"},
                                     {"platforms",
                                      {{platform_key(),
                                        {{"url", host.url("/orvelstream-0.2.5.tar.gz")},
                                         {"signature", testing::base64(key.sign_release(archive, "0.2.5"))}}}}}};
    // Has to equal the endpoint's path once its target and arch placeholders are filled in, since
    // the host matches paths exactly and answers 404 to others.
    const std::string manifest_path = "/latest-linux-" + std::string(target_arch()) + ".json";
    host.serve(manifest_path, {200, manifest.dump(), {}});
    host.serve("/orvelstream-0.2.5.tar.gz", {200, testing::read_file(archive), {}});

    const fs::path log = root / "starts.log";
    ::setenv("ORVEL_FIXTURE_LOG", log.c_str(), 1);
    ::setenv("ORVEL_FIXTURE_ENDPOINT", host.url("/latest-{{target}}-{{arch}}.json").c_str(), 1);
    ::setenv("ORVEL_FIXTURE_PUBKEY", key.public_base64().c_str(), 1);
    const std::string program = (bundle / "update_restart_fixture").string();
    // The environment is set before the fork, so the child inherits it, and the fixture's own
    // execv passes it on to the second start.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "--first", "two words", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 20 ms
    // and can give up at the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the program did not finish";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    // The fixture exits with 2 when the check fails, 3 when the install fails and 4 when the
    // restart fails; 127 means an exec in the test's child failed. The log printed here holds the
    // error text.
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_file(log);

    // exec keeps the process id, so both starts must log the pid that fork returned. The brackets
    // show that "two words" stayed a single argument.
    const std::string same_pid = "pid " + std::to_string(pid) + " [--first] [two words]";
    EXPECT_EQ(lines_of(testing::read_file(log)),
              (std::vector<std::string>{"started 0.2.4 " + same_pid, "installed 0.2.5", "started 0.2.5 " + same_pid,
                                        "up to date"}));
    EXPECT_EQ(testing::read_file(bundle / "fixture-version"), "0.2.5");
    EXPECT_TRUE(testing::previous_bundles(root / "apps").empty()) << "the new version removed the old bundle";
    // The first start fetches the manifest and then the archive; the second fetches only the
    // manifest, finding its own version there.
    EXPECT_EQ(host.requests(), (std::vector<std::string>{manifest_path, "/orvelstream-0.2.5.tar.gz", manifest_path}));
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvel::updater
