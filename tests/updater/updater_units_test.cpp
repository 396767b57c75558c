// The updater's parts that need nothing but the process: version order, the manifest, what a
// signature's trusted comment vouches for, the addresses it may fetch from, bundle unpacking and
// checking, and what counts as an install that may update itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "updater/bundle_check.h"
#include "updater/bundle_maker.h"
#include "updater/bundle_unpack.h"
#include "updater/http_fetch.h"
#include "updater/install_location.h"
#include "updater/manifest.h"
#include "updater/signed_release.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::BundleEntry;

// Gives each test a folder of its own and removes it in the destructor, so it also goes away when
// a failed ASSERT returns early from the test body.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's in place, so this must be a writable
        // array and not a pointer to a literal. path_ takes a copy before the array goes out of
        // scope.
        char tmpl[] = "/tmp/orvel-updater-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The owner's rights are put back first, because a folder that lacks write or search
        // permission cannot be emptied. Both calls take an error_code, so a failed cleanup cannot
        // throw out of the destructor.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        // remove_all deletes links themselves and not what they point to, so the links that tests
        // make to /proc/self/exe or to a bundle do no harm here.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every path below `root`, as text relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // By default this iterator does not step into folders reached through links, so a link that
    // points upwards can neither lead the walk out of `root` nor make it loop.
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
    // The table relies on neighbours. Number parts compare as numbers (0.2.5 < 0.10.0, beta.2 <
    // beta.11), a numeric identifier ranks below a word (alpha.1 < alpha.beta), and a pre-release
    // ranks below its release. The last entry is 2^64 - 1, the largest value an unsigned 64-bit
    // part can hold. A new entry must go in at its rank.
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        // ASSERT and not EXPECT, because the lines below dereference both results.
        ASSERT_TRUE(a.ok()) << ascending[i];
        ASSERT_TRUE(b.ok()) << ascending[i + 1];
        // Both orders are compared, so a comparison that gives the same sign whichever way round
        // it is called fails on one of the two.
        EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata and a leading "v" change nothing.
    EXPECT_EQ(compare_versions(*parse_version("0.2.4+build.7"), *parse_version("v0.2.4")), 0);
    // The text keeps the build metadata even though comparison ignores it; only the leading "v" is
    // dropped.
    EXPECT_EQ(parse_version("v1.2.3-rc.1+exp.sha.5114f85")->text(), "1.2.3-rc.1+exp.sha.5114f85");
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
    // Near misses, each breaking one rule: a missing or extra part, a leading zero (also in a
    // numeric pre-release identifier, "1.2.3-01"), an empty identifier, a character outside the
    // allowed set, or spaces, which are not trimmed. The row of twenty nines is above
    // 18446744073709551615, so it must be refused and not wrap round. One "v" is accepted, two are
    // not.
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
    // This has to be an ASSERT: at() below throws when the key is absent.
    ASSERT_EQ(m->platforms.size(), 2u);
    EXPECT_EQ(m->platforms.at("linux-aarch64").url, "https://u.example/b.tar.gz");
    // An unknown key is no error, and it stays readable in `raw`, which keeps the parsed JSON
    // beside the typed fields.
    EXPECT_EQ(m->raw["extra"]["ignored"][2], 3);

    // A null "notes" counts as absent, the same as the "pub_date" that is left out entirely.
    // "platforms" has to be there but may be empty.
    auto bare = parse_manifest(R"({"version":"1.0.0","notes":null,"platforms":{}})");
    ASSERT_TRUE(bare.ok()) << bare.error().full_text();
    EXPECT_FALSE(bare->notes.has_value());
    EXPECT_FALSE(bare->pub_date.has_value());
}

TEST(Manifest, RefusesMalformedOnes) {
    // `says` is the detail expected somewhere in the error. The rows go from text that is not
    // JSON, through a wrong top-level type, to single fields that are missing or of the wrong
    // type. The last row is a valid object followed by more text, which must fail as a whole.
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
        // full_text() carries the detail, while message() stays the same general sentence in every
        // case. The two checks together pin that split.
        EXPECT_NE(m.error().full_text().find(c.says), std::string::npos) << m.error().full_text();
        EXPECT_EQ(m.error().message(), "malformed update manifest");
    }
}

TEST(Manifest, IsBoundedInDepthAndSize) {
    // Builds an otherwise valid manifest whose unknown key "x" holds `depth` nested arrays. The
    // object around them is a level too: nested(2) is three levels deep.
    auto nested = [](size_t depth) {
        return R"({"version":"1.0.0","platforms":{},"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // With the outer object counted, kMaxManifestDepth - 1 arrays reach the limit exactly and
    // pass. One more array is one level too many.
    EXPECT_TRUE(parse_manifest(nested(kMaxManifestDepth - 1)).ok());
    auto deep = parse_manifest(nested(kMaxManifestDepth));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().full_text().find("nested too deeply"), std::string::npos) << deep.error().full_text();
    // Deep enough to exhaust a recursive walk's stack: refused long before.
    EXPECT_FALSE(parse_manifest(std::string(100000, '[') + std::string(100000, ']')).ok());
    // One byte over the limit, and nothing but spaces. Blank text is malformed JSON as well, so
    // getting "too large" shows that the size is judged before parsing.
    auto big = parse_manifest(std::string(kMaxManifestBytes + 1, ' '));
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().full_text().find("too large"), std::string::npos) << big.error().full_text();
}

TEST(Manifest, EndpointNamesThisPlatform) {
    // The expected text is built from target_arch(), so the test holds on whatever machine it is
    // compiled for. {{target}} becomes plain "linux", without the architecture.
    EXPECT_EQ(expand_endpoint("https://u.example/latest-{{target}}-{{arch}}.json"),
              "https://u.example/latest-linux-" + std::string(target_arch()) + ".json");
    EXPECT_EQ(platform_key(), "linux-" + std::string(target_arch()));
#if defined(__x86_64__)
    // The checks above would still pass if target_arch() returned a wrong name, since they use it
    // on both sides. This one pins the real spelling for one architecture.
    EXPECT_EQ(target_arch(), "x86_64");
#endif
}

TEST(SignedRelease, ReadsTheFieldsMakePackageSigns) {
    // An empty `error` marks a row that must parse. Fields are split at spaces or tabs, in any
    // order, and unknown words such as "hashed" are passed over. Names are case-sensitive, and a
    // field with nothing after the colon counts as missing. "file" may be absent, but version and
    // platform may not, and with both absent the version is the one reported. A repeated field is
    // refused, so one comment cannot vouch for two versions.
    const struct {
        std::string comment;
        std::string file, version, platform;  // or:
        std::string error;
    } cases[] = {
        {"file:orvelstream-0.2.5-linux-x86_64.tar.gz version:0.2.5 platform:linux-x86_64",
         "orvelstream-0.2.5-linux-x86_64.tar.gz", "0.2.5", "linux-x86_64", ""},
        {"timestamp:1700000000\tversion:1.0.0-rc.1  platform:linux-aarch64 hashed", "", "1.0.0-rc.1", "linux-aarch64",
         ""},
        {"timestamp:1700000000\tfile:orvelstream.tar.gz\thashed", "", "", "",
         "the signature's trusted comment names no version"},
        {"version:0.2.5", "", "", "", "the signature's trusted comment names no platform"},
        {"version: platform:linux-x86_64", "", "", "", "the signature's trusted comment names no version"},
        {"Version:0.2.5 platform:linux-x86_64", "", "", "", "the signature's trusted comment names no version"},
        {"release 0.2.5 for linux-x86_64", "", "", "", "the signature's trusted comment names no version"},
        {"version:0.2.5 platform:linux-x86_64 version:0.1.0", "", "", "",
         "the signature's trusted comment names the version twice"},
        {"platform:linux-x86_64 version:0.2.5 platform:linux-aarch64", "", "", "",
         "the signature's trusted comment names the platform twice"},
    };
    for (const auto& c : cases) {
        auto release = parse_release_comment(c.comment);
        // error() is read only on rows that must fail and the fields only on rows that must parse,
        // so each kind has its own ASSERT before the access.
        if (!c.error.empty()) {
            ASSERT_FALSE(release.ok()) << c.comment;
            EXPECT_EQ(release.error().full_text(), c.error) << c.comment;
            continue;
        }
        ASSERT_TRUE(release.ok()) << c.comment << ": " << release.error().full_text();
        EXPECT_EQ(release->file, c.file);
        EXPECT_EQ(release->version, c.version);
        EXPECT_EQ(release->platform, c.platform);
    }
    // A round trip through the writer and the reader, so that a change to the comment's format on
    // one side alone fails here.
    auto written = parse_release_comment(release_comment("f.tar.gz", "0.2.5", "linux-x86_64"));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->file, "f.tar.gz");

    // The version must be the announced one exactly, as text: the same release is named one way.
    const SignedRelease r{"f", "0.2.5", "linux-x86_64"};
    EXPECT_TRUE(check_signed_release(r, "0.2.5", "linux-x86_64").ok());
    // compare_versions would call "v0.2.5" and "0.2.5+build.1" equal to 0.2.5, as the version
    // tests show. This check must refuse them all the same, so it cannot be replaced by a
    // comparison of precedence. The last row has the right version and only the platform differs.
    for (const auto& [version, platform, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"0.2.6", "linux-x86_64", "the signed update is version 0.2.5, not the announced 0.2.6"},
             {"v0.2.5", "linux-x86_64", "the signed update is version 0.2.5, not the announced v0.2.5"},
             {"0.2.5+build.1", "linux-x86_64", "the signed update is version 0.2.5, not the announced 0.2.5+build.1"},
             {"0.2.5", "linux-aarch64", "the signed update is for linux-x86_64, not for linux-aarch64"},
         }) {
        auto checked = check_signed_release(r, version, platform);
        ASSERT_FALSE(checked.ok()) << version << " " << platform;
        EXPECT_EQ(checked.error().full_text(), error);
    }
}

TEST(FetchAddress, HttpsAnywherePlainHttpOnlyOnThisMachine) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://updates.example/latest.json", true},
        {"HTTPS://Updates.Example/latest.json", true},
        {"http://127.0.0.1:54321/updates/latest-{{target}}-{{arch}}.json", true},
        {"http://127.255.255.254/x", true},
        {"http://127.1/x", true},       // the parser reads these IPv4 forms as 127.0.0.1
        {"http://0x7f.0.0.1/x", true},  //
        {"http://2130706433/x", true},  //
        {"http://localhost:8080/x", true},
        {"http://LocalHost/x", true},
        {"http://[::1]:8080/x", true},
        {"http://[0:0:0:0:0:0:0:1]/x", true},
        {"http://[::ffff:127.0.0.1]/x", true},
        {"http://updates.example/x", false},
        {"http://127.0.0.1.nip.io/x", false},  // a name, whatever it resolves to
        {"http://localhost.updates.example/x", false},
        {"http://sub.localhost/x", false},
        {"http://localhost./x", false},
        {"http://127.0.0.1@updates.example/x", false},  // user name 127.0.0.1, host updates.example
        {"http://128.0.0.1/x", false},
        {"http://126.255.255.255/x", false},
        {"http://0.0.0.0/x", false},
        {"http://10.0.0.1/x", false},
        {"http://[::2]/x", false},
        {"http://[::ffff:10.0.0.1]/x", false},
        {"http://[::]/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1/latest.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto checked = check_fetch_address(c.url);
        // The error text is added only when the check failed, since a successful result has no
        // error to read.
        EXPECT_EQ(checked.ok(), c.allowed) << c.url << (checked.ok() ? "" : ": " + checked.error().full_text());
    }
    auto refused = check_fetch_address("http://updates.example/latest.json");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_text(),
              "plain http only reaches this machine (localhost, 127.0.0.0/8, ::1), not updates.example: use https");
    // The host here is a loopback address, so the refusal can only come from the scheme, and the
    // message must say so and not speak of the host.
    auto ftp = check_fetch_address("ftp://127.0.0.1/x");
    ASSERT_FALSE(ftp.ok());
    EXPECT_EQ(ftp.error().full_text(), "scheme ftp is not https");
}

TEST(BundleCheck, TheMarkerNamesVersionAndPlatform) {
    // The writer's output is compared with a literal as well as read back. Rewording the sentence
    // in writer and parser together would pass the round trip, but it fails here.
    const std::string written = bundle_marker_text("0.2.5", "linux-x86_64");
    EXPECT_EQ(written, "Orvel Stream 0.2.5, portable bundle for linux-x86_64. This folder updates itself in place.");
    // One newline after the sentence is accepted; a newline before it is refused below.
    auto marker = parse_bundle_marker(written + "\n");
    ASSERT_TRUE(marker.ok()) << marker.error().full_text();
    EXPECT_EQ(marker->version, "0.2.5");
    EXPECT_EQ(marker->platform, "linux-x86_64");
    auto pre = parse_bundle_marker(bundle_marker_text("1.0.0-rc.1+b.7", "linux-aarch64"));
    ASSERT_TRUE(pre.ok());
    EXPECT_EQ(pre->version, "1.0.0-rc.1+b.7");
    // Each entry spoils one thing: an empty version or platform, a missing last sentence, spaces
    // inside the version, the wrong case, or a leading newline. The last is a valid marker
    // followed by 5000 spaces, so not just any amount of trailing blank text is let through. All
    // of them get the same message.
    for (const std::string& bad : std::vector<std::string>{
             "", "0.2.5", "Orvel Stream , portable bundle for linux-x86_64. This folder updates itself in place.",
             "Orvel Stream 0.2.5, portable bundle for . This folder updates itself in place.",
             "Orvel Stream 0.2.5, portable bundle for linux-x86_64.",
             "Orvel Stream 0 2 5, portable bundle for linux-x86_64. This folder updates itself in place.",
             "orvel stream 0.2.5, portable bundle for linux-x86_64. This folder updates itself in place.",
             "\nOrvel Stream 0.2.5, portable bundle for linux-x86_64. This folder updates itself in place.",
             bundle_marker_text("0.2.5", "linux-x86_64") + std::string(5000, ' ')}) {
        auto refused = parse_bundle_marker(bad);
        ASSERT_FALSE(refused.ok()) << '"' << bad << '"';
        EXPECT_EQ(refused.error().full_text(), "the bundle's marker is not one `make package` writes");
    }
}

TEST(BundleCheck, TheProgramMustRunOnThisMachine) {
    TempDir dir;
    const fs::path program = dir.path() / "orvelstream";
    // Writes `content` as the program and returns the refusal, or an empty string when the program
    // is accepted, so a single comparison covers both outcomes. The file of the case before is
    // removed first.
    auto check = [&](const std::string& content) {
        fs::remove(program);
        testing::write_file(program, content);
        auto checked = check_program_runs_here(program);
        return checked.ok() ? std::string() : checked.error().full_text();
    };
    // This test program itself is an executable for this machine.
    EXPECT_EQ(check(testing::read_file("/proc/self/exe")), "");
    EXPECT_EQ(check(testing::elf_program("x")), "");
    // Only the beginning is compared, because the rest of the message is not the same for every
    // machine the test is built on.
    EXPECT_NE(check(testing::elf_program("x", testing::kOtherElfMachine)).find("the bundle's program is built for "),
              std::string::npos);
    EXPECT_EQ(check(testing::elf_program("x", testing::kThisElfMachine, ELFCLASS32)),
              "the bundle's program is a 32-bit program; this machine runs 64-bit ones");
    // ELF defines class 1 for 32-bit and 2 for 64-bit, so 7 is neither and must not be reported as
    // either.
    EXPECT_EQ(check(testing::elf_program("x", testing::kThisElfMachine, 7)),
              "the bundle's program is of an unknown ELF class; this machine runs 64-bit ones");
    // Only the byte that states the byte order is changed. The rest is the program accepted above,
    // so the refusal rests on that byte alone.
    std::string big_endian = testing::elf_program("x");
    big_endian[EI_DATA] = ELFDATA2MSB;
    EXPECT_EQ(check(big_endian), "the bundle's program is built for a machine of the other byte order");
    std::string object = testing::elf_program("x");
    // The two-byte e_type field comes right after the EI_NIDENT (16) identification bytes. Its low
    // byte is first in a little-endian file, so setting this one byte to ET_REL makes the type 1.
    object[EI_NIDENT] = ET_REL;
    EXPECT_EQ(check(object), "the bundle's program is not an executable (ELF type 1)");
    // The magic is cut to three bytes, and its literal is split because "\x7fE" would be read as
    // one longer hex escape, E being a hex digit. The last entry has 19 bytes: e_machine takes up
    // bytes 18 and 19, so the header ends in the middle of it. Short input must be refused without
    // reading past its end.
    for (const std::string& not_elf : {std::string("#!/bin/sh\nexec true\n"), std::string(),
                                       std::string("\x7f"
                                                   "EL"),
                                       testing::elf_program("").substr(0, 19)}) {
        EXPECT_EQ(check(not_elf), "the bundle's program is not an ELF program") << not_elf.size();
    }
    // A link to a real program is not the program.
    fs::remove(program);
    // The link leads to the same program whose bytes passed above, so nothing but its being a link
    // can make the check fail.
    fs::create_symlink("/proc/self/exe", program);
    EXPECT_FALSE(check_program_runs_here(program).ok());
}

TEST(BundleUnpack, UnpacksFilesFoldersAndInnerLinks) {
    TempDir dir;
    const fs::path archive = dir.path() / "b.tar.gz";
    // The leading "./" must not count as a second top folder. share/doc has no entry of its own,
    // so the folder has to be made on the way to its file. Both link targets are relative to the
    // link's own folder: share/current leads to share/doc/readme.txt.
    testing::make_bundle(archive, {BundleEntry::folder("orvelstream/"),
                                   BundleEntry::file("orvelstream/orvelstream", "#!/bin/sh\n", 04755),
                                   BundleEntry::file("./orvelstream/share/doc/readme.txt", "hello"),
                                   BundleEntry::link("orvelstream/share/current", "doc/readme.txt"),
                                   BundleEntry::link("orvelstream/share/self", "./doc")});
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    auto top = unpack_bundle(archive, out);
    ASSERT_TRUE(top.ok()) << top.error().full_text();
    // The result is the name of the one top folder, relative to `out`, not a full path.
    EXPECT_EQ(*top, "orvelstream");
    EXPECT_EQ(testing::read_file(out / "orvelstream/share/current"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((out / "orvelstream/orvelstream").c_str(), &st), 0);
    // The mask 07777 removes the file type but keeps the set-id and sticky bits, so a 04000 bit
    // left over from the entry's 04755 would show.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "execute bits kept, set-id bits dropped";
    ASSERT_EQ(::stat((out / "orvelstream/share/doc/readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(BundleUnpack, RefusesBundlesThatReachOutsideTheirFolder) {
    using E = BundleEntry;
    // Each entry list breaks one rule. "x/../../.." does not begin with "..", yet from b it goes
    // to b/x, b, the unpack folder and then above it, so a target has to be followed step by step.
    // b/alias/f would land in b/real, still inside the bundle, and is refused even so: nothing may
    // be written through a link.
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
        // Each case gets a fresh folder, so what one refused bundle leaves behind cannot affect
        // the next.
        TempDir dir;
        const fs::path archive = dir.path() / "b.tar.gz";
        testing::make_bundle(archive, c.entries);
        const fs::path out = dir.path() / "deep/er/out";
        fs::create_directories(out);
        auto top = unpack_bundle(archive, out);
        // Must stop the test here if the bundle was accepted, because the next line reads the
        // error.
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
    // The limit of 50000 applies to the unpacked size: 100000 equal letters compress to far less
    // than that, so the size of the archive would give no warning.
    auto over = unpack_bundle(archive, out, UnpackLimits{50000, 100});
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().full_text().find("larger than allowed"), std::string::npos);

    // The archive is read whole before it is overwritten with its own first half, which makes the
    // compressed stream stop midway.
    const std::string whole = testing::read_file(archive);
    testing::write_file(archive, whole.substr(0, whole.size() / 2));
    // Starts again with an empty folder, so that files from the run before cannot be the reason
    // for the failure.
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
    // The launcher lies outside the bundle, so the marker is found only if the link is followed to
    // the real program before looking beside it.
    fs::create_symlink(bundle / "orvelstream", dir.path() / "launcher");

    auto plain = locate_install(dir.path() / "launcher");
    EXPECT_EQ(plain.kind, InstallLocation::Kind::NotABundle);
    EXPECT_NE(plain.why.find("is not part of a portable bundle"), std::string::npos) << plain.why;

    // An empty file is enough: locate_install goes by the marker being there, whereas
    // parse_bundle_marker refuses empty text.
    testing::write_file(bundle / kBundleMarker, "");
    auto portable = locate_install(dir.path() / "launcher");
    EXPECT_EQ(portable.kind, InstallLocation::Kind::PortableBundle) << portable.why;
    // The expected paths are made canonical as well, since /tmp may itself be a link on some
    // systems.
    EXPECT_EQ(portable.program, fs::canonical(bundle / "orvelstream")) << "links resolved";
    EXPECT_EQ(portable.bundle_dir, fs::canonical(bundle));

    // A bundle an update has replaced: a window still running from it must not update it.
    const fs::path replaced = dir.path() / "apps/.orvelstream.previous";
    fs::create_directories(replaced);
    testing::write_file(replaced / "orvelstream", "old");
    testing::write_file(replaced / kBundleMarker, "");
    // The program and the marker are both present, just as in the bundle accepted above, so the
    // refusal has to come from the folder being a replaced one.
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
    // Mode 0755: other users may read and enter but not write. That is what shuts out the child
    // once it has given up root.
    fs::permissions(dir.path() / "opt", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    // Write access is judged for the user running the program; root writes everywhere, so the
    // check runs as an unprivileged user in a child process when the test runs as root.
    const pid_t pid = ::fork();
    // The child must leave through _exit and never return from this block. Otherwise it would run
    // the TempDir destructor and delete the folder the parent still uses, and then carry on with
    // the remaining tests as a second test run.
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Status 3 keeps a failure to drop root apart from a wrong answer, which is 1.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // When the test was started by an ordinary user, that user owns "opt", and 0555 takes away
        // their own write permission. After a drop from root the call fails, as the child is not
        // the owner, but mode 0755 already keeps it from writing.
        if (::geteuid() != 0) ::chmod((dir.path() / "opt").c_str(), 0555);
        auto where = locate_install(bundle / "orvelstream");
        const bool ok = where.kind == InstallLocation::Kind::NotWritable &&
                        where.why.find("is not writable by this user") != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit status exists only if the child ended normally; one killed by a signal has to fail
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvel::updater

namespace orvel::updater {
namespace {

TEST(InstallLocation, WhatMakesAFolderSharedIsATable) {
    // A fixed uid works because shared_because judges only the facts it is handed. No such user or
    // folder has to exist, and the result does not depend on who runs the test.
    const uid_t me = 1000;
    // No `why` means the folder is the user's alone. The two 040775 rows differ only in the flag,
    // so group write access counts against a folder only when the group is not the user's own. A
    // foreign owner is reported before the mode: uid 0 with 041777 would fail on both. The sticky
    // bit is no excuse, as the same mode owned by `me` shows.
    const struct {
        PathOwnership facts;
        std::optional<std::string> why;
    } rows[] = {
        {{me, 040755, false}, std::nullopt},
        {{me, 040700, false}, std::nullopt},
        {{me, 040775, true}, std::nullopt},  // the user's own group: the user's alone
        {{me, 040775, false}, "may be written by other users"},
        {{me, 040757, false}, "may be written by other users"},
        {{0, 041777, false}, "belongs to another user (uid 0)"},  // a sticky /tmp
        {{me, 041777, false}, "may be written by other users"},
        {{1001, 040755, false}, "belongs to another user (uid 1001)"},
    };
    for (const auto& r : rows) {
        // The mode is printed in octal, to match the table, and the stream is set back to decimal
        // before the uid.
        EXPECT_EQ(shared_because(r.facts, me), r.why) << std::oct << r.facts.mode << " " << std::dec << r.facts.owner;
    }
}

TEST(InstallLocation, ABundleInAFolderSharedWithOtherUsersDoesNotUpdate) {
    // A bundle unpacked in a sticky folder that every user may write: another user could make the
    // names the swap uses first. No update is looked for, and the log says why.
    TempDir dir;
    const fs::path shared = dir.path() / "shared";
    const fs::path bundle = shared / "orvelstream";
    fs::create_directories(bundle);
    testing::write_file(bundle / "orvelstream", "program");
    testing::write_file(bundle / kBundleMarker, "");
    // Set with chmod and not at creation, because the umask would clear the write bits for others.
    // Only the parent folder is opened up; the bundle's own mode stays as it was.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

    const auto where = locate_install(bundle / "orvelstream");
    EXPECT_EQ(where.kind, InstallLocation::Kind::Shared);
    EXPECT_FALSE(where.updatable());
    // The reason names the folder that is shared, not the bundle inside it, and gives its resolved
    // path.
    EXPECT_EQ(where.why, fs::canonical(shared).string() +
                             " may be written by other users: another user could get in the way of an update there; "
                             "a bundle in a folder of the user's own updates itself");

    // Set up before the Updater exists, so the line is counted whether the constructor or check()
    // writes it.
    log::Capture logs;
    // Names under .invalid never resolve, so a fetch could not succeed. That check() still returns
    // without an error shows it gives up before trying the network.
    Updater updater(UpdaterSettings{"https://updates.invalid/{{target}}", "", "0.2.4", bundle / "orvelstream"});
    auto checked = updater.check();
    ASSERT_TRUE(checked.ok()) << checked.error().full_text();
    // Two layers: the result is ok, and the optional inside it is empty. A bundle that may not
    // update is reported as "no update", not as a failure.
    EXPECT_FALSE(checked->has_value());
    EXPECT_EQ(logs.count("[OrvelStream] no in-app updates: " + where.why), 1u);

    // The same bundle in a folder of the user's own updates itself (as far as its place goes).
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    // The parent's mode is the only thing changed since the first call, so it alone turns Shared
    // into PortableBundle.
    EXPECT_EQ(locate_install(bundle / "orvelstream").kind, InstallLocation::Kind::PortableBundle);
}

}  // namespace
}  // namespace orvel::updater
