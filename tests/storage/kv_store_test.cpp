/*
 * Checks a key-value store that keeps each value in its own file, in a "kv" directory below the
 * app's data directory. The fixture gives each test a temporary root and builds a new store object
 * for every call, so values pass from one call to the next only through the disk. Tests either
 * write through the store and inspect the raw files, or plant files, directories and links first
 * and compare the exact result or error text. A set goes through a ".tmp" file that is renamed
 * onto the ".txt" file, and many cases block or prepare one of these two names. The environment
 * and the lock belong to the whole process, so the tests that change them restore them or use a
 * child process.
 */
#include "storage/kv_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace orvel::storage {
namespace {

namespace fs = std::filesystem;

// SetUp makes only the root. The data directory below it is just a path until a test or the store
// creates it, which lets tests see what the store makes by itself.
class KvStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/orvel-kv-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        data_home_ = root_ / "data";
    }
    void TearDown() override { fs::remove_all(root_); }

    // The directory is captured by value because the callback outlives this function's local
    // variable.
    KvStore store() const {
        auto dir = data_home_ / "app";
        return KvStore([dir]() -> Result<fs::path> { return dir; });
    }
    fs::path kv_dir() const { return data_home_ / "app" / "kv"; }

    // A file that cannot be opened also gives an empty string, so comparing with "" does not prove
    // that the file exists.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path root_;
    fs::path data_home_;
};

// Letters, digits, "_", "-" and "." stay, and the other characters in the table become one "_"
// each, counted by character and not by byte. So "../../etc/passwd" keeps its dots, loses its
// three slashes and becomes ".._.._etc_passwd.txt". The key with a NUL is built with an explicit
// length, since a plain literal would end at the NUL.
TEST(KvFileName, Table) {
    const struct {
        std::string key;
        std::string file;
    } cases[] = {
        {"sb-abc-auth-token", "sb-abc-auth-token.txt"},
        {"a/b c", "a_b_c.txt"},
        {"a:b", "a_b.txt"},
        {"a\\b", "a_b.txt"},
        {"", ".txt"},
        {".", "..txt"},
        {"..", "...txt"},
        {"../../etc/passwd", ".._.._etc_passwd.txt"},
        {"Az09_-.", "Az09_-..txt"},
        {"\xC3\xA9t\xC3\xA9", "_t_.txt"},  // é t é: two-byte characters become one "_" each
        {"\xE2\x82\xAC", "_.txt"},         // € (three bytes)
        {"\xF0\x9F\x98\x80x", "_x.txt"},   // an emoji (four bytes)
        {std::string("a\0b", 3), "a_b.txt"},
        {"tab\there", "tab_here.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv_file_name(c.key), c.file) << "key " << c.key;
        // Without a slash the name is a single path component, and the suffix turns ".." into
        // "...txt", an ordinary file name and not the parent directory.
        EXPECT_EQ(kv_file_name(c.key).find('/'), std::string::npos);
    }
}

TEST_F(KvStoreTest, GetOfMissingKeyIsNullAndCreatesPrivateDirectory) {
    // Makes sure that the directory found below was created by the get itself.
    ASSERT_FALSE(fs::exists(kv_dir()));
    auto got = store().get("never-set");
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_TRUE(got->is_null());
    ASSERT_TRUE(fs::is_directory(kv_dir()));
    struct stat st {};
    ASSERT_EQ(::stat(kv_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(kv_dir().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KvStoreTest, SetThenGetRoundTripsBytes) {
    const std::string values[] = {
        "",
        "plain",
        "{\"access_token\":\"x\",\"refresh_token\":\"y\"}",
        "line1\nline2\r\n",
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
        std::string(100000, 'z'),
    };
    // One key is used throughout, so each value replaces the one before. The 13 bytes of the
    // two-line text follow a 40-byte JSON text, and a tail left from the longer value would show
    // in the comparison.
    for (const auto& v : values) {
        ASSERT_TRUE(store().set("k", v).ok());
        EXPECT_EQ(slurp(kv_dir() / "k.txt"), v) << "file holds exactly the bytes";
        auto got = store().get("k");
        ASSERT_TRUE(got.ok()) << got.error().full_text();
        // An empty value must come back as a string, because null is the answer for a key that was
        // not set.
        ASSERT_TRUE(got->is_string());
        EXPECT_EQ(got->get<std::string>(), v);
    }
    struct stat st {};
    ASSERT_EQ(::stat((kv_dir() / "k.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(kv_dir() / "k.tmp"));
}

// Both keys become "a_b.txt", so the store cannot tell them apart and the last write wins. Callers
// have to choose keys that stay different after the replacement.
TEST_F(KvStoreTest, KeysThatSanitiseAlikeShareOneFile) {
    ASSERT_TRUE(store().set("a:b", "first").ok());
    ASSERT_TRUE(store().set("a/b", "second").ok());
    EXPECT_EQ(store().get("a:b")->get<std::string>(), "second");
    EXPECT_EQ(slurp(kv_dir() / "a_b.txt"), "second");
}

TEST_F(KvStoreTest, EmptyAndDottedKeysStayInsideTheDirectory) {
    ASSERT_TRUE(store().set("", "empty").ok());
    EXPECT_EQ(slurp(kv_dir() / ".txt"), "empty");
    ASSERT_TRUE(store().set("../../escape", "x").ok());
    ASSERT_TRUE(store().set("..", "y").ok());
    EXPECT_EQ(slurp(kv_dir() / ".._.._escape.txt"), "x");
    EXPECT_EQ(slurp(kv_dir() / "...txt"), "y");
    // Nothing was written outside kv/.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
        // The walk starts at the root and not at "kv", so a file written beside or above the
        // directory is seen. Directories are skipped because the parents of "kv" rightly lie
        // outside it.
        if (e.is_regular_file()) {
            EXPECT_EQ(e.path().parent_path(), kv_dir()) << e.path();
        }
    }
}

TEST_F(KvStoreTest, RemoveDeletesAndMissingKeyIsFine) {
    ASSERT_TRUE(store().set("gone", "v").ok());
    auto removed = store().remove("gone");
    ASSERT_TRUE(removed.ok());
    // A remove that succeeds carries null, and removing a key without a file counts as success
    // too.
    EXPECT_TRUE(removed->is_null());
    EXPECT_FALSE(fs::exists(kv_dir() / "gone.txt"));
    EXPECT_TRUE(store().get("gone")->is_null());
    EXPECT_TRUE(store().remove("never-there").ok());
}

TEST_F(KvStoreTest, LeftoverTemporaryFileIsOverwritten) {
    // The temporary name comes from the key alone, so a write that was cut short leaves a file the
    // next set will meet. The stale text has 33 bytes and the new value 3, so writing over it
    // without truncating would leave a visible tail.
    ASSERT_TRUE(fs::create_directories(kv_dir()));
    { std::ofstream(kv_dir() / "k.tmp") << "stale partial data that is longer"; }
    ASSERT_TRUE(store().set("k", "new").ok());
    EXPECT_EQ(store().get("k")->get<std::string>(), "new");
    EXPECT_FALSE(fs::exists(kv_dir() / "k.tmp"));
}

// Each step puts a directory where one file operation expects a file, and the first word of the
// error tells which operation failed. The steps build on each other: the directory in place of
// "k.txt" serves read, rename and remove, then it is cleared so that "k.tmp" can be blocked
// instead. The error numbers are those of Linux.
TEST_F(KvStoreTest, ErrorTexts) {
    const fs::path file = kv_dir() / "k.txt";
    const fs::path tmp = kv_dir() / "k.tmp";
    // read: the key's file is a directory.
    ASSERT_TRUE(fs::create_directories(file));
    auto got = store().get("k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(), "read " + file.string() + ": Is a directory (os error 21)");
    // rename onto a directory fails; the temporary file is left behind.
    { std::ofstream(file / "inside") << "x"; }
    // Writing "k.tmp" succeeds here and only the rename fails, so the error names both paths.
    auto set = store().set("k", "v");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().full_text(),
              "rename " + tmp.string() + " -> " + file.string() + ": Is a directory (os error 21)");
    // remove: a non-empty directory cannot be unlinked.
    auto removed = store().remove("k");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().full_text(), "remove " + file.string() + ": Is a directory (os error 21)");
    // Must go before the last step, whose final check expects that no "k.txt" exists.
    fs::remove_all(file);
    // create: the temporary file's name is taken by a directory.
    fs::remove(tmp);
    ASSERT_TRUE(fs::create_directories(tmp));
    set = store().set("k", "v");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().full_text(), "create " + tmp.string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(file)) << "a failed set leaves the old state";
}

TEST_F(KvStoreTest, FailedSetKeepsPreviousValue) {
    ASSERT_TRUE(store().set("k", "old").ok());
    // A directory under the temporary name stops the set before its rename, the step that would
    // have replaced "k.txt".
    ASSERT_TRUE(fs::create_directories(kv_dir() / "k.tmp"));
    ASSERT_FALSE(store().set("k", "new").ok());
    EXPECT_EQ(store().get("k")->get<std::string>(), "old");
}

// The bytes FF and FE do not occur in valid UTF-8. The whole read fails; the readable "ok" in
// front of them is not returned as a partial value.
TEST_F(KvStoreTest, InvalidUtf8FileIsAReadError) {
    ASSERT_TRUE(fs::create_directories(kv_dir()));
    { std::ofstream(kv_dir() / "bad.txt", std::ios::binary) << "ok\xFF\xFE"; }
    auto got = store().get("bad");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(),
              "read " + (kv_dir() / "bad.txt").string() + ": stream did not contain valid UTF-8");
}

TEST_F(KvStoreTest, DirectoryErrors) {
    // The callback's own error is passed on behind the prefix "app_data_dir: ", so the cause stays
    // readable.
    KvStore no_dir([]() -> Result<fs::path> { return Error("no home directory found for this user"); });
    auto got = no_dir.get("k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(), "app_data_dir: no home directory found for this user");

    ASSERT_TRUE(fs::create_directories(data_home_));
    { std::ofstream(data_home_ / "app") << "a file where the directory should be"; }
    // The list holds the three results before the loop starts. All three operations are expected
    // to stop at creating the directory, so remove gives the same error as get and set. Here the
    // parent "app" is a file, hence "Not a directory"; in the second round "kv" itself is the
    // file, hence "File exists".
    for (auto r : {store().get("k"), store().set("k", "v"), store().remove("k")}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full_text(), "mkdir kv: Not a directory (os error 20)");
    }
    // `kv` itself is a file: what creating the directory ran into, as the system says it.
    fs::remove(data_home_ / "app");
    ASSERT_TRUE(fs::create_directories(data_home_ / "app"));
    { std::ofstream(data_home_ / "app" / "kv") << "not a directory"; }
    for (auto r : {store().get("k"), store().set("k", "v"), store().remove("k")}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full_text(), "mkdir kv: File exists (os error 17)");
    }
}

// Links planted in the store directory are never followed: not by the write, not by the read.
TEST_F(KvStoreTest, LinksInTheDirectoryAreNeverFollowed) {
    ASSERT_TRUE(fs::create_directories(kv_dir()));
    const fs::path outside = root_ / "outside.txt";
    { std::ofstream(outside) << "untouched"; }
    // Writing through this link would change the outside file, and renaming the link would turn
    // "k.txt" into a link. The checks below cover both.
    fs::create_symlink(outside, kv_dir() / "k.tmp");
    ASSERT_TRUE(store().set("k", "session").ok());
    EXPECT_EQ(slurp(outside), "untouched");
    EXPECT_EQ(slurp(kv_dir() / "k.txt"), "session");
    EXPECT_FALSE(fs::is_symlink(kv_dir() / "k.txt"));

    // Now the link stands where the value's file belongs. Error 40 is what Linux gives when an
    // open that must not follow links meets one.
    fs::create_symlink(outside, kv_dir() / "linked.txt");
    auto got = store().get("linked");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(),
              "read " + (kv_dir() / "linked.txt").string() + ": Too many levels of symbolic links (os error 40)");
}

TEST_F(KvStoreTest, LooseModesLeftByOthersAreNarrowed) {
    ASSERT_TRUE(fs::create_directories(kv_dir()));
    { std::ofstream(kv_dir() / "k.txt") << "v"; }
    // The modes are set explicitly because those given at creation depend on the umask.
    ASSERT_EQ(::chmod(kv_dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((kv_dir() / "k.txt").c_str(), 0644), 0);
    ASSERT_EQ(store().get("k")->get<std::string>(), "v");
    struct stat st {};
    ASSERT_EQ(::stat(kv_dir().c_str(), &st), 0);
    // The mask 07777 also takes in the setuid, setgid and sticky bits, so none of these may be
    // left over either. The get above is the only store call, so reading alone has to narrow both
    // modes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((kv_dir() / "k.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KvStoreTest, AppDataDirFollowsXdgThenHome) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // The values are copied because later setenv calls may invalidate the pointers from getenv.
    // After this the pointers only tell an unset variable from an empty one.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = old_home ? old_home : "";

    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(app_data_dir().value(), data_home_ / "dev.orvel.stream");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME is treated like an unset one, and the path falls back to
    // .local/share under HOME.
    EXPECT_EQ(app_data_dir().value(), fs::path("/home/someone/.local/share/dev.orvel.stream"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir().value(), fs::path("/home/someone/.local/share/dev.orvel.stream"));

    // The default store lands under XDG_DATA_HOME.
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    // A store built without a callback takes its directory from the environment, so the variable
    // has to point into the temporary root first.
    ASSERT_TRUE(KvStore().set("sb-abc-auth-token", "t").ok());
    EXPECT_EQ(slurp(data_home_ / "dev.orvel.stream" / "kv" / "sb-abc-auth-token.txt"), "t");

    // Tests in the same process share the environment. A variable that was unset must be unset
    // again, not left as an empty string.
    if (old_xdg)
        ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    if (old_home)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Poisoning the process-wide lock is permanent, so it runs in a child process of its own.
TEST_F(KvStoreTest, LockPoisonedByAFailingHolder) {
    ASSERT_TRUE(store().set("k", "before").ok());
    EXPECT_EXIT(
        {
            try {
                // The exception leaves while the lock is held, which poisons it, and then reaches
                // the catch below, so the child goes on to try the store.
                with_kv_lock_for_test([] { throw std::runtime_error("holder failed"); });
            } catch (const std::runtime_error&) {
            }
            const std::string expected = "kv lock poisoned: poisoned lock: another task failed inside";
            int wrong = 0;
            for (auto r : {store().get("k"), store().set("k", "after"), store().remove("k")}) {
                // Each deviation adds one to the child's exit code, so 0 means that all three
                // operations were refused with this exact text and the file still holds "before".
                if (r.ok() || r.error().full_text() != expected) ++wrong;
            }
            if (slurp(kv_dir() / "k.txt") != "before") ++wrong;
            std::exit(wrong);
        },
        ::testing::ExitedWithCode(0), "");
    // The lock was poisoned only in the child's memory, so the parent can still read, and it finds
    // the value from before.
    EXPECT_EQ(store().get("k")->get<std::string>(), "before");
}

}  // namespace
}  // namespace orvel::storage
