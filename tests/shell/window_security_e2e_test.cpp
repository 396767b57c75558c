// What the window refuses, tried the way an attacker would in the real program: markup smuggled
// into an address, script in a sandboxed frame, forged events, oversized messages.
#include "shell/window_e2e_fixture.h"

namespace orvel::testing {
namespace {

// Back on the app's own page, with the bridge answering.
void back_home(WebDriver& wd) {
    // A fatal assertion needs a function returning void and leaves only that function, so a
    // failure here marks the test failed but does not stop the caller by itself.
    ASSERT_TRUE(wd.post("/url", {{"url", "orvel://app/index.html"}}).ok());
    // A complete document alone is not enough, since callers go on to use the bridge. The double
    // negation makes the script return a plain boolean; the bridge object itself would not compare
    // equal to true.
    ASSERT_TRUE(wait_until([&] {
        auto r = wd.execute("return document.readyState === 'complete' && !!window.__ORVEL__");
        return r.ok() && *r == true;
    }));
}

// The link's name resolves as a relative address, so the click leaves the app's page for an
// address that contains the markup. Two things could go wrong there, and both are checked: the
// name shown as text, or parsed into an element whose handler stores a value.
TEST_F(WindowE2E, AnUnknownAddressShowsAFixedTextNeverTheName) {
    // A relative link whose name is markup: once this ran its handler in the app's origin.
    ASSERT_TRUE(wd_->execute(R"JS(
      const a = document.createElement('a');
      a.id = 'evil';
      a.href = '<img src=x onerror="window.__ORVEL__.invoke(\'kv_set\', {key: \'pwned-by-link\', value: \'1\'})">';
      a.textContent = 'evil';
      document.body.appendChild(a);
      a.click();
      return true;)JS")
                    .ok());
    // The click only starts the navigation. The wait looks for "onerror" because plain letters
    // stay as they are when an address is percent-encoded, while the brackets, quotes and spaces
    // around them may not.
    ASSERT_TRUE(wait_until([] {
        auto url = wd_->get("/url");
        return url.ok() && url->get<std::string>().find("onerror") != std::string::npos;
    })) << wd_->get("/url").value().dump();
    // The address can change before the new document has finished loading, and the checks below
    // would then read a half-built body.
    ASSERT_TRUE(wait_until([] {
        auto r = wd_->execute("return document.readyState");
        return r.ok() && *r == "complete";
    }));
    // An exact match rules out a page that repeats the name even as harmless text; the image count
    // below covers a name that was parsed as markup.
    EXPECT_EQ(wd_->execute("return document.body ? document.body.innerText.trim() : ''").value(), "not found");
    EXPECT_EQ(wd_->execute("return document.getElementsByTagName('img').length").value(), 0);
    // The absence of a file cannot be polled for, so a handler that did run gets 300 ms to have
    // its command carried out before the look at the disk.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(kv_file("pwned-by-link.txt")));
    back_home(*wd_);
}

// Each route leaves its own trace: 1 for the load handler, 2 for the error handler, 3 for the
// script element, while eval and Function give 4 and 5 if they run and the error's name if they
// don't. The script element is built with createElement because script tags inserted as HTML text
// do not run anyway. The answer waits 300 ms as image events arrive later.
TEST_F(WindowE2E, ThePolicyStopsInlineScriptAndEval) {
    auto r = wd_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.__inline = 0;
      document.body.insertAdjacentHTML('beforeend',
          '<img src="data:," onload="window.__inline = 1"><img src="x-missing" onerror="window.__inline = 2">');
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 3';
      document.body.appendChild(s);
      let evaluated;
      try { evaluated = eval('4'); } catch (e) { evaluated = e.name; }
      let constructed;
      try { constructed = new Function('return 5')(); } catch (e) { constructed = e.name; }
      setTimeout(() => done({ inline: window.__inline, evaluated, constructed }), 300);)JS");
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(*r, Json({{"inline", 0}, {"evaluated", "EvalError"}, {"constructed", "EvalError"}}));
}

// The sandbox allows scripts but not the same origin, so the frame's code runs under an opaque
// origin. That is why touching the parent's bridge is expected to throw SecurityError, not merely
// find nothing.
TEST_F(WindowE2E, ASandboxedFrameReachesNoCommand) {
    ASSERT_TRUE(wd_->execute(R"JS(
      const f = document.createElement('iframe');
      f.id = 'boxed';
      f.setAttribute('sandbox', 'allow-scripts');
      f.srcdoc = '<p>framed</p>';
      document.body.appendChild(f);
      return true;)JS")
                    .ok());
    auto frame = wd_->post("/element", {{"using", "css selector"}, {"value", "#boxed"}});
    ASSERT_TRUE(frame.ok()) << frame.error().full_text();
    // A document of another origin reads as null from the parent, so null counts as arrived; a
    // document that is still readable must have completed.
    ASSERT_TRUE(wait_until([] {
        auto r = wd_->execute(
            "const f = document.getElementById('boxed');"
            "return !!(f.contentDocument === null || f.contentDocument.readyState === 'complete')");
        return r.ok() && *r == true;
    }));
    // From here on the driver runs its scripts inside the frame, until the switch to the parent
    // frame below.
    ASSERT_TRUE(wd_->post("/frame", {{"id", *frame}}).ok());
    // Inside the frame: no bridge, no handler, and the parent's bridge is out of reach.
    auto inside = wd_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const out = { bridge: typeof window.__ORVEL__ };
      out.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvel);
      try { out.parent = typeof window.parent.__ORVEL__.invoke; } catch (e) { out.parent = e.name; }
      try {
        window.webkit.messageHandlers.orvel
          .postMessage(JSON.stringify({ cmd: 'kv_set', args: { key: 'from-frame', value: 'x' } }))
          .then(() => done(Object.assign(out, { posted: 'answered' })),
                (e) => done(Object.assign(out, { posted: 'refused' })));
      } catch (e) {
        done(Object.assign(out, { posted: e.name }));
      })JS");
    // The driver goes back to the parent before the result is examined, so a failed assertion on
    // it cannot leave later commands running inside the frame.
    ASSERT_TRUE(wd_->post("/frame/parent", Json::object()).ok());
    ASSERT_TRUE(inside.ok()) << inside.error().full_text();
    // TypeError means the post broke on a missing object before any message left. A handler that
    // existed would have given "answered" or "refused" instead, and even a refusal would fail
    // here.
    EXPECT_EQ(
        *inside,
        Json(
            {{"bridge", "undefined"}, {"handler", "undefined"}, {"parent", "SecurityError"}, {"posted", "TypeError"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(kv_file("from-frame.txt")));
    ASSERT_TRUE(wd_->execute("document.getElementById('boxed').remove(); return true").ok());
    // The same bridge still answers from the top page, so the frame's empty result is not just a
    // bridge that had stopped working.
    EXPECT_EQ(invoke("check_screen_permission", Json::object()), Json({{"ok", true}}));
}

// The listener is registered before anything is posted, so a forged event that got through would
// land in the list. Assigning to a frozen object may throw or be ignored depending on strict mode;
// the script swallows the error and judges by what the object looks like afterwards. Messages are
// delivered later, hence the 300 ms before the answer.
TEST_F(WindowE2E, ThePageCannotRaiseEventsOfTheProgram) {
    auto r = wd_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const got = [];
      const off = window.__ORVEL__.listen('tray://stop', (e) => got.push(e.event));
      const api = window.__ORVEL__;
      const out = { emit: typeof api._emit, frozen: Object.isFrozen(api), keys: Object.keys(api).sort() };
      try { api._emit = () => {}; } catch (e) {}
      try { window.__ORVEL__ = {}; } catch (e) {}
      out.replaced = window.__ORVEL__ !== api || typeof api._emit !== 'undefined';
      // Posing as the program's side of the channel: a second port, and a bare event message.
      const fake = new MessageChannel();
      window.postMessage({ orvelBridge: 'port' }, '*', [fake.port2]);
      fake.port1.postMessage({ event: 'tray://stop', payload: null });
      window.postMessage({ event: 'tray://stop', payload: null }, '*');
      setTimeout(() => { off(); done(Object.assign(out, { got })); }, 300);)JS");
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    // The key list is exact, so a function added to the bridge object makes this fail until it is
    // listed here too.
    EXPECT_EQ(*r, Json({{"emit", "undefined"},
                        {"frozen", true},
                        {"keys", Json::array({"invoke", "listen"})},
                        {"replaced", false},
                        {"got", Json::array()}}));
    // The bridge still answers: the fake port did not take its place.
    EXPECT_EQ(invoke("check_screen_permission", Json::object()), Json({{"ok", true}}));
}

TEST_F(WindowE2E, DeeplyNestedAndOversizedMessagesAreRefusedAndTheProgramGoesOn) {
    // The 5000 nested arrays are far beyond the 64 levels named in the expected text. The refusal
    // must come back as a rejected promise, which the script turns into an "err" entry, so a call
    // left unanswered does not pass.
    const Json deep = wd_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      // As deep as the page's own JSON encoder goes without running out of stack.
      let v = 'x';
      for (let i = 0; i < 5000; i++) v = [v];
      window.__ORVEL__.invoke('kv_get', { key: v }).then((r) => done({ ok: r }), (e) => done({ err: e }));)JS")
                          .value();
    EXPECT_EQ(deep, Json({{"err", "JSON nested too deeply (more than 64 levels)"}}));
    const Json big = wd_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.__ORVEL__.invoke('kv_set', { key: 'big', value: 'x'.repeat(2 * 1024 * 1024) })
        .then((r) => done({ ok: r }), (e) => done({ err: e }));)JS")
                         .value();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the text free. The value alone is 2 * 1024 * 1024 = 2097152 characters.
    // Had the call succeeded, the default empty string would fail the test and the dump would show
    // the answer.
    EXPECT_EQ(big.value("err", "").rfind("JSON text too large", 0), 0u) << big.dump();
    EXPECT_FALSE(fs::exists(kv_file("big.txt")));
    EXPECT_EQ(invoke("check_screen_permission", Json::object()), Json({{"ok", true}}));
}

TEST_F(WindowE2E, ConsoleLinesReachTheProgramsLog) {
    // The raw string hands the backslash sequences to JavaScript untouched, and it is there that
    // they become an escape character and a newline. Each is expected in the log as one space, so
    // "escaped", a space and the escape character give two spaces before "[2J", and one log line
    // stays one line.
    ASSERT_TRUE(wd_->execute(R"JS(
      console.warn('[OrvelStream] page says', { n: 1 }, new Error('boom'));
      console.error('[OrvelStream] escaped \x1b[2J line\nbreak');
      console.debug('[OrvelStream] too quiet to show');
      return true;)JS")
                    .ok());
    // Page messages reach the log file some time after the script returns, so the file is read
    // again until both lines are in it.
    EXPECT_TRUE(wait_until([] {
        const std::string log = read_file(*log_);
        return log.find("orvelstream_lib::page: [OrvelStream] page says {\"n\":1} Error: boom") != std::string::npos &&
               log.find("error orvelstream_lib::page: [OrvelStream] escaped  [2J line break") != std::string::npos;
    })) << read_file(*log_);
    const std::string log = read_file(*log_);
    EXPECT_EQ(log.find("too quiet to show"), std::string::npos) << "debug lines follow the log filter";
}

TEST_F(WindowE2E, FocusChangesReachThePage) {
    // Payloads are collected in a page variable because the events arrive between driver calls;
    // each later script can then read what has come in so far.
    ASSERT_TRUE(wd_->execute("window.__focus = [];"
                             "window.__ORVEL__.listen('window://focus', (e) => __focus.push(e.payload));"
                             "return true")
                    .ok());
    // Only the newest payload counts, so extra events on the way do no harm. The emptiness test
    // must come first, as an empty array has no last element to read.
    auto seen_last = [](bool focused) {
        return wait_until([focused] {
            const Json seen = wd_->execute("return window.__focus").value();
            return !seen.empty() && seen.back() == Json({{"focused", focused}});
        });
    };
    // The anchors make the pattern match the whole title and not a longer one that contains it.
    // The sync option makes the command wait until the focus has really moved.
    const std::string focus_ours = "xdotool windowfocus --sync $(xdotool search --name '^Orvel Stream$' | head -n 1)";
    // Ours first, whatever had the focus before (no event when it already had it), then away and back.
    ASSERT_EQ(run(focus_ours), 0);
    take_focus_away(display_->name());
    EXPECT_TRUE(seen_last(false)) << wd_->execute("return window.__focus").value().dump();
    ASSERT_EQ(run(focus_ours), 0);
    EXPECT_TRUE(seen_last(true)) << wd_->execute("return window.__focus").value().dump();
}

TEST_F(WindowE2E, SecretVariablesStayInTheProgramAndOutOfItsTexts) {
    // The window still streams with the ICE servers it was started with: a start reads them, and
    // says where their text stops being JSON, never what it read there.
    const Json start =
        invoke("start_stream",
               {{"args", {{"access_token", "t"}, {"whip_url", "http://127.0.0.1:9/whip"}, {"quality", "p540"}}}});
    // The 75 depends on the text the variable held when the program started; changing that text
    // can move the number.
    EXPECT_EQ(start, Json({{"err", "bad ORVELSTREAM_ICE_SERVERS: not valid JSON at byte 75"}, {"type", "string"}}));
    const std::string log = read_file(*log_);
    for (const char* secret : {"Sup3rSecret", "sk_EnvSecretKey4711", "tok_EnvSecretToken4711"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // Nothing the program started got them: not its web engine (the link handler's test says the
    // same of the browser a link opens).
    ASSERT_EQ(wd_->programs().size(), 1u);
    const std::vector<pid_t> children = children_of(wd_->programs().front());
    // With no children the loop below would check nothing and still pass.
    ASSERT_FALSE(children.empty());
    for (pid_t child : children) {
        std::string environment = read_file("/proc/" + std::to_string(child) + "/environ");
        // Entries in a process's environ file end in NUL bytes; newlines make the copy ordinary
        // text.
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        // The equals sign makes the search hit a variable that is set even to an empty value.
        for (const char* name : {"ORVELSTREAM_WHIP_URL=", "ORVELSTREAM_WHIP_TOKEN=", "ORVELSTREAM_ICE_SERVERS="}) {
            EXPECT_EQ(environment.find(name), std::string::npos) << name << " in process " << child;
        }
    }
}

}  // namespace
}  // namespace orvel::testing
