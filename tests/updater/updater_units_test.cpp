// The updater's parts that need nothing but the process: version order, the manifest, bundle
// unpacking and what counts as an install that may update itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "shell/updater/bundle_unpack.h"
#include "shell/updater/install_location.h"
#include "shell/updater/manifest.h"
#include "shell/updater/version.h"
#include "updater/bundle_maker.h"

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::BundleEntry;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/orvel-updater-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every path below `root`, as text relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

TEST(Version, OrdersBySemanticVersioningPrecedence) {
    // Each version ranks strictly above the one before it.
    const char* ascending[] = {"0.2.3",
                               "0.2.4-alpha",
                               "0.2.4-alpha.1",
                               "0.2.4-alpha.beta",
                               "0.2.4-beta",
                               "0.2.4-beta.2",
                               "0.2.4-beta.11",
                               "0.2.4-rc.1",
                               "0.2.4",
                               "0.2.5",
                               "0.10.0",
                               "1.0.0",
                               "18446744073709551615.0.0"};
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        ASSERT_TRUE(a.ok()) << ascending[i];
        ASSERT_TRUE(b.ok()) << ascending[i + 1];
        EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata and a leading "v" change nothing.
    EXPECT_EQ(compare_versions(*parse_version("0.2.4+build.7"), *parse_version("v0.2.4")), 0);
    EXPECT_EQ(parse_version("v1.2.3-rc.1+exp.sha.5114f85")->text(), "1.2.3-rc.1+exp.sha.5114f85");
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
          "1.2.3-a_b", " 1.2.3", "1.2.3 ", "a.b.c", "-1.2.3", "99999999999999999999.0.0", "vv1.2.3"}) {
        EXPECT_FALSE(parse_version(bad).ok()) << '"' << bad << '"';
    }
}

TEST(Manifest, ReadsTheUpdatersFormat) {
    auto m = parse_manifest(R"({"version":"0.2.5","notes":"Faster start","pub_date":"2025-06-01T12:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://u.example/a.tar.gz","signature":"c2ln"},
                     "linux-aarch64":{"url":"https://u.example/b.tar.gz","signature":"c2lnMg=="}},
        "extra":{"ignored":[1,2,3]}})");
    ASSERT_TRUE(m.ok()) << m.error().full_text();
    EXPECT_EQ(m->version_text, "0.2.5");
    EXPECT_EQ(m->notes, "Faster start");
    EXPECT_EQ(m->pub_date, "2025-06-01T12:00:00Z");
    ASSERT_EQ(m->platforms.size(), 2u);
    EXPECT_EQ(m->platforms.at("linux-aarch64").url, "https://u.example/b.tar.gz");
    EXPECT_EQ(m->raw["extra"]["ignored"][2], 3);

    auto bare = parse_manifest(R"({"version":"1.0.0","notes":null,"platforms":{}})");
    ASSERT_TRUE(bare.ok()) << bare.error().full_text();
    EXPECT_FALSE(bare->notes.has_value());
    EXPECT_FALSE(bare->pub_date.has_value());
}

TEST(Manifest, RefusesMalformedOnes) {
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"", "malformed update manifest"},
        {"<html>502 Bad Gateway</html>", "malformed update manifest"},
        {"[]", "not a JSON object"},
        {R"({"platforms":{}})", "\"version\" is missing"},
        {R"({"version":5,"platforms":{}})", "\"version\" is not a string"},
        {R"({"version":"latest","platforms":{}})", "invalid version \"latest\""},
        {R"({"version":"1.0.0"})", "\"platforms\" is missing"},
        {R"({"version":"1.0.0","platforms":[]})", "\"platforms\" is not an object"},
        {R"({"version":"1.0.0","notes":7,"platforms":{}})", "\"notes\" is not a string"},
        {R"({"version":"1.0.0","pub_date":{},"platforms":{}})", "\"pub_date\" is not a string"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":"x"}})", "platform \"linux-x86_64\": not an object"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "\"url\" is missing"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":null}}})",
         "\"signature\" is not a string"},
        {R"({"version":"1.0.0","platforms":{}} trailing)", "malformed update manifest"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_NE(m.error().full_text().find(c.says), std::string::npos) << m.error().full_text();
        EXPECT_EQ(m.error().message(), "malformed update manifest");
    }
}

TEST(Manifest, IsBoundedInDepthAndSize) {
    auto nested = [](size_t depth) {
        return R"({"version":"1.0.0","platforms":{},"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(parse_manifest(nested(kMaxManifestDepth - 1)).ok());
    auto deep = parse_manifest(nested(kMaxManifestDepth));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().full_text().find("nested too deeply"), std::string::npos) << deep.error().full_text();
    // Deep enough to exhaust a recursive walk's stack: refused long before.
    EXPECT_FALSE(parse_manifest(std::string(100000, '[') + std::string(100000, ']')).ok());
    auto big = parse_manifest(std::string(kMaxManifestBytes + 1, ' '));
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().full_text().find("too large"), std::string::npos) << big.error().full_text();
}

TEST(Manifest, EndpointNamesThisPlatform) {
    EXPECT_EQ(expand_endpoint("https://u.example/latest-{{target}}-{{arch}}.json"),
              "https://u.example/latest-linux-" + std::string(target_arch()) + ".json");
    EXPECT_EQ(platform_key(), "linux-" + std::string(target_arch()));
#if defined(__x86_64__)
    EXPECT_EQ(target_arch(), "x86_64");
#endif
}

TEST(BundleUnpack, UnpacksFilesFoldersAndInnerLinks) {
    TempDir dir;
    const fs::path archive = dir.path() / "b.tar.gz";
    testing::make_bundle(archive, {BundleEntry::folder("orvelstream/"),
                                   BundleEntry::file("orvelstream/orvelstream", "#!/bin/sh\n", 04755),
                                   BundleEntry::file("./orvelstream/share/doc/readme.txt", "hello"),
                                   BundleEntry::link("orvelstream/share/current", "doc/readme.txt"),
                                   BundleEntry::link("orvelstream/share/self", "./doc")});
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    auto top = unpack_bundle(archive, out);
    ASSERT_TRUE(top.ok()) << top.error().full_text();
    EXPECT_EQ(*top, "orvelstream");
    EXPECT_EQ(testing::read_file(out / "orvelstream/share/current"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((out / "orvelstream/orvelstream").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "execute bits kept, set-id bits dropped";
    ASSERT_EQ(::stat((out / "orvelstream/share/doc/readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(BundleUnpack, RefusesBundlesThatReachOutsideTheirFolder) {
    using E = BundleEntry;
    const struct {
        const char* what;
        std::vector<E> entries;
    } cases[] = {
        {"absolute path", {E::folder("b/"), E::file("/tmp/orvel-escape-abs", "x")}},
        {"dot-dot path", {E::folder("b/"), E::file("b/../../orvel-escape", "x")}},
        {"dot-dot at the top", {E::file("../orvel-escape", "x")}},
        {"link to an absolute place", {E::folder("b/"), E::link("b/etc", "/etc")}},
        {"link upwards", {E::folder("b/"), E::link("b/up", "../../..")}},
        {"link upwards inside its path", {E::folder("b/"), E::link("b/up", "x/../../..")}},
        {"file written through an inner link",
         {E::folder("b/"), E::folder("b/real"), E::link("b/alias", "real"), E::file("b/alias/f", "x")}},
        {"hard link", {E::folder("b/"), E::hard_link("b/passwd", "/etc/passwd")}},
        {"device or pipe", {E::folder("b/"), E::fifo("b/pipe")}},
        {"two folders at the top", {E::file("a/x", "1"), E::file("b/y", "2")}},
        {"a file at the top", {E::file("loose", "1")}},
        {"the same file twice", {E::file("b/x", "1"), E::file("b/x", "2")}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path archive = dir.path() / "b.tar.gz";
        testing::make_bundle(archive, c.entries);
        const fs::path out = dir.path() / "deep/er/out";
        fs::create_directories(out);
        auto top = unpack_bundle(archive, out);
        ASSERT_FALSE(top.ok()) << c.what;
        EXPECT_NE(top.error().full_text().find("the bundle is refused"), std::string::npos)
            << c.what << ": " << top.error().full_text();
        // Nothing appeared anywhere but below the unpack folder.
        EXPECT_EQ(tree(dir.path()).count("orvel-escape"), 0u) << c.what;
        EXPECT_EQ(tree(dir.path() / "deep").count("orvel-escape"), 0u) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/orvel-escape-abs")) << c.what;
    }
}

TEST(BundleUnpack, DamagedOrOversizedBundlesFail) {
    using E = BundleEntry;
    TempDir dir;
    const fs::path archive = dir.path() / "b.tar.gz";
    testing::make_bundle(archive, {E::folder("b/"), E::file("b/big", std::string(100000, 'z'))});
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    auto over = unpack_bundle(archive, out, UnpackLimits{50000, 100});
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().full_text().find("larger than allowed"), std::string::npos);

    const std::string whole = testing::read_file(archive);
    testing::write_file(archive, whole.substr(0, whole.size() / 2));
    fs::remove_all(out);
    fs::create_directory(out);
    EXPECT_FALSE(unpack_bundle(archive, out).ok());

    testing::write_file(archive, "not an archive at all");
    EXPECT_FALSE(unpack_bundle(archive, out).ok());
}

TEST(InstallLocation, OnlyAPortableBundleUpdatesItself) {
    TempDir dir;
    const fs::path bundle = dir.path() / "apps/orvelstream";
    fs::create_directories(bundle);
    testing::write_file(bundle / "orvelstream", "program");
    fs::create_symlink(bundle / "orvelstream", dir.path() / "launcher");

    auto plain = locate_install(dir.path() / "launcher");
    EXPECT_EQ(plain.kind, InstallLocation::Kind::NotABundle);
    EXPECT_NE(plain.why.find("is not part of a portable bundle"), std::string::npos) << plain.why;

    testing::write_file(bundle / kBundleMarker, "");
    auto portable = locate_install(dir.path() / "launcher");
    EXPECT_EQ(portable.kind, InstallLocation::Kind::PortableBundle) << portable.why;
    EXPECT_EQ(portable.program, fs::canonical(bundle / "orvelstream")) << "links resolved";
    EXPECT_EQ(portable.bundle_dir, fs::canonical(bundle));

    // A bundle an update has replaced: a window still running from it must not update it.
    const fs::path replaced = dir.path() / "apps/.orvelstream.previous";
    fs::create_directories(replaced);
    testing::write_file(replaced / "orvelstream", "old");
    testing::write_file(replaced / kBundleMarker, "");
    EXPECT_EQ(locate_install(replaced / "orvelstream").kind, InstallLocation::Kind::NotABundle);

    EXPECT_EQ(locate_install("/usr/bin/env").kind, InstallLocation::Kind::NotABundle);
}

TEST(InstallLocation, ABundleThisUserCannotChangeDoesNotUpdate) {
    TempDir dir;
    const fs::path bundle = dir.path() / "opt/orvelstream";
    fs::create_directories(bundle);
    testing::write_file(bundle / "orvelstream", "program");
    testing::write_file(bundle / kBundleMarker, "");
    fs::permissions(dir.path(), fs::perms::all);  // so another user may look inside
    fs::permissions(dir.path() / "opt", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    // Write access is judged for the user running the program; root writes everywhere, so the
    // check runs as an unprivileged user in a child process when the test runs as root.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        if (::geteuid() != 0) ::chmod((dir.path() / "opt").c_str(), 0555);
        auto where = locate_install(bundle / "orvelstream");
        const bool ok = where.kind == InstallLocation::Kind::NotWritable &&
                        where.why.find("is not writable by this user") != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvel::updater
