// The whole update path against an update host in the test process: check, download, signature,
// unpack, swap. Keys and signatures come from Debian's minisign. Every refused update leaves the
// installed bundle exactly as it was, and nothing of the attempt behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/log.h"
#include "support/http_test_server.h"
#include "support/tls_test_server.h"
#include "updater/bundle_check.h"
#include "updater/bundle_maker.h"
#include "updater/install_location.h"
#include "updater/minisign_tool.h"
#include "updater/signed_release.h"
#include "updater/update_host.h"
#include "updater/updater.h"

namespace orvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::BundleEntry;
using testing::MinisignKey;
using testing::UpdateHost;

// Everything below `root`: each path with its content (files), its target (links) or nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator doesn't follow folder links by default, so a link to a folder is one entry and
    // nothing behind it is read. Permissions aren't recorded: a change of mode alone leaves two
    // snapshots equal.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // Links are asked about first because is_regular_file() looks through a link. In the other
        // order share/latest.txt would be recorded as the content of notes.txt instead of "->
        // notes.txt", and a link swapped for a copy would go unnoticed.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = testing::read_file(it->path());
        } else {
            out[rel] = "<folder>";
        }
    }
    return out;
}

// Two keys are made once for the suite; each test gets its own root with the installed bundle
// below apps/ and the archives below published/. Table tests call TearDown() and SetUp() by hand
// to give a case a fresh root. host_ is an ordinary member, so it outlives those calls: what it
// serves and the requests it has recorded carry over from case to case within one test, and a case
// must count requests from its own start.
class UpdaterFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp() writes the chosen name over the X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/orvel-update-keys-XXXXXX";
        keys_dir_ = new fs::path(::mkdtemp(tmpl));
        key_ = new MinisignKey(MinisignKey::generate(*keys_dir_, "release"));
        other_key_ = new MinisignKey(MinisignKey::generate(*keys_dir_, "other"));
    }
    static void TearDownTestSuite() {
        // The folder goes first because its path is read through keys_dir_, which is deleted last.
        fs::remove_all(*keys_dir_);
        delete key_;
        delete other_key_;
        delete keys_dir_;
    }

    void SetUp() override {
        log::init_with("", "never");
        char tmpl[] = "/tmp/orvel-update-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        apps_ = root_ / "apps";
        bundle_ = apps_ / "orvelstream";
        fs::create_directories(bundle_ / "share");
        // The installed program is plain text, which no published bundle may hold in its place.
        // That keeps old and new apart by content: "program 0.2.4" here, an ELF image with
        // "program 0.2.5" after an update.
        testing::write_file(bundle_ / "orvelstream", "program 0.2.4");
        fs::permissions(bundle_ / "orvelstream", fs::perms(0755));
        // This marker is only a version, a form that is refused in a published bundle. For the
        // installed one it is enough, as the successful installs below show.
        testing::write_file(bundle_ / kBundleMarker, "0.2.4");
        testing::write_file(bundle_ / "share/notes.txt", "old notes");
        // A file beside the bundle, in the folder where the swap takes place. It has to survive
        // both a successful and a refused update.
        testing::write_file(apps_ / "neighbour.txt", "not ours");
        // Archives are kept outside apps/, so writing or changing one never shows up in
        // snapshot(apps_).
        fs::create_directories(root_ / "published");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The version is a parameter so that a test can play the restarted program: the same bundle
    // folder and host, but settings("0.2.5"). The placeholders in the endpoint must come out as
    // the path publish() serves, with "linux" for the target and target_arch() for the arch.
    UpdaterSettings settings(const std::string& version = "0.2.4") const {
        UpdaterSettings s;
        s.endpoint = host_.url("/latest-{{target}}-{{arch}}.json");
        s.public_key = key_->public_base64();
        s.current_version = version;
        s.program = bundle_ / "orvelstream";
        return s;
    }

    // A well-formed bundle of `version`, as `make package` lays one out.
    fs::path new_bundle(const std::string& version, std::vector<BundleEntry> extra = {}) {
        // The name carries the version, so bundles of two versions can lie side by side in
        // published/.
        fs::path archive = root_ / "published" / ("orvelstream-" + version + ".tar.gz");
        std::vector<BundleEntry> entries = {
            BundleEntry::folder("orvelstream/"),
            BundleEntry::file("orvelstream/orvelstream", testing::elf_program("program " + version), 0755),
            BundleEntry::file(std::string("orvelstream/") + kBundleMarker,
                              bundle_marker_text(version, platform_key()) + "\n"),
            BundleEntry::file("orvelstream/share/notes.txt", "notes of " + version),
            BundleEntry::link("orvelstream/share/latest.txt", "notes.txt"),
        };
        // Extra entries come after the well-formed ones, so a bundle with one bad path is
        // otherwise complete and the bad path is the only ground for refusing it.
        entries.insert(entries.end(), extra.begin(), extra.end());
        testing::make_bundle(archive, entries);
        return archive;
    }

    // Publishes the manifest for `version` with this bundle and signature text.
    void publish(const std::string& version, const fs::path& archive, const std::string& minisig,
                 const std::string& platform = platform_key()) {
        // Kept as a member because tests compare the check's rawJson with it and derive altered
        // manifests from it. The signature field holds the whole minisign text, all its lines, in
        // base64.
        manifest_ = {
            {"version", version},
            {"notes", "What changed in " + version},
            {"pub_date", "2025-06-01T12:00:00Z"},
            {"platforms",
             {{platform, {{"url", host_.url("/dl/bundle.tar.gz")}, {"signature", testing::base64(minisig)}}}}}};
        // The path names this machine's arch even when `platform` is another one. The updater
        // therefore gets the manifest and has to notice by itself that its own entry is absent.
        host_.serve("/latest-linux-" + std::string(target_arch()) + ".json", {200, manifest_.dump(), {}});
        // The archive is read now, and the host keeps these bytes. A change made to the file
        // before this call is published; one made afterwards is not, and deleting the file with
        // its root leaves the download working.
        host_.serve("/dl/bundle.tar.gz", {200, testing::read_file(archive), {}});
    }

    // `before` has to be taken from the same root_, after SetUp() and before the updater runs. The
    // restart path is the second half of the check: it stays at /proc/self/exe, the running
    // program itself, until an install has succeeded.
    void expect_untouched(const std::map<std::string, std::string>& before, const Updater& updater) {
        EXPECT_EQ(snapshot(apps_), before) << "the installed bundle and its folder are as they were";
        EXPECT_EQ(updater.restart_program(), "/proc/self/exe");
    }

    static fs::path* keys_dir_;
    static MinisignKey* key_;
    static MinisignKey* other_key_;
    fs::path root_, apps_, bundle_;
    UpdateHost host_;
    nlohmann::json manifest_;
};

// Static members need a definition outside the class. They are null until SetUpTestSuite() runs,
// so nothing may use the keys during static initialisation.
fs::path* UpdaterFlow::keys_dir_ = nullptr;
MinisignKey* UpdaterFlow::key_ = nullptr;
MinisignKey* UpdaterFlow::other_key_ = nullptr;

TEST_F(UpdaterFlow, InstallsAVerifiedUpdateAndTheNewVersionClearsTheOldAway) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        // The framework has already called SetUp() before the body, so the first round throws that
        // root away and makes another. The last round's root is left for the framework's own
        // TearDown(). Calling SetUp() alone would lose the path of the earlier root and leave it
        // in /tmp.
        TearDown();
        SetUp();
        const fs::path archive = new_bundle("0.2.5");
        publish("0.2.5", archive, key_->sign_release(archive, "0.2.5", platform_key(), legacy));

        // One Updater has to do both steps: check() remembers the update it found and
        // download_and_install() takes it from there, without arguments.
        Updater updater(settings());
        auto found = updater.check();
        ASSERT_TRUE(found.ok()) << found.error().full_text();
        ASSERT_TRUE(found->has_value());
        const auto json = (*found)->to_json();
        EXPECT_EQ(json["available"], true);
        EXPECT_EQ(json["version"], "0.2.5");
        EXPECT_EQ(json["currentVersion"], "0.2.4");
        EXPECT_EQ(json["date"], "2025-06-01T12:00:00Z");
        EXPECT_EQ(json["body"], "What changed in 0.2.5");
        EXPECT_EQ(json["rawJson"], manifest_);

        auto installed = updater.download_and_install();
        ASSERT_TRUE(installed.ok()) << installed.error().full_text();
        EXPECT_EQ(testing::read_file(bundle_ / "orvelstream"), testing::elf_program("program 0.2.5"));
        // Read through the link, so this passes only if both the link and the file it points to
        // were unpacked.
        EXPECT_EQ(testing::read_file(bundle_ / "share/latest.txt"), "notes of 0.2.5");
        EXPECT_EQ(fs::status(bundle_ / "orvelstream").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        // After the swap the restart needs the path by name: /proc/self/exe would still lead to
        // the binary this process was started from. The expected folder is made canonical because
        // the updater answers with links resolved, and the temporary folder may be reached through
        // one.
        EXPECT_EQ(updater.restart_program(), fs::canonical(bundle_) / "orvelstream");
        // The old bundle waits beside it until the new version runs; nothing else is left over.
        const auto after = snapshot(apps_);
        const auto previous = testing::previous_bundles(apps_);
        ASSERT_EQ(previous.size(), 1u);
        const std::string previous_name = previous.front().filename().string();
        // rfind(prefix, 0) looks at position 0 only, so this reads as "starts with". The rest of
        // the name isn't fixed, which is why previous_bundles() finds the folder instead of the
        // test naming it.
        EXPECT_EQ(previous_name.rfind(".orvelstream.previous-", 0), 0u) << "a name made when the folder was";
        EXPECT_EQ(after.at(previous_name + "/orvelstream"), "program 0.2.4");
        EXPECT_EQ(after.at("neighbour.txt"), "not ours");
        for (const auto& [path, content] : after) {
            EXPECT_EQ(path.find(".update-"), std::string::npos) << path;
        }
        // A successful install uses up the update that check() found, so a second call has nothing
        // to install and must fail rather than swap again.
        EXPECT_FALSE(updater.download_and_install().ok()) << "the update is installed once";

        // The new version starts and checks: same version published, and the old bundle is gone.
        Updater restarted(settings("0.2.5"));
        // The running version now equals the published one, 0.2.5, so the answer is success with
        // no update. The same call removes the previous bundle, which shows that the clearing
        // doesn't depend on finding something newer.
        auto again = restarted.check();
        ASSERT_TRUE(again.ok()) << again.error().full_text();
        EXPECT_FALSE(again->has_value());
        EXPECT_TRUE(testing::previous_bundles(apps_).empty());
        EXPECT_EQ(testing::read_file(bundle_ / "orvelstream"), testing::elf_program("program 0.2.5"));
    }
}

TEST_F(UpdaterFlow, UpdatesWithoutAValidSignatureAreNeverInstalled) {
    // Each case publishes a real bundle with a signature spoiled one way; `at_check` when the
    // check itself already refuses it (all that the signature alone gives away: key and trusted
    // comment), otherwise the install does once it has the file.
    const struct {
        const char* what;
        // Makes the signature for the archive it is given, and may also rewrite that archive. The
        // keys are static members, so these functions need no capture.
        std::function<std::string(const fs::path& archive)> signature;
        bool at_check;
        const char* says;
    } cases[] = {
        {"signed with another key, relabelled with our key id",
         [](const fs::path& archive) {
             const std::string theirs = other_key_->sign_release(archive, "0.2.5");
             // Swap in our key id: the signature itself must then fail.
             const std::string our_line =
                 testing::read_file(key_->public_file).substr(testing::read_file(key_->public_file).find('\n') + 1);
             // A minisign signature decodes to 74 bytes: 2 for the algorithm, 8 for the key id and
             // 64 for the signature. The public key decodes to 42: the same 2 and 8, then 32 of
             // key. Bytes 2 to 9 therefore hold the key id in both.
             std::string raw(74, '\0');
             size_t len = 0;
             // The base64 is the second line of the text: l1 is its first character and l2 the
             // line break that ends it.
             const size_t l1 = theirs.find('\n') + 1;
             const size_t l2 = theirs.find('\n', l1);
             sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), theirs.data() + l1, l2 - l1,
                               nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
             std::string pk(42, '\0');
             sodium_base642bin(reinterpret_cast<unsigned char*>(pk.data()), pk.size(), our_line.data(),
                               our_line.find('\n'), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
             raw.replace(2, 8, pk.substr(2, 8));
             // Only the second line is replaced. The trusted comment and its signature are still
             // the other key's, so the updater gets past the key id comparison and has to fail on
             // the mathematics, not on the label.
             return theirs.substr(0, l1) + testing::base64(raw) + theirs.substr(l2);
         },
         true, "the trusted comment does not match its signature"},
        {"signed with another key", [](const fs::path& a) { return other_key_->sign_release(a, "0.2.5"); }, true,
         "signed with another key"},
        {"file changed after signing",
         [](const fs::path& archive) {
             // Signed first, then one bit is flipped in the middle byte. The length stays the same
             // and the signature text is intact, so the check has nothing to object to and only
             // the downloaded file can give the change away.
             std::string sig = key_->sign_release(archive, "0.2.5");
             std::string bytes = testing::read_file(archive);
             bytes[bytes.size() / 2] ^= 0x01;
             testing::write_file(archive, bytes);
             return sig;
         },
         false, "the signature does not match the file"},
        {"trusted comment changed",
         [](const fs::path& archive) {
             // A timestamp of our own is appended so that the text to alter is known. Both forms
             // are 11 characters long, and the version and platform stay right, so only the
             // signature over the comment can refuse this one.
             std::string sig =
                 key_->sign(archive, false, release_comment("b.tar.gz", "0.2.5", platform_key()) + " timestamp:1");
             const size_t at = sig.find("timestamp:1");
             sig.replace(at, 11, "timestamp:2");
             return sig;
         },
         true, "the trusted comment does not match its signature"},
        {"legacy signature, trusted comment changed",
         [](const fs::path& archive) {
             // Signed as 0.2.4 and then edited to say 0.2.5, the announced version. The comment
             // now names what the updater wants to read, so it must be verified before its fields
             // are believed, for legacy signatures as well.
             std::string sig = key_->sign_release(archive, "0.2.4", platform_key(), true);
             sig.replace(sig.find("version:0.2.4"), 13, "version:0.2.5");
             return sig;
         },
         true, "the trusted comment does not match its signature"},
        {"signature truncated",
         [](const fs::path& archive) {
             const std::string sig = key_->sign_release(archive, "0.2.5");
             return sig.substr(0, sig.size() / 2);
         },
         true, "malformed signature"},
        {"not a signature", [](const fs::path&) { return std::string("hello"); }, true, "malformed signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const fs::path archive = new_bundle("0.2.5");
        // This has to run before publish(), which reads the archive: the case that flips a bit
        // relies on the changed bytes being the ones served.
        const std::string sig = c.signature(archive);
        publish("0.2.5", archive, sig);
        const auto before = snapshot(apps_);

        Updater updater(settings());
        auto found = updater.check();
        if (c.at_check) {
            ASSERT_FALSE(found.ok());
            EXPECT_NE(found.error().full_text().find(c.says), std::string::npos) << found.error().full_text();
            // After a refused check there is no remembered update, so an install attempted anyway
            // fails too.
            EXPECT_FALSE(updater.download_and_install().ok());
        } else {
            ASSERT_TRUE(found.ok()) << found.error().full_text();
            ASSERT_TRUE(found->has_value());
            auto installed = updater.download_and_install();
            ASSERT_FALSE(installed.ok());
            // find() == 0 pins the start of the text, so the error must name the step that failed:
            // a failure while downloading or unpacking would not pass here.
            EXPECT_EQ(installed.error().full_text().find("installing update 0.2.5: verifying the signature: "), 0u)
                << installed.error().full_text();
            EXPECT_NE(installed.error().full_text().find(c.says), std::string::npos) << installed.error().full_text();
        }
        expect_untouched(before, updater);
    }
}

TEST_F(UpdaterFlow, OnlyTheReleaseItsSignatureVouchesForIsInstalled) {
    // Each case publishes a bundle signed with the release key under a manifest that announces
    // `announced`. The signature's trusted comment must name exactly that version and this
    // platform (refused by the check: nothing is downloaded and nobody is asked); the unpacked
    // bundle must hold a program for this machine and a marker naming the same version and
    // platform (refused by the install, before the swap).
    const std::string here = platform_key();
    // Whichever of the two names this machine doesn't have, so the case means "another platform"
    // on either architecture.
    const std::string elsewhere = here == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
    const std::string program = testing::elf_program("program 0.2.5");
    const std::string marker = bundle_marker_text("0.2.5", here) + "\n";
    // The good values. Each refused case departs from them in what its name says, so that the
    // expected text can only come from that departure.
    const std::string signed_here = release_comment("orvelstream.tar.gz", "0.2.5", here);
    const struct {
        const char* what;
        std::string announced, program, marker, comment;
        bool at_check;
        std::string says;  // empty: installed
    } cases[] = {
        {"matching", "0.2.5", program, marker, signed_here, false, ""},
        {"older signed bundle under a newer announced version", "0.9.0", testing::elf_program("program 0.2.3"),
         bundle_marker_text("0.2.3", here), release_comment("orvelstream.tar.gz", "0.2.3", here), true,
         "the update for " + here + ": the signed update is version 0.2.3, not the announced 0.9.0"},
        {"bundle signed for another platform", "0.2.5", program, marker,
         release_comment("orvelstream.tar.gz", "0.2.5", elsewhere), true,
         "the signed update is for " + elsewhere + ", not for " + here},
        {"trusted comment without the fields (minisign's own)", "0.2.5", program, marker,
         "timestamp:1700000000\tfile:orvelstream.tar.gz\thashed", true,
         "the signature's trusted comment names no version"},
        {"trusted comment without a platform", "0.2.5", program, marker, "file:orvelstream.tar.gz version:0.2.5", true,
         "the signature's trusted comment names no platform"},
        {"trusted comment naming another version", "0.2.5", program, marker,
         release_comment("orvelstream.tar.gz", "0.2.6", here), true,
         "the signed update is version 0.2.6, not the announced 0.2.5"},
        {"trusted comment naming the version twice", "0.2.5", program, marker, signed_here + " version:0.2.1", true,
         "the signature's trusted comment names the version twice"},
        {"other-architecture program in a bundle signed for this platform", "0.2.5",
         testing::elf_program("program 0.2.5", testing::kOtherElfMachine), marker, signed_here, false,
         "the bundle's program is built for "},
        {"32-bit program", "0.2.5", testing::elf_program("program 0.2.5", testing::kThisElfMachine, ELFCLASS32), marker,
         signed_here, false, "the bundle's program is a 32-bit program; this machine runs 64-bit ones"},
        {"script in place of the program", "0.2.5", "#!/bin/sh\necho 0.2.5\n", marker, signed_here, false,
         "the bundle's program is not an ELF program"},
        {"marker naming another version", "0.2.5", program, bundle_marker_text("0.2.4", here), signed_here, false,
         "the bundle's marker says version 0.2.4, not 0.2.5"},
        {"marker naming another platform", "0.2.5", program, bundle_marker_text("0.2.5", elsewhere), signed_here, false,
         "the bundle's marker says it is for " + elsewhere + ", not for " + here},
        {"marker of a bundle from before markers named versions", "0.2.5", program, "0.2.5", signed_here, false,
         "the bundle's marker is not one `make package` writes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const fs::path archive = root_ / "published/orvelstream.tar.gz";
        // Built by hand instead of with new_bundle(), because here the program and the marker are
        // what varies.
        testing::make_bundle(archive, {BundleEntry::folder("orvelstream/"),
                                       BundleEntry::file("orvelstream/orvelstream", c.program, 0755),
                                       BundleEntry::file(std::string("orvelstream/") + kBundleMarker, c.marker)});
        // The comment is signed exactly as given. Every case thus carries a genuine signature by
        // the release key, and the refusal has to come from what the comment or the bundle says.
        publish(c.announced, archive, key_->sign(archive, false, c.comment));
        const auto before = snapshot(apps_);
        const size_t requests_before = host_.requests().size();

        log::Capture capture;
        Updater updater(settings());
        auto found = updater.check();
        // One Status for both steps: a refused check hands its error on and the install isn't
        // tried, so the text below is examined the same way whichever step refused. found.ok()
        // still tells which one it was.
        Status installed = found.ok() ? updater.download_and_install() : Status(found.error());
        if (c.says.empty()) {
            ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "no update" : found.error().full_text());
            ASSERT_TRUE(installed.ok()) << installed.error().full_text();
            EXPECT_EQ(testing::read_file(bundle_ / "orvelstream"), program);
            continue;
        }
        if (installed.ok()) {
            ADD_FAILURE() << "installed";
            continue;
        }
        const std::string text = installed.error().full_text();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(found.ok(), !c.at_check) << text;
        if (!c.at_check) {
            EXPECT_EQ(text.find("installing update " + c.announced + ": "), 0u) << text;
        }
        // The check costs one request, so anything beyond that is the bundle. After the matching
        // case the host has seen 2: a case refused by the check ends at 3, and 3 > 2 + 1 is false;
        // one refused by the install ends at 4, which counts as downloaded.
        const bool downloaded = host_.requests().size() > requests_before + 1;
        EXPECT_EQ(downloaded, !c.at_check) << "the check refuses before anything is downloaded";
        expect_untouched(before, updater);
        // The refusal is the error the page logs, once; the updater adds no warning of its own.
        for (const auto& r : capture.records()) EXPECT_TRUE(r.level < log::Level::Warn) << r.message;
    }
}

// The cases share one root without a new SetUp(): they only check, and each ends by comparing
// snapshots, so none leaves anything for the next.
TEST_F(UpdaterFlow, WhatTheCheckReports) {
    const fs::path archive = new_bundle("0.2.5");
    // This signature vouches for 0.2.5 but is also published under 0.2.4 and 0.2.3, where no error
    // is expected. That holds only if the versions are compared first and the signature of a
    // release that isn't newer is not judged. The same order lets an older release lack an entry
    // for this platform.
    const std::string sig = key_->sign_release(archive, "0.2.5");
    const std::string manifest_path = "/latest-linux-" + std::string(target_arch()) + ".json";
    const struct {
        const char* what;
        std::function<void()> arrange;
        bool update;        // the check finds an update
        const char* error;  // or fails with this text (nullptr: no failure)
    } cases[] = {
        {"newer version", [&] { publish("0.2.5", archive, sig); }, true, nullptr},
        {"newer pre-release", [&] { publish("0.2.5-beta.1", archive, key_->sign_release(archive, "0.2.5-beta.1")); },
         true, nullptr},
        {"same version", [&] { publish("0.2.4", archive, sig); }, false, nullptr},
        {"older version", [&] { publish("0.2.3", archive, sig); }, false, nullptr},
        {"pre-release of the running version", [&] { publish("0.2.4-rc.1", archive, sig); }, false, nullptr},
        {"no entry for this platform", [&] { publish("0.2.5", archive, sig, "linux-sparc"); }, false,
         "the update manifest has no entry for linux-"},
        {"older version, no entry for this platform", [&] { publish("0.2.3", archive, sig, "linux-sparc"); }, false,
         nullptr},
        {"manifest not JSON",
         [&] {
             host_.serve(manifest_path, {200, "{\"version\": \"0.2.5\",", {}});
         },
         false, "malformed update manifest"},
        {"manifest without platforms",
         [&] {
             host_.serve(manifest_path, {200, R"({"version":"0.2.5"})", {}});
         },
         false, "malformed update manifest: \"platforms\" is missing"},
        {"manifest nested too deep",
         [&] {
             // The brackets are balanced, so this is well-formed JSON of only 10,000 bytes and the
             // depth alone is at fault. It must end as an ordinary error: a parser that recursed
             // without a limit could run out of stack.
             host_.serve(manifest_path, {200, std::string(5000, '[') + std::string(5000, ']'), {}});
         },
         false, "nested too deeply"},
        {"manifest too large",
         [&] {
             // Spaces are not JSON either, yet the expected error is about size: the limit has to
             // stop the answer before it is parsed.
             host_.serve(manifest_path, {200, std::string(200000, ' '), {}});
         },
         false, "the answer is larger than"},
        {"no manifest at the endpoint",
         [&] {
             host_.serve(manifest_path, {404, "no", {}});
         },
         false, "fetching the update manifest: the server answered 404"},
        {"nothing newer, said with 204",
         [&] {
             // An update host may answer 204 with no body. That means no update, so the empty body
             // must not reach the JSON parser and become a malformed manifest.
             host_.serve(manifest_path, {204, "", {}});
         },
         false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto before = snapshot(apps_);
        Updater updater(settings());
        auto found = updater.check();
        if (c.error) {
            ASSERT_FALSE(found.ok());
            EXPECT_NE(found.error().full_text().find(c.error), std::string::npos) << found.error().full_text();
        } else {
            ASSERT_TRUE(found.ok()) << found.error().full_text();
            EXPECT_EQ(found->has_value(), c.update);
        }
        EXPECT_EQ(snapshot(apps_), before);
    }
}

TEST_F(UpdaterFlow, UpdatesTravelOverHttpsAndPlainHttpOnlyOnThisMachine) {
    // The release on the loopback host (plain http, which this machine may use), the same manifest
    // on an https host, and https hosts that redirect: all trusted through the test's own
    // authorities file, as the system's would be.
    const fs::path archive = new_bundle("0.2.5");
    // This comes before the servers below, since it fills the manifest that the https host is
    // given. The host keeps the bundle's bytes, so they stay available when the loop deletes this
    // root.
    publish("0.2.5", archive, key_->sign_release(archive, "0.2.5"));
    const std::string manifest_path = "/latest-linux-" + std::string(target_arch()) + ".json";
    using testing::http_response;
    auto redirect_to = [](const std::string& url) { return http_response("302 Found", {"Location: " + url}, ""); };
    testing::TlsTestServer manifest_https(http_response("200 OK", {}, manifest_.dump()));
    // Each redirecting server needs the address of its target when it is built, so the final hosts
    // come first.
    testing::TlsTestServer https_to_https(redirect_to(manifest_https.url("/latest.json")));
    testing::TlsTestServer https_to_http(redirect_to(host_.url(manifest_path)));
    testing::TlsTestServer bundle_https_to_http(redirect_to(host_.url("/dl/bundle.tar.gz")));
    testing::HttpTestServer http_to_http(redirect_to(host_.url(manifest_path)));
    const std::string authorities = manifest_https.certificate_pem() + https_to_https.certificate_pem() +
                                    https_to_http.certificate_pem() + bundle_https_to_http.certificate_pem();
    // Only the address changes; the signature stays the valid one. It starts from the manifest as
    // published each time, so one case's address doesn't leak into the next.
    auto bundle_at = [&](const std::string& url) {
        nlohmann::json m = manifest_;
        m["platforms"][platform_key()]["url"] = url;
        host_.serve(manifest_path, {200, m.dump(), {}});
    };

    const struct {
        const char* what;
        std::string endpoint;
        std::string bundle_url;  // empty: as published, on the loopback host
        std::string says;        // empty: the update installs
    } cases[] = {
        {"manifest over https", manifest_https.url("/latest.json"), "", ""},
        {"https redirected to https", https_to_https.url("/latest.json"), "", ""},
        {"http on this machine", host_.url("/latest-{{target}}-{{arch}}.json"), "", ""},
        {"https redirected to http", https_to_http.url("/latest.json"), "",
         "fetching the update manifest: redirected away from https: updates follow redirects to https only"},
        {"http on this machine redirected to http", http_to_http.url("/latest.json"), "",
         "fetching the update manifest: redirected away from https"},
        {"plain http to another host", "http://updates.example/latest-{{target}}-{{arch}}.json", "",
         "fetching the update manifest: plain http only reaches this machine (localhost, 127.0.0.0/8, ::1), not "
         "updates.example: use https"},
        {"bundle on plain http at another host", host_.url("/latest-{{target}}-{{arch}}.json"),
         "http://127.0.0.1.updates.example/orvelstream.tar.gz",
         "the update for " + platform_key() +
             " is published at a refused address: plain http only reaches this machine (localhost, 127.0.0.0/8, "
             "::1), not 127.0.0.1.updates.example: use https"},
        {"bundle download redirected from https to http", host_.url("/latest-{{target}}-{{arch}}.json"),
         bundle_https_to_http.url("/orvelstream.tar.gz"),
         "installing update 0.2.5: downloading: redirected away from https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        bundle_at(c.bundle_url.empty() ? host_.url("/dl/bundle.tar.gz") : c.bundle_url);
        const auto before = snapshot(apps_);
        const size_t requests_before = host_.requests().size();
        auto s = settings();
        s.endpoint = c.endpoint;
        // Written anew for each case because SetUp() has just changed root_. It holds the
        // certificates of all four https servers, so no refusal below can be put down to an
        // untrusted certificate.
        s.trust.ca_file = root_ / "authorities.pem";
        testing::write_file(s.trust.ca_file, authorities);
        Updater updater(s);
        auto found = updater.check();
        Status installed = found.ok() ? updater.download_and_install() : Status(found.error());
        if (c.says.empty()) {
            ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "no update" : found.error().full_text());
            EXPECT_TRUE(installed.ok()) << installed.error().full_text();
            EXPECT_EQ(testing::read_file(bundle_ / "orvelstream"), testing::elf_program("program 0.2.5"));
            continue;
        }
        if (installed.ok()) {
            ADD_FAILURE() << "installed";
            continue;
        }
        // The text must begin with the expected words, which also fixes the step: "fetching the
        // update manifest" for the endpoint, "installing update 0.2.5: downloading" for the
        // bundle.
        EXPECT_EQ(installed.error().full_text().find(c.says), 0u) << installed.error().full_text();
        expect_untouched(before, updater);
        // Nothing was fetched over http after a redirect: the loopback host saw at most the check.
        for (size_t i = requests_before; i < host_.requests().size(); ++i) {
            // A request is allowed only if the endpoint itself lies on the loopback host, and then
            // only for the manifest. With https redirected to http the endpoint is elsewhere, so a
            // single request here would mean the redirect was followed.
            EXPECT_TRUE(c.endpoint.rfind(host_.url(""), 0) == 0 && host_.requests()[i] == manifest_path)
                << host_.requests()[i];
        }
    }
}

TEST_F(UpdaterFlow, AnUnreachableHostFailsTheCheckQuickly) {
    auto s = settings();
    // Nothing listens on this port, so the connection is refused at once instead of timing out.
    // The ten seconds below leave room for a slow machine while still catching a long wait or
    // retries.
    s.endpoint = "http://127.0.0.1:" + std::to_string(testing::HttpTestServer::closed_port()) + "/latest.json";
    Updater updater(s);
    const auto start = std::chrono::steady_clock::now();
    auto found = updater.check();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().full_text().find("fetching the update manifest: "), 0u) << found.error().full_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(UpdaterFlow, AFailedDownloadOrABadBundleLeavesTheInstallAsItWas) {
    const struct {
        const char* what;
        // Runs after publish(), so to have an effect it must replace what the host serves;
        // changing the archive would come too late.
        std::function<void(const fs::path& archive)> spoil;  // after publishing
        std::vector<BundleEntry> extra;
        bool complete = true;  // the bundle carries the program
        const char* says;
    } cases[] = {
        {"download cut halfway",
         [&](const fs::path& a) {
             const std::string bytes = testing::read_file(a);
             // The third value, left empty elsewhere, makes the host break off after half of the
             // bytes. The signature belongs to the whole file, and the failure must be reported as
             // one of downloading, before any verification.
             host_.serve("/dl/bundle.tar.gz", {200, bytes, bytes.size() / 2});
         },
         {},
         true,
         "installing update 0.2.5: downloading: "},
        {"bundle gone from the host",
         [&](const fs::path&) {
             host_.serve("/dl/bundle.tar.gz", {404, "gone", {}});
         },
         {},
         true,
         "installing update 0.2.5: downloading: "},
        {"signed bundle with a path out of its folder",
         [](const fs::path&) {},
         {BundleEntry::file("orvelstream/../escaped.txt", "gotcha")},
         true,
         "the bundle is refused"},
        {"signed bundle with a link out of its folder",
         [](const fs::path&) {},
         {BundleEntry::link("orvelstream/share/etc", "/etc")},
         true,
         "the bundle is refused"},
        {"signed bundle with an absolute path",
         [](const fs::path&) {},
         {BundleEntry::file("/tmp/orvel-escaped.txt", "gotcha")},
         true,
         "the bundle is refused"},
        {"signed bundle without the program", [](const fs::path&) {}, {}, false, "the bundle holds no program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fs::path archive;
        if (c.complete) {
            archive = new_bundle("0.2.5", c.extra);
        } else {
            // The marker is empty as well, which would be refused by itself. The expected text is
            // about the program, so its absence has to be noticed before the marker is read.
            archive = root_ / "published/incomplete.tar.gz";
            testing::make_bundle(archive, {BundleEntry::folder("orvelstream/"),
                                           BundleEntry::file(std::string("orvelstream/") + kBundleMarker, "")});
        }
        // The signature is genuine in each case, bad paths included: a signed bundle still has its
        // entries checked while unpacking.
        publish("0.2.5", archive, key_->sign_release(archive, "0.2.5"));
        c.spoil(archive);
        const auto before = snapshot(apps_);
        const auto published_before = snapshot(root_ / "published");

        Updater updater(settings());
        auto found = updater.check();
        ASSERT_TRUE(found.ok() && found->has_value());
        auto installed = updater.download_and_install();
        ASSERT_FALSE(installed.ok());
        EXPECT_NE(installed.error().full_text().find(c.says), std::string::npos) << installed.error().full_text();
        expect_untouched(before, updater);
        // Both places lie outside apps/, where the snapshot comparison can't see a stray file.
        EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
        EXPECT_FALSE(fs::exists("/tmp/orvel-escaped.txt"));
    }
}

TEST_F(UpdaterFlow, InstallsThatDoNotUpdateThemselvesNeverAsk) {
    const fs::path archive = new_bundle("0.2.5");
    // A newer, properly signed release is on offer throughout, so finding no update can only come
    // from the kind of install.
    publish("0.2.5", archive, key_->sign_release(archive, "0.2.5"));

    // A program outside any bundle: a system package, or one run from its build folder.
    fs::remove(bundle_ / kBundleMarker);
    {
        log::Capture capture;
        Updater updater(settings());
        auto found = updater.check();
        ASSERT_TRUE(found.ok());
        EXPECT_FALSE(found->has_value());
        // The program's path is printed with links resolved, so the expected text uses the
        // canonical form too.
        EXPECT_TRUE(
            capture.contains("[OrvelStream] no in-app updates: " + fs::canonical(bundle_ / "orvelstream").string() +
                             " is not part of a portable bundle"));
        auto records = capture.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().level, log::Level::Info);
        EXPECT_EQ(records.back().target, "orvelstream_lib::shell::updater");
        // check() succeeded but found nothing, and that too leaves nothing to install.
        EXPECT_FALSE(updater.download_and_install().ok());
    }
    // A bundle, but a build without a signing key.
    testing::write_file(bundle_ / kBundleMarker, "0.2.4");
    {
        log::Capture capture;
        auto s = settings();
        s.public_key.clear();
        Updater updater(s);
        auto found = updater.check();
        ASSERT_TRUE(found.ok());
        EXPECT_FALSE(found->has_value());
        EXPECT_TRUE(capture.contains("no in-app updates: this build carries no update signing key"));
    }
    // Both updaters share this host, and no request at all was recorded: the decision not to
    // update falls before the manifest is fetched, not after.
    EXPECT_TRUE(host_.requests().empty()) << "neither asked the update host";
}

}  // namespace
}  // namespace orvel::updater
