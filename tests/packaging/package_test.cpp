// `make package` as a release runs it, signed with a key made here by minisign: the .deb unpacks
// and runs, the three validators are content, the portable bundle starts its window wherever it is
// unpacked, the updater takes it for the release its signature names, and its install script
// installs it for the user and takes it away again. A signed release refuses plain http addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "packaging/screen_colours.h"
#include "shell/tray_desktop.h"
#include "shell/tray_host.h"
#include "support/desktop.h"
#include "support/wait.h"
#include "updater/bundle_check.h"
#include "updater/bundle_maker.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/minisign_tool.h"
#include "updater/signed_release.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// Part of the package file names and compared with the `--version` output, the manifest and the
// signed comments, so it has to change together with the version the packages are built with.
const std::string kVersion = "0.2.4";

// A status of -1 means there is no exit code to report: the shell could not be started, or it was
// ended by a signal.
struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
};

// The command goes through the shell, so `cd ... &&` and leading VAR=value settings work, and any
// path put into it has to pass through sh_quoted first.
Outcome run(const std::string& command) {
    Outcome o;
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
    // The loop above reads to the end of the output first, so the command cannot block on a full
    // pipe while this waits for it to end.
    const int rc = ::pclose(p);
    // pclose returns a wait status, not an exit code: a command that ends with `exit 2` gives 2
    // here, one ended by a signal gives -1.
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return o;
}

// Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) on `"'" + std::string&&` at -O3.
std::string sh_quoted(const fs::path& p) {
    // Single quotes keep a path such as `some folder/unpacked here` one word and stop the shell
    // from expanding anything in it. The path itself must not contain a single quote, which would
    // end the quoting early.
    std::string quoted = "'";
    quoted += p.string();
    quoted += '\'';
    return quoted;
}

// The updater and dpkg each have their own names for an architecture. The bundle and the manifest
// are named with the updater's, the .deb with dpkg's, so the two functions are not
// interchangeable.
std::string bundle_arch() { return std::string(updater::target_arch()); }
std::string deb_arch() {
    auto o = run("dpkg --print-architecture");
    // Cuts the line end that dpkg prints, which would otherwise land in the middle of the .deb's
    // file name. Output without a line end is returned whole, since substr accepts npos as a
    // length.
    return o.output.substr(0, o.output.find('\n'));
}

// The program as a child of the test, its output in a file; killed if still running at the end.
class Program {
public:
    // The child inherits the environment as it is at the fork, so HOME, the display and the XDG
    // folders have to be set before a Program is made. If exec fails, _exit leaves with 127
    // without running the test process's own exit handlers in the child.
    Program(const fs::path& path, const fs::path& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // When the log cannot be opened the program still runs, with its output going wherever
            // the test's own goes.
            std::FILE* out = std::fopen(log.c_str(), "w");
            if (out) {
                ::dup2(fileno(out), 1);
                ::dup2(fileno(out), 2);
            }
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() {
        // A failed fork leaves -1 here, and kill(-1, ...) would signal every process this user may
        // signal. The wait after the kill collects the child, so no zombie is left and the program
        // is really gone when the destructor returns.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // With WNOHANG, waitpid returns 0 only while the child exists and has not ended. An ended
    // child gives its pid on the first call and -1 after that, and both read as not running.
    bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// The packaging script runs once for the whole suite and the tests share its result through the
// static members. Each test unpacks into a folder of its own under root_, so the tests do not
// depend on each other's order, and TearDownTestSuite removes everything at once.
class Packages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X characters.
        char tmpl[] = "/tmp/orvel-package-XXXXXX";
        root_ = new fs::path(::mkdtemp(tmpl));
        out_ = new fs::path(*root_ / "dist");
        key_ = new MinisignKey(MinisignKey::generate(*root_, "release"));
        // Both variables have to be set by whoever runs the tests: a std::string cannot be made
        // from the null pointer getenv returns for a missing one.
        const std::string source = std::getenv("ORVEL_SOURCE_DIR");
        const std::string binary = std::getenv("ORVEL_BINARY_DIR");
        // The settings stand before the script's name, so the shell passes them to this one run
        // only. The release notes contain double quotes on purpose: the manifest test expects them
        // back unchanged, which fails if they are not escaped in the JSON.
        const std::string command = "cd " + sh_quoted(source) +
                                    " && PACKAGE_SKIP_BUILD=1 PACKAGE_BUILD_DIR=" + sh_quoted(binary) +
                                    " OUT=" + sh_quoted(*out_) + " MINISIGN_KEY=" + sh_quoted(key_->secret_file) +
                                    " DOWNLOAD_URL=https://updates.example/orvelstream/"
                                    " RELEASE_NOTES='Faster \"start\"' scripts/package.sh";
        // The outcome is only stored here. SetUp checks it, so a failed packaging run is reported
        // by every test of the suite together with the script's output.
        package_run_ = new Outcome(run(command));
    }
    static void TearDownTestSuite() {
        // Has to come first, since it still reads root_. The key and the packages all lie below
        // that folder.
        fs::remove_all(*root_);
        delete package_run_;
        delete key_;
        delete out_;
        delete root_;
    }

    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test goes on to look
    // for packages that were never made.
    void SetUp() override { ASSERT_EQ(package_run_->status, 0) << package_run_->output; }

    // On a machine dpkg calls amd64 this gives `orvelstream_0.2.4_amd64.deb`. Underscores separate
    // the parts here, hyphens in the bundle's name below.
    static fs::path deb() { return *out_ / ("orvelstream_" + kVersion + "_" + deb_arch() + ".deb"); }
    static fs::path tarball() { return *out_ / ("orvelstream-" + kVersion + "-linux-" + bundle_arch() + ".tar.gz"); }

    // A desktop for the program: Xvfb, a tray host, and private XDG folders under `home`.
    void start_desktop(const fs::path& home) {
        // These change the environment of the test process itself, which the install script and
        // the started program then inherit. The values outlast the test, so each test that needs a
        // desktop calls this with a home of its own.
        use_private_user_folders(home.string());
        ::setenv("HOME", home.c_str(), 1);
        // Fills display_ and tray_, which expect_window_from uses, so this has to run before it.
        const auto desktop = start_tray_desktop(display_, tray_);
        ASSERT_TRUE(desktop.ok()) << desktop.error().full_text();
    }
    void TearDown() override {
        // The tray host goes before the display it was started on. Both pointers are still null in
        // tests that never started a desktop, and resetting those does nothing.
        tray_.reset();
        display_.reset();
    }

    // Starts `program` and waits for its window and its tray icon.
    void expect_window_from(const fs::path& program, const fs::path& log) {
        // Lives until the end of this function, whose exit kills the program. The install test
        // relies on that: nothing is running from the installed folder any more when it
        // uninstalls.
        Program p(program, log);
        // Exactly one window is expected, so a second one with the same title fails as well as
        // none at all.
        EXPECT_TRUE(wait_until([&] { return count_windows_titled(display_->name(), "Orvel Stream") == 1; }))
            << read_file(log);
        EXPECT_TRUE(wait_until([&] { return tray_->docked() > 0; })) << read_file(log);
        // The window sits at the top left (no window manager here); its page has drawn once the
        // window shows more than a plain fill.
        EXPECT_TRUE(wait_until([&] { return colours_in(display_->name(), 0, 0, 680, 600) > 8; }))
            << "the page never drew: " << read_file(log);
        // Checked after the waits, to catch a program that draws its window and then ends.
        EXPECT_TRUE(p.running()) << read_file(log);
        // The picture is named after the folder the program lies in: `orvelstream/orvelstream`
        // gives `orvelstream-window.png` and `.local/bin/orvelstream` gives `bin-window.png`, so
        // the two tests do not overwrite each other's.
        const std::string shot = std::string(std::getenv("ORVEL_BINARY_DIR")) + "/test-artifacts";
        fs::create_directories(shot);
        // The outcome is dropped: the picture is for people to look at, and a failed ffmpeg does
        // not fail the test.
        run("ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i " + display_->name() + " -frames:v 1 " +
            shot + "/" + program.parent_path().filename().string() + "-window.png");
    }

    // Static because SetUpTestSuite runs before any fixture object exists, and pointers so that
    // the suite hooks decide when the values are made and destroyed.
    static fs::path* root_;
    static fs::path* out_;
    static MinisignKey* key_;
    static Outcome* package_run_;
    // Declared before tray_, so that even without TearDown the members would be destroyed tray
    // first, display second.
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<TrayHost> tray_;
};

fs::path* Packages::root_ = nullptr;
fs::path* Packages::out_ = nullptr;
MinisignKey* Packages::key_ = nullptr;
Outcome* Packages::package_run_ = nullptr;

// Follows the path an update takes: the manifest is parsed, its entry for this platform gives a
// URL and a signature, the signature is verified over the bundle, and the signed comment is
// compared with the version and platform announced.
TEST_F(Packages, AreSignedAndAnnouncedByTheManifest) {
    const fs::path manifest_file = *out_ / ("latest-linux-" + bundle_arch() + ".json");
    for (const fs::path& f : {deb(), tarball()}) {
        ASSERT_TRUE(fs::exists(f)) << f;
        // Without a signature file named, minisign looks for the one beside the package, with
        // `.minisig` added to its name.
        auto check = run("minisign -V -p " + sh_quoted(key_->public_file) + " -m " + sh_quoted(f));
        EXPECT_EQ(check.status, 0) << check.output;
    }
    // sha256sum looks up the names in the list from the current folder, hence the cd into the
    // output folder.
    auto sums = run("cd " + sh_quoted(*out_) + " && sha256sum -c SHA256SUMS");
    EXPECT_EQ(sums.status, 0) << sums.output;

    // The manifest is what installed copies read: the updater's own reader accepts it, and the
    // signature it carries verifies the bundle under the key that made it.
    auto manifest = updater::parse_manifest(read_file(manifest_file));
    ASSERT_TRUE(manifest.ok()) << manifest.error().full_text();
    EXPECT_EQ(manifest->version_text, kVersion);
    EXPECT_EQ(manifest->notes, "Faster \"start\"");
    ASSERT_TRUE(manifest->pub_date.has_value());
    // `at` throws when the manifest has no entry for this platform, which GoogleTest reports as a
    // failure of this test.
    const auto& entry = manifest->platforms.at(updater::platform_key());
    // The DOWNLOAD_URL given to the script, with the bundle's file name added at its end.
    EXPECT_EQ(entry.url, "https://updates.example/orvelstream/" + tarball().filename().string());
    auto signature = updater::parse_signature(entry.signature);
    ASSERT_TRUE(signature.ok()) << signature.error().full_text();
    auto key = updater::parse_public_key(key_->public_base64());
    ASSERT_TRUE(key.ok());
    auto verified = updater::verify_file(tarball(), *signature, *key);
    EXPECT_TRUE(verified.ok()) << verified.error().full_text();

    // Each signature vouches for its file, the version and the platform.
    for (const fs::path& f : {tarball(), deb()}) {
        // parse_signature takes the whole .minisig file encoded as base64, the form in which the
        // manifest carries it, so the file's text is encoded before it is parsed.
        auto sig = updater::parse_signature(base64(read_file(f.string() + ".minisig")));
        ASSERT_TRUE(sig.ok()) << sig.error().full_text();
        EXPECT_EQ(sig->trusted_comment,
                  updater::release_comment(f.filename().string(), kVersion, updater::platform_key()));
    }
    // Continues with the signature from the manifest, not the ones read from files in the loop,
    // since the manifest's is the one an updater gets to see.
    auto release = updater::parse_release_comment(signature->trusted_comment);
    ASSERT_TRUE(release.ok()) << release.error().full_text();
    EXPECT_TRUE(updater::check_signed_release(*release, manifest->version_text, updater::platform_key()).ok());
}

TEST_F(Packages, TheDebianPackageUnpacksRunsAndDeclaresWhatItNeeds) {
    const fs::path root = *root_ / "deb-root";
    // Extracting with -x needs no root and runs none of the package's install scripts, so the
    // program is tried out without touching the system.
    auto unpacked = run("dpkg-deb -x " + sh_quoted(deb()) + " " + sh_quoted(root));
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    auto version = run(sh_quoted(root / "usr/bin/orvelstream") + " --version");
    EXPECT_EQ(version.status, 0);
    // Compared whole, line end included, so a warning printed next to the version fails the test
    // too.
    EXPECT_EQ(version.output, "orvelstream " + kVersion + "\n");

    for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
        EXPECT_TRUE(fs::exists(root / "usr/share/icons/hicolor" / size / "apps/dev.orvel.stream.png")) << size;
    }
    for (const char* f :
         {"usr/share/icons/hicolor/scalable/apps/dev.orvel.stream.svg",
          "usr/share/applications/dev.orvel.stream.desktop", "usr/share/metainfo/dev.orvel.stream.metainfo.xml",
          "usr/share/doc/orvelstream/copyright", "usr/share/man/man1/orvelstream.1.gz"}) {
        EXPECT_TRUE(fs::exists(root / f)) << f;
    }
    // `orvelstream publish` hands over to the streaming process, which links no window library.
    const fs::path streamer = root / "usr/lib/orvelstream/orvelstream-publish";
    ASSERT_EQ(access(streamer.c_str(), X_OK), 0) << streamer;
    // ldd also lists the libraries that other libraries pull in, so the checks below hold for
    // indirect dependencies as well as direct ones.
    auto linked = run("ldd " + sh_quoted(streamer));
    EXPECT_EQ(linked.status, 0) << linked.output;
    EXPECT_EQ(linked.output.find("libwebkit2gtk"), std::string::npos) << linked.output;
    EXPECT_EQ(linked.output.find("libsecret"), std::string::npos)
        << "only the window keeps the WHIP server of one's own";
    // The window loads the streaming engine when a stream starts; until then it holds none of it.
    EXPECT_TRUE(fs::is_regular_file(root / "usr/lib/orvelstream/orvelstream-engine.so"));
    auto window_links = run("ldd " + sh_quoted(root / "usr/bin/orvelstream"));
    EXPECT_EQ(window_links.status, 0) << window_links.output;
    // The names have no version suffix, so the search finds a library whatever its .so number is.
    for (const char* engine_only : {"libavcodec", "libgstwebrtc", "libpulse", "libopus"})
        EXPECT_EQ(window_links.output.find(engine_only), std::string::npos) << engine_only << "\n"
                                                                            << window_links.output;
    // A program that could not be found would give the shell's 127, so 2 shows that the command
    // itself ran and turned the arguments down.
    auto bad_quality = run(sh_quoted(root / "usr/bin/orvelstream") + " publish --quality p720");
    EXPECT_EQ(bad_quality.status, 2);
    EXPECT_NE(bad_quality.output.find("--quality"), std::string::npos) << bad_quality.output;
    // A system install never carries the bundle's marker: the package manager updates it.
    EXPECT_FALSE(fs::exists(root / "usr/bin/orvelstream.portable"));

    // Reads one field of the package's control data. The names below are searched as plain
    // substrings, so `libavcodec` matches whatever version number follows it in the real package
    // name.
    auto depends = run("dpkg-deb -f " + sh_quoted(deb()) + " Depends");
    ASSERT_EQ(depends.status, 0);
    for (const char* needed :
         {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libgstreamer1.0-0", "libgstreamer-plugins-bad1.0-0",
          "libcurl4", "libsodium23", "libarchive13", "libopus0", "libpulse0", "libavcodec",
          "libayatana-appindicator3-1", "libsecret-1-0", "fonts-inter", "gstreamer1.0-plugins-base",
          "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad", "gstreamer1.0-nice"}) {
        EXPECT_NE(depends.output.find(needed), std::string::npos) << needed << " in " << depends.output;
    }
}

TEST_F(Packages, TheValidatorsFindNoErrors) {
    const fs::path root = *root_ / "validate-root";
    // Unpacked again into a folder of its own, so this test also works when it is run alone.
    ASSERT_EQ(run("dpkg-deb -x " + sh_quoted(deb()) + " " + sh_quoted(root)).status, 0);
    auto desktop = run("desktop-file-validate " + sh_quoted(root / "usr/share/applications/dev.orvel.stream.desktop"));
    EXPECT_EQ(desktop.status, 0) << desktop.output;
    EXPECT_EQ(desktop.output.find("error"), std::string::npos) << desktop.output;
    // --no-net keeps the result independent of whether the addresses in the metadata can be
    // reached from the test machine.
    auto metainfo =
        run("appstreamcli validate --no-net " + sh_quoted(root / "usr/share/metainfo/dev.orvel.stream.metainfo.xml"));
    EXPECT_EQ(metainfo.status, 0) << metainfo.output;
    // Makes lintian's exit status fail for warnings too, not just errors.
    auto lintian = run("lintian --fail-on error,warning " + sh_quoted(deb()));
    EXPECT_EQ(lintian.status, 0) << lintian.output;
    EXPECT_EQ(lintian.output.find("\nE: "), std::string::npos) << lintian.output;
}

TEST_F(Packages, ThePortableBundleStartsItsWindowWhereverItIsUnpacked) {
    // Both folder names contain a space, so anything in the bundle that splits its own path into
    // words fails here.
    const fs::path place = *root_ / "some folder/unpacked here";
    // tar's -C changes into a folder that must already exist.
    fs::create_directories(place);
    auto unpacked = run("tar -xzf " + sh_quoted(tarball()) + " -C " + sh_quoted(place));
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    const fs::path bundle = place / "orvelstream";
    EXPECT_TRUE(fs::exists(bundle / "orvelstream.portable"));
    EXPECT_TRUE(fs::exists(bundle / "install.sh"));
    // What an installed copy checks before swapping this bundle in: its program runs here and its
    // marker names this version and platform.
    auto as_announced = updater::check_unpacked_bundle(bundle, "orvelstream", kVersion);
    EXPECT_TRUE(as_announced.ok()) << as_announced.error().full_text();
    EXPECT_EQ(access((bundle / "orvelstream-publish").c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_regular_file(bundle / "orvelstream-engine.so"));
    start_desktop(*root_ / "home-portable");
    expect_window_from(bundle / "orvelstream", *root_ / "portable.log");
}

TEST_F(Packages, TheInstallScriptInstallsForTheUserAndRemovesAgain) {
    const fs::path place = *root_ / "download";
    fs::create_directories(place);
    ASSERT_EQ(run("tar -xzf " + sh_quoted(tarball()) + " -C " + sh_quoted(place)).status, 0);
    const fs::path home = *root_ / "home-install";
    // Before the script runs, because HOME and the XDG folders set here decide where it installs:
    // under `home`, not in the account of whoever runs the tests.
    start_desktop(home);

    auto installed = run(sh_quoted(place / "orvelstream/install.sh"));
    ASSERT_EQ(installed.status, 0) << installed.output;
    const fs::path lib = home / ".local/lib/orvelstream";
    const fs::path data = home / "data";  // XDG_DATA_HOME
    EXPECT_TRUE(fs::exists(lib / "orvelstream.portable"));
    // read_symlink throws if the entry is not a symlink, so a copied program fails here as well.
    // The link has to hold the full path of the program in lib.
    EXPECT_EQ(fs::read_symlink(home / ".local/bin/orvelstream"), lib / "orvelstream");
    const fs::path entry = data / "applications/dev.orvel.stream.desktop";
    const std::string entry_text = read_file(entry);
    // The path is expected absolute and in double quotes, and the line end in the search text
    // shows that no argument follows it.
    EXPECT_NE(entry_text.find("Exec=\"" + lib.string() + "/orvelstream\"\n"), std::string::npos) << entry_text;
    EXPECT_EQ(run("desktop-file-validate " + sh_quoted(entry)).status, 0);
    EXPECT_TRUE(fs::exists(data / "icons/hicolor/256x256/apps/dev.orvel.stream.png"));
    EXPECT_TRUE(fs::exists(data / "icons/hicolor/scalable/apps/dev.orvel.stream.svg"));
    EXPECT_TRUE(fs::exists(data / "metainfo/dev.orvel.stream.metainfo.xml"));

    // Installing again over it works and leaves one copy.
    auto again = run(sh_quoted(place / "orvelstream/install.sh"));
    EXPECT_EQ(again.status, 0) << again.output;
    size_t copies = 0;
    // The iterator leaves out `.` and `..`, so each entry adds one. A backup or half-finished
    // folder left by the second install would make it 2.
    for (const auto& e : fs::directory_iterator(home / ".local/lib")) copies += e.path().filename() != "" ? 1 : 0;
    EXPECT_EQ(copies, 1u);

    // Started through the symlink, so the program sees the link's path as its own name and not the
    // one in lib.
    expect_window_from(home / ".local/bin/orvelstream", *root_ / "installed.log");

    // Uses the installed copy of the script, not the downloaded one, so it has to remove the very
    // folder it is run from.
    auto removed = run(sh_quoted(lib / "install.sh") + " --uninstall");
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(fs::exists(lib));
    // symlink_status looks at the link itself. Since lib is already gone, a plain exists would
    // follow a leftover link to nothing and report it as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".local/bin/orvelstream")));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(data / "icons/hicolor/256x256/apps/dev.orvel.stream.png"));
}

// A signed release is what installed copies trust: `make package` with a key refuses, before it
// signs anything, addresses its updates would travel over plain http to another machine.
TEST(SignedReleaseAddresses, PlainHttpToAnotherMachineIsRefusedBeforeAnythingIsSigned) {
    char tmpl[] = "/tmp/orvel-package-refusals-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const auto key = MinisignKey::generate(root, "release");
    // A build folder whose program was built with a plain http endpoint elsewhere: the script reads
    // the endpoint from its cache before it looks at the program itself.
    const fs::path http_build = root / "http-build";
    fs::create_directories(http_build);
    // The public key belongs to the key used for signing, so a mismatch between the two cannot be
    // what makes the script refuse.
    write_file(http_build / "CMakeCache.txt",
               "ORVEL_UPDATE_ENDPOINT:STRING=http://updates.example/latest-{{target}}-{{arch}}.json\n"
               "ORVEL_UPDATE_PUBKEY:STRING=" +
                   key.public_base64() + "\n");
    for (const char* program : {"orvelstream", "orvelstream-publish", "orvelstream-engine.so"}) {
        write_file(http_build / program, "#!/bin/sh\nexit 1\n");
        fs::permissions(http_build / program, fs::perms(0755));
    }
    const std::string built = std::getenv("ORVEL_BINARY_DIR");
    // `settings` goes unquoted into the shell line before the script's name, and `says` is a piece
    // of the output, often cut short, that has to appear. The last row leaves DOWNLOAD_URL unset
    // and expects the complaint about the built-in endpoint all the same.
    const struct {
        const char* what;
        std::string build_dir, settings, says;
    } cases[] = {
        {"an http endpoint", built, "UPDATE_ENDPOINT=http://updates.example/latest-{{target}}-{{arch}}.json",
         "UPDATE_ENDPOINT is http://updates.example/latest-{{target}}-{{arch}}.json: a signed release needs an "
         "https address there (plain http only to this machine"},
        {"an http download folder", built, "DOWNLOAD_URL=http://updates.example/orvelstream/",
         "DOWNLOAD_URL is http://updates.example/orvelstream/: a signed release needs an https address there"},
        {"a loopback address as the user name of another host", built,
         "UPDATE_ENDPOINT=http://127.0.0.1@updates.example/latest.json", "UPDATE_ENDPOINT is http://127.0.0.1@"},
        {"a name that starts like a loopback address", built, "DOWNLOAD_URL=http://127.0.0.1.updates.example/",
         "DOWNLOAD_URL is http://127.0.0.1.updates.example/"},
        {"a program built with an http endpoint", http_build.string(),
         "DOWNLOAD_URL=https://updates.example/orvelstream/",
         "the update endpoint built into " + http_build.string() +
             "/orvelstream (ORVEL_UPDATE_ENDPOINT) is http://updates.example/latest-{{target}}-{{arch}}.json: a "
             "signed release needs an https address there"},
        {"a program built with an http endpoint, its folder the download folder", http_build.string(), "",
         "(ORVEL_UPDATE_ENDPOINT) is http://updates.example/"},
    };
    const std::string source = std::getenv("ORVEL_SOURCE_DIR");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = root / "dist";
        // Clears what an earlier case may have left, so the emptiness check below speaks for this
        // case alone.
        fs::remove_all(out);
        const auto run_out =
            run("cd " + sh_quoted(source) + " && PACKAGE_SKIP_BUILD=1 PACKAGE_BUILD_DIR=" + sh_quoted(c.build_dir) +
                " OUT=" + sh_quoted(out) + " MINISIGN_KEY=" + sh_quoted(key.secret_file) + " " + c.settings +
                " scripts/package.sh");
        EXPECT_NE(run_out.status, 0) << run_out.output;
        EXPECT_NE(run_out.output.find(c.says), std::string::npos) << run_out.output;
        // A missing folder and an empty one both pass: the script may create the folder before it
        // refuses, but may not put anything in it.
        EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out)) << "nothing is written, nothing signed";
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvel::testing
