// A writer killed at any instant leaves either the old or the new value, never a mix or a torn file.
#include "storage/kv_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;

TEST(KvCrashSafety, KilledWriterNeverTearsTheValue) {
    char tmpl[] = "/tmp/orvel-kv-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path app = fs::path(tmpl) / "app";
    const fs::path file = app / "kv" / "session.txt";
    KvStore store([app]() -> Result<fs::path> { return app; });

    // Values of different lengths, so a torn write shows as a wrong length or mixed bytes.
    const std::string values[] = {std::string(300000, 'a'), std::string(70000, 'b'), std::string(1, 'c'),
                                  std::string(150001, 'd')};
    auto is_whole_value = [&](const std::string& s) {
        for (const auto& v : values)
            if (s == v) return true;
        return false;
    };
    ASSERT_TRUE(store.set("session", values[0]).ok());

    std::mt19937 rng(12345);
    constexpr int kRounds = 150;
    int killed_mid_run = 0;
    for (int round = 0; round < kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (unsigned i = static_cast<unsigned>(round);; ++i) {
                if (!store.set("session", values[i % 4]).ok()) ::_exit(3);
                if (i == static_cast<unsigned>(round)) {
                    (void)!::write(ready[1], "x", 1);
                    ::close(ready[1]);
                }
            }
        }
        ::close(ready[1]);
        char byte;
        // The child has finished at least one whole write before it can be killed.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // Kill at a varying point inside the write loop.
        ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed_mid_run;

        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string content = ss.str();
        ASSERT_TRUE(is_whole_value(content)) << "round " << round << ": file holds " << content.size() << " bytes";
        auto got = store.get("session");
        ASSERT_TRUE(got.ok()) << got.error().full_text();
        ASSERT_TRUE(is_whole_value(got->get<std::string>()));
    }
    EXPECT_EQ(killed_mid_run, kRounds) << "every writer was still running when it was killed";
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace orvel::storage
