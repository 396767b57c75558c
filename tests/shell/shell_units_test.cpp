// The shell's pure parts: the app's origin, what the URL opener accepts, the embedded files.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/build_config.h"
#include "shell/app_scheme.h"
#include "shell/app_url.h"
#include "shell/embedded.h"
#include "shell/start_switches.h"
#include "shell/streaming_engine.h"
#include "shell/url_opener.h"

namespace orvel::shell {
namespace {

// Each address goes through both functions, so a row also pins that a rejected address yields an
// empty file name.
TEST(AppUrl, OnlyTheAppsOwnOrigin) {
    const struct {
        std::string uri;
        // Scheme and host must match whatever their letter case. A port, a user name or a longer
        // host such as app.evil makes the address foreign, even though it contains the right name.
        bool app;
        // The path inside the origin once the query and fragment are cut and the percent escapes
        // decoded: a%20b.css becomes "a b.css". An empty path, with or without its slash, means
        // index.html.
        std::string file;
    } cases[] = {
        {"orvel://app/index.html", true, "index.html"},
        {"orvel://app/", true, "index.html"},
        {"orvel://app", true, "index.html"},
        {"ORVEL://APP/index.html", true, "index.html"},
        {"orvel://app/assets/app.js?v=1#x", true, "assets/app.js"},
        {"orvel://app/a%20b.css", true, "a b.css"},
        {"orvel://app/../../etc/passwd", true, "etc/passwd"},  // dot segments resolve inside the origin
        {"orvel://app:8080/index.html", false, ""},
        {"orvel://user@app/index.html", false, ""},
        {"orvel://other/index.html", false, ""},
        {"orvel://app.evil/index.html", false, ""},
        {"http://app/index.html", false, ""},
        {"https://127.0.0.1/", false, ""},
        {"about:blank", false, ""},
        {"", false, ""},
        {"not a url", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_app_url(c.uri), c.app) << c.uri;
        EXPECT_EQ(app_file_for(c.uri), c.file) << c.uri;
    }
}

TEST(UrlOpener, OpensOnlyWebMailAndPhoneAddresses) {
    const struct {
        std::string url;
        bool openable;
    } cases[] = {
        {"https://orvel.example/terms", true},
        {"http://127.0.0.1:8080/x", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"mailto:someone@example.com", true},
        {"tel:+441234567", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"orvel://app/index.html", false},
        {"ftp://example.com/", false},
        {"smb://host/share", false},
        {"https://", false},
        {"mailto:", false},
        {"/relative/path", false},
        {"-https://x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

// openable_form returns the text to pass on, which is not always the text it got: a mailto query
// is filtered field by field, while web and phone addresses pass unchanged.
TEST(UrlOpener, WhatIsHandedToTheSystem) {
    const struct {
        std::string url;
        // Empty means refused outright, as for an address holding a line feed, a carriage return,
        // a tab or the byte 0x7f. Fields dropped from a mailto query do not refuse it. Names are
        // compared after decoding, so %61ttach goes like attach; Subject and a bare body stay as
        // they were spelled, and when no field is left the question mark goes too.
        std::optional<std::string> handed;
    } cases[] = {
        {"https://orvel.example/terms?x=1#y", "https://orvel.example/terms?x=1#y"},
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"mailto:a@example.com?subject=Hi&body=Text&cc=b@example.com&bcc=c@example.com",
         "mailto:a@example.com?subject=Hi&body=Text&cc=b@example.com&bcc=c@example.com"},
        {"mailto:a@example.com?attach=/home/u/.ssh/id_rsa&subject=Hi", "mailto:a@example.com?subject=Hi"},
        {"MAILTO:a@example.com?Subject=Hi&%61ttach=/etc/passwd&attachment=x&body",
         "MAILTO:a@example.com?Subject=Hi&body"},
        {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
        {"tel:+441234567", "tel:+441234567"},
        {"https://example.com/\nx", std::nullopt},
        {"https://example.com/\rx", std::nullopt},
        {"mailto:a@example.com\n-attach", std::nullopt},
        {"tel:+44\x7f", std::nullopt},
        {"https://example.com/\tx", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openable_form(c.url), c.handed) << c.url;
        // The two functions must agree: an address counts as openable exactly when there is a form
        // of it to hand over.
        EXPECT_EQ(is_openable_url(c.url), c.handed.has_value()) << c.url;
    }
}

TEST(AppScheme, EveryAnswerCarriesThePolicyAndUnknownNamesAreNeverEchoed) {
    // The whole policy is compared as one string, so a changed, added or reordered directive fails
    // here. The service's origin appears twice in connect-src, once for plain requests and once
    // with the matching WebSocket scheme.
    EXPECT_EQ(content_security_policy("http://127.0.0.1:54321"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
              "connect-src 'self' http://127.0.0.1:54321 ws://127.0.0.1:54321; object-src 'none'; frame-src 'none'; "
              "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    const struct {
        // What must follow "connect-src ", with its closing semicolon. The semicolon matters:
        // without it a leftover path such as /base/path, or an extra source, would still match.
        // The host comes out in lower case, https pairs with wss and http with ws, and a service
        // that is no web address leaves 'self' alone.
        std::string service, connect;
    } origins[] = {
        {"https://Project.Example.co/", "'self' https://project.example.co wss://project.example.co;"},
        {"https://project.example.co:8443/base/path",
         "'self' https://project.example.co:8443 wss://project.example.co:8443;"},
        {"http://[::1]:54321", "'self' http://[::1]:54321 ws://[::1]:54321;"},
        {"ftp://files.example", "'self';"},
        {"", "'self';"},
        {"not a url", "'self';"},
    };
    for (const auto& o : origins) {
        // Only the connect-src part is searched for, since the full text was compared above.
        EXPECT_NE(content_security_policy(o.service).find("connect-src " + o.connect), std::string::npos)
            << o.service << ": " << content_security_policy(o.service);
    }

    const AppAnswer index = app_answer_for("orvel://app/index.html");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    // The first name decodes to an image tag with a script handler. All three addresses, the
    // foreign origin included, must get the same fixed plain-text answer, so nothing taken from
    // the address can reach a page as markup.
    for (const std::string uri :
         {"orvel://app/%3Cimg%20src=x%20onerror=alert(1)%3E", "orvel://app/missing.js", "orvel://other/index.html"}) {
        const AppAnswer missing = app_answer_for(uri);
        EXPECT_EQ(missing.status, 404) << uri;
        EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
        // The body is a run of bytes with a size and no promised terminator, so the string is
        // built from both.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(missing.body.data()), missing.body.size()), "not found");
    }
}

// Everything after the host and port becomes one ellipsis, which covers secrets in the path as
// well as in the query. A mailto address has no host, so only its scheme is left, and text that
// cannot be parsed gives a fixed phrase instead of being repeated.
TEST(UrlOpener, RedactedAddressesKeepOnlySchemeHostAndPort) {
    EXPECT_EQ(redacted_address("https://live.example:8443/whip/secret-token?key=1"),
              "https://live.example:8443/\u2026");
    EXPECT_EQ(redacted_address("http://127.0.0.1/elsewhere"), "http://127.0.0.1/\u2026");
    EXPECT_EQ(redacted_address("mailto:someone@example.com"), "mailto:\u2026");
    EXPECT_EQ(redacted_address("::::"), "(unparsable address)");
}

// The type follows the extension of the last path part, in any letter case: app.MJS is a script,
// while the dot in dir.d/noext belongs to the folder and counts for nothing. A name without an
// extension gets the generic binary type.
TEST(Embedded, MimeTypes) {
    const struct {
        std::string name, type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"assets/app.js", "text/javascript; charset=utf-8"},
        {"assets/app.MJS", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"logo.png", "image/png"},
        {"logo.svg", "image/svg+xml"},
        {"font.woff2", "font/woff2"},
        {"data.json", "application/json"},
        {"dir.d/noext", "application/octet-stream"},
        {"README", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
}

TEST(Embedded, PageAndAssetsAreInTheProgram) {
    // The lookup takes the table to search, so the page's files and the shell's own assets are
    // separate sets of names.
    auto index = find_embedded(ui_files, "index.html");
    ASSERT_TRUE(index.has_value());
    const std::string html(reinterpret_cast<const char*>(index->data()), index->size());
    EXPECT_NE(html.find("<title>Orvel Stream</title>"), std::string::npos);
    EXPECT_FALSE(find_embedded(ui_files, "missing.html").has_value());
    // An empty name finds nothing here; turning an empty path into index.html is the work of
    // app_file_for.
    EXPECT_FALSE(find_embedded(ui_files, "").has_value());

    auto bridge = find_embedded(shell_assets, "bridge.js");
    ASSERT_TRUE(bridge.has_value());
    EXPECT_NE(std::string(reinterpret_cast<const char*>(bridge->data()), bridge->size()).find("__ORVEL__"),
              std::string::npos);

    // The tray image: a 44 x 44 PNG with an alpha channel and a light glyph.
    auto png = find_embedded(shell_assets, "tray.png");
    ASSERT_TRUE(png.has_value());
    // Naming the type limits the loader to the PNG decoder, so an image in another format fails
    // instead of being detected and accepted.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr));
    // Closing tells the decoder that no more data comes, so an image cut short is reported here,
    // before the pixels are read.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The loader owns this pixbuf. No reference is taken, so the loader has to live until the last
    // pixel is read.
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pix, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pix), 44);
    EXPECT_EQ(gdk_pixbuf_get_height(pix), 44);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pix));
    const guchar* px = gdk_pixbuf_get_pixels(pix);
    // Rows may be padded, so the next row starts a stride further on, not necessarily width times
    // four bytes.
    const int stride = gdk_pixbuf_get_rowstride(pix);
    int opaque = 0, transparent = 0;
    for (int y = 0; y < 44; ++y) {
        for (int x = 0; x < 44; ++x) {
            // Four bytes a pixel: red, green, blue, alpha. The pixel at x 2, y 1 starts at stride
            // + 8.
            const guchar* p = px + y * stride + x * 4;
            // Partly transparent pixels, such as smoothed edges, count as neither opaque nor
            // transparent and their colour is not judged.
            if (p[3] == 255) {
                ++opaque;
                // The three channels together must reach 600, an average of 200 each.
                EXPECT_GE(p[0] + p[1] + p[2], 3 * 200) << "glyph pixels are light";
            }
            if (p[3] == 0) ++transparent;
        }
    }
    EXPECT_GT(opaque, 100);
    // More than half of the 1936 pixels, so at least 969, must be fully clear; a filled square
    // would fail.
    EXPECT_GT(transparent, 44 * 44 / 2);
    g_object_unref(loader);
}

TEST(StartSwitches, HoldOnlyWhileTheyLiveAndLeaveTheUsersOwn) {
    ::unsetenv("ORVEL_TEST_SWITCH_A");
    ::setenv("ORVEL_TEST_SWITCH_B", "users", 1);
    {
        // A is unset and takes the value given; B already has the user's value, which wins over
        // "disable".
        StartSwitches switches{{"ORVEL_TEST_SWITCH_A", "0"}, {"ORVEL_TEST_SWITCH_B", "disable"}};
        ASSERT_NE(::getenv("ORVEL_TEST_SWITCH_A"), nullptr);
        EXPECT_STREQ(::getenv("ORVEL_TEST_SWITCH_A"), "0");
        EXPECT_STREQ(::getenv("ORVEL_TEST_SWITCH_B"), "users");
    }
    // Leaving the scope removes A, which the object had set. B must survive, so the destructor may
    // undo only the variables its own constructor set.
    EXPECT_EQ(::getenv("ORVEL_TEST_SWITCH_A"), nullptr);
    EXPECT_STREQ(::getenv("ORVEL_TEST_SWITCH_B"), "users");
    ::unsetenv("ORVEL_TEST_SWITCH_B");
}

TEST(StreamingEngine, AMissingOrForeignLibraryFailsTheStartWithWhatToDo) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvel-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    // Only the folder is created, never the program file: the path serves as the place to search
    // from and as the name in the error text.
    const std::filesystem::path program = root / "bin" / "orvelstream";
    std::filesystem::create_directories(program.parent_path());
    const commands::StartArgs args;

    // Constructing the engine with no library in place is no error; the failure comes out of
    // start_publisher as a result.
    StreamingEngine missing(program, commands::EngineHost{});
    auto none = missing.start_publisher(nullptr, args);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full_text(), "the streaming engine is missing: orvelstream-engine.so is not beside " +
                                            program.string() + " nor in its lib/orvelstream folder");

    // Beside the program, from another version of it.
    const std::filesystem::path library = program.parent_path() / "orvelstream-engine.so";
    std::filesystem::copy_file(ORVEL_OTHER_VERSION_ENGINE, library);
    // A fresh object, so the outcome cannot depend on anything the first one kept from its failed
    // start.
    StreamingEngine other(program, commands::EngineHost{});
    auto declined = other.start_publisher(nullptr, args);
    ASSERT_FALSE(declined.ok());
    EXPECT_EQ(declined.error().full_text(), "the streaming engine " + library.string() +
                                                " is of another version than this program (" +
                                                std::string(config::version) + "): restart Orvel Stream");
    std::filesystem::remove_all(root);
}

TEST(StreamingEngine, ALibraryAnotherUserCouldHavePutThereIsNeverLoaded) {
    // Handing files to another uid needs root, so an ordinary run reports the test as skipped, not
    // passed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    char tmpl[] = "/tmp/orvel-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    const commands::StartArgs args;
    // Puts a library at the given path and gives it to the given uid, with the same number as
    // group. The lambda returns void because ASSERT_EQ leaves its function with a plain return.
    auto plant = [](const std::filesystem::path& where, uid_t owner) {
        std::filesystem::create_directories(where.parent_path());
        std::filesystem::copy_file(ORVEL_PLANTED_ENGINE, where);
        ASSERT_EQ(::chown(where.c_str(), owner, owner), 0);
    };
    ::unsetenv("ORVEL_PLANTED_ENGINE_RAN");

    // A bundle of a user's own, unpacked in a shared folder where someone else made lib/orvelstream:
    // the fallback is the system layout's alone, so it is not even looked at.
    const std::filesystem::path bundle = root / "shared" / "bundle";
    std::filesystem::create_directories(bundle);
    // The bundle and the library planted next belong to two different users, neither of them root,
    // so the library's owner is a stranger to the bundle too.
    ASSERT_EQ(::chown(bundle.c_str(), 65534, 65534), 0);
    plant(root / "shared" / "lib" / "orvelstream" / "orvelstream-engine.so", 65533);
    StreamingEngine in_bundle(bundle / "orvelstream", commands::EngineHost{});
    auto fallback = in_bundle.start_publisher(nullptr, args);
    ASSERT_FALSE(fallback.ok());
    EXPECT_EQ(fallback.error().full_text(), "the streaming engine is missing: orvelstream-engine.so is not beside " +
                                                (bundle / "orvelstream").string() +
                                                " nor in its lib/orvelstream folder");

    // One of another user's beside a program of the system's layout.
    const std::filesystem::path program = root / "usr" / "bin" / "orvelstream";
    // The folders are made by root and only the file is handed over, so the refusal comes from the
    // owner of the file itself.
    plant(program.parent_path() / "orvelstream-engine.so", 65533);
    StreamingEngine beside(program, commands::EngineHost{});
    auto refused = beside.start_publisher(nullptr, args);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_text(), "the streaming engine could not be loaded: " +
                                               (program.parent_path() / "orvelstream-engine.so").string() +
                                               " is not used: it belongs to another user (uid 65533)");
    // One check covers both plants above, the one that was not looked at and the one that was
    // refused.
    EXPECT_EQ(::getenv("ORVEL_PLANTED_ENGINE_RAN"), nullptr) << "none of the planted code ran";

    // The system layout's own: root's files, found in lib/orvelstream.
    std::filesystem::remove(program.parent_path() / "orvelstream-engine.so");
    const std::filesystem::path system_library = root / "usr" / "lib" / "orvelstream" / "orvelstream-engine.so";
    std::filesystem::create_directories(system_library.parent_path());
    // The library of another version serves as a probe: the version message can only appear once
    // the file in lib/orvelstream was found and its owner accepted.
    std::filesystem::copy_file(ORVEL_OTHER_VERSION_ENGINE, system_library);
    StreamingEngine system(program, commands::EngineHost{});
    auto found = system.start_publisher(nullptr, args);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().full_text(), "the streaming engine " + system_library.string() +
                                             " is of another version than this program (" +
                                             std::string(config::version) + "): restart Orvel Stream");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace orvel::shell
