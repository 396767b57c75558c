/*
 * Tests starting and stopping a stream, both by direct calls and through the dispatcher, without
 * capturing or sending anything. A fake publisher hands out planned sessions or errors, and
 * publisher and sessions write what happens to them into one journal, whose exact order the tests
 * compare. The session lives in a state with a single slot: a start stores it there, a stop takes
 * it out, and whichever call takes a session out also runs its stop sequence. Gates hold a start
 * or a stop at a chosen point, so the overlapping cases happen in a fixed order without sleeps.
 * The remaining tests cover decoding and refusing start arguments, choosing the destination
 * server, and the state by itself.
 */
#include "commands/stream_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::commands {
namespace {

// What happened, in order, across threads.
class Journal {
public:
    // Entries from different threads are ordered by who gets the lock first. Tests that compare
    // the whole list therefore fix the order with gates or joins.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so a test can compare it while other threads go on
    // adding.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Counts exact matches: "stop A" doesn't count "stopped A".
    size_t count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A one-shot signal: wait() blocks until open() has been called.
class Gate {
public:
    // Nothing closes the gate again, so a wait that comes after this returns at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both a wake-up without cause and an open() that came before the
        // wait; without it, the second case would block for good.
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A session that records its stop and its destruction. A properly ended session A leaves "stop A",
// "stopped A", "drop A", and a missing stop or one cut short shows up as a gap.
class FakeSession : public StreamSession {
public:
    // Without gates stop() runs straight through. With both, it announces that it has begun and
    // then waits until the test lets it finish.
    FakeSession(std::string id, Journal& journal, Gate* entered = nullptr, Gate* release = nullptr)
        : id_(std::move(id)), journal_(journal), entered_(entered), release_(release) {}
    // Writes to the journal even when stop() was never called, so the journal has to outlive the
    // session.
    ~FakeSession() override { journal_.add("drop " + id_); }
    void stop() override {
        journal_.add("stop " + id_);
        // Opened after "stop" is recorded, so a test that has waited on this gate can count on
        // that entry being there.
        if (entered_ != nullptr) entered_->open();
        if (release_ != nullptr) release_->wait();
        journal_.add("stopped " + id_);
    }

private:
    std::string id_;
    // The journal and the gates belong to the test; the session only refers to them and must not
    // outlive them.
    Journal& journal_;
    Gate* entered_;
    Gate* release_;
};

// Each start takes the next planned outcome; the plan may block until a test lets it go on.
class FakePublisher : public Publisher {
public:
    using Plan = std::function<Result<std::unique_ptr<StreamSession>>(const StartArgs&)>;

    explicit FakePublisher(Journal& journal) : journal_(journal) {}

    // Plans are used in the order they were added, one per start, and each is used once.
    void plan(Plan p) {
        std::lock_guard lock(mutex_);
        plans_.push_back(std::move(p));
    }
    void plan_session(const std::string& id) {
        // The id is copied into the plan, because the caller's string may be gone when the start
        // happens. The session gets this publisher's journal, so both write into the same list.
        plan([this, id](const StartArgs&) -> Result<std::unique_ptr<StreamSession>> {
            return std::unique_ptr<StreamSession>(std::make_unique<FakeSession>(id, journal_));
        });
    }
    void plan_error(Error error) {
        plan([error](const StartArgs&) -> Result<std::unique_ptr<StreamSession>> { return error; });
    }

    Result<std::unique_ptr<StreamSession>> start_publisher(std::shared_ptr<EventSink> app,
                                                           const StartArgs& args) override {
        // The plan is moved out under the lock but runs after the lock is released. A plan may
        // block on a gate, and holding the mutex meanwhile would stall an overlapping start as
        // well as seen() and apps().
        Plan p;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the plan is looked up, so a start nobody planned still shows in
            // seen(), though not in the journal.
            seen_.push_back(args);
            apps_.push_back(std::move(app));
            if (plans_.empty()) return Error("no start planned");
            p = std::move(plans_.front());
            plans_.erase(plans_.begin());
        }
        // Written before the plan runs, so the entry marks the attempt and appears for failed
        // starts too.
        journal_.add("start " + std::string(quality_name(args.quality)));
        return p(args);
    }

    // Copies under the lock, like the journal's entries(). An empty list is how tests prove that a
    // refused call never got as far as the publisher.
    std::vector<StartArgs> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::shared_ptr<EventSink>> apps() const {
        std::lock_guard lock(mutex_);
        return apps_;
    }

private:
    Journal& journal_;
    mutable std::mutex mutex_;
    std::vector<Plan> plans_;
    std::vector<StartArgs> seen_;
    std::vector<std::shared_ptr<EventSink>> apps_;
};

// Accepts each event and reports success. Tests use it only for its identity, to see that the same
// sink reaches the publisher.
class NullSink : public EventSink {
public:
    Status emit(std::string_view, const nlohmann::json&) override { return {}; }
};

struct Fixture {
    // Declared first and so destroyed last. A session still held by the state writes its "drop"
    // entry on destruction and needs the journal alive then.
    Journal journal;
    FakePublisher publisher{journal};
    std::shared_ptr<EventSink> app = std::make_shared<NullSink>();
    StreamState state;
    Dispatcher dispatcher;

    // Registers the commands without destinations, so a start that names the user's own server is
    // refused in this fixture.
    Fixture() { register_stream_commands(dispatcher, publisher, app, state); }

    StartArgs args(Quality q = Quality::p1080) const { return {"token", "https://ingest.example/whip/abc", q}; }

    // The same start as args() in the form the dispatcher takes, with the fields nested under the
    // single argument "args". A test can therefore expect the same outcome from both ways in.
    Json start_payload(const std::string& quality = "p1080") const {
        return {{"args",
                 {{"access_token", "token"}, {"whip_url", "https://ingest.example/whip/abc"}, {"quality", quality}}}};
    }
};

using Entries = std::vector<std::string>;

// Stopping an idle program is a success with a null result and not an error, both directly and
// through the dispatcher.
TEST(StreamCommands, StopWithNothingStoredDoesNothing) {
    Fixture f;
    EXPECT_EQ(stop_stream(f.state), Json(nullptr));
    auto via_dispatcher = f.dispatcher.invoke("stop_stream", Json::object());
    ASSERT_TRUE(via_dispatcher.ok());
    EXPECT_EQ(via_dispatcher.value(), Json(nullptr));
    EXPECT_TRUE(f.journal.entries().empty());
    EXPECT_TRUE(f.publisher.seen().empty());
    EXPECT_FALSE(f.state.holds_session());
}

TEST(StreamCommands, StartStoresAndStopTwiceStopsOnce) {
    Fixture f;
    f.publisher.plan_session("A");
    auto started = start_stream(f.publisher, f.app, f.state, f.args(Quality::p540));
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value(), Json(nullptr));
    EXPECT_TRUE(f.state.holds_session());
    ASSERT_EQ(f.publisher.apps().size(), 1u);
    // Compares pointers: the publisher must get this very sink and not another of the same kind.
    EXPECT_EQ(f.publisher.apps()[0], f.app);

    EXPECT_EQ(stop_stream(f.state), Json(nullptr));
    EXPECT_FALSE(f.state.holds_session());
    // The slot was emptied by the first stop, so this one adds nothing to the journal.
    EXPECT_EQ(stop_stream(f.state), Json(nullptr));
    EXPECT_EQ(f.journal.entries(), (Entries{"start p540", "stop A", "stopped A", "drop A"}));
}

TEST(StreamCommands, TwoConcurrentStopsRunTheStopOnce) {
    Fixture f;
    // entered tells the test that the stop has begun, and release keeps it from ending until the
    // test says so.
    Gate entered, release;
    f.publisher.plan([&](const StartArgs&) -> Result<std::unique_ptr<StreamSession>> {
        return std::unique_ptr<StreamSession>(std::make_unique<FakeSession>("A", f.journal, &entered, &release));
    });
    ASSERT_TRUE(start_stream(f.publisher, f.app, f.state, f.args()).ok());

    Json first_result;
    std::thread first([&] { first_result = stop_stream(f.state); });
    entered.wait();  // the first stop holds the session and is inside its stop sequence

    // The second finds the slot empty and returns at once, while the first is still stopping.
    auto second = f.dispatcher.invoke("stop_stream", nullptr);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), Json(nullptr));
    // Shows that the second call came back without waiting for the first to finish.
    EXPECT_EQ(f.journal.count("stopped A"), 0u);

    // The first stop is still blocked on this gate, so it has to open before the join, or the join
    // would never return.
    release.open();
    first.join();
    EXPECT_EQ(first_result, Json(nullptr));
    EXPECT_EQ(f.journal.count("stop A"), 1u);
    EXPECT_EQ(f.journal.entries(), (Entries{"start p1080", "stop A", "stopped A", "drop A"}));
}

TEST(StreamCommands, StopDuringStartFindsNothingAndTheStartStillStores) {
    Fixture f;
    Gate entered, release;
    f.publisher.plan([&](const StartArgs&) -> Result<std::unique_ptr<StreamSession>> {
        entered.open();
        release.wait();
        return std::unique_ptr<StreamSession>(std::make_unique<FakeSession>("A", f.journal));
    });
    // A placeholder that the thread overwrites; if the start never ran, its text would show in the
    // failure message.
    Result<Json> start_result = Error("not run");
    std::thread starter([&] { start_result = f.dispatcher.invoke("start_stream", f.start_payload()); });
    // From here on the start is inside the publisher and can't have stored anything yet.
    entered.wait();

    // A stop isn't remembered for later: it finds the slot empty, and the start that is still
    // under way goes on to store its session.
    EXPECT_EQ(stop_stream(f.state), Json(nullptr));
    EXPECT_FALSE(f.state.holds_session());

    release.open();
    starter.join();
    ASSERT_TRUE(start_result.ok()) << start_result.error().full_text();
    EXPECT_TRUE(f.state.holds_session());
    EXPECT_EQ(f.journal.entries(), (Entries{"start p1080"}));

    // It stays live until the next stop.
    EXPECT_EQ(stop_stream(f.state), Json(nullptr));
    EXPECT_EQ(f.journal.entries(), (Entries{"start p1080", "stop A", "stopped A", "drop A"}));
}

// Each error must come back word for word, by a direct call and through the dispatcher alike. The
// dispatcher may not add a prefix of its own to an error that the body returns.
TEST(StreamCommands, StartErrorsComeBackAsFullTextAndStoreNothing) {
    const Error cases[] = {
        Error("bad whip_url", Error("URL has no scheme")),
        Error("starting screen + audio capture",
              Error("opening the X display", Error("Connection refused (os error 111)"))),
        Error("video capture channel closed before first frame"),
        Error("video capture didn't produce a frame within 5s"),
        Error("audio capture didn't deliver a buffer within 5s"),
        Error("opus init", Error("opus init", Error("opus_encoder_create: memory allocation failed"))),
        Error("WHIP POST offer failed", Error("Couldn't connect to server")),
        Error("WHIP POST offer status 403: forbidden"),
        Error("bad Location URL", Error("malformed input to a URL function")),
    };
    for (const Error& e : cases) {
        SCOPED_TRACE(e.full_text());
        for (bool through_dispatcher : {false, true}) {
            // A fresh fixture for each way in, so the journal holds exactly the one start being
            // tested.
            Fixture f;
            f.publisher.plan_error(e);
            Result<Json> r = through_dispatcher ? f.dispatcher.invoke("start_stream", f.start_payload())
                                                : start_stream(f.publisher, f.app, f.state, f.args());
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), e.full_text());
            EXPECT_FALSE(f.state.holds_session());
            EXPECT_EQ(f.journal.entries(), (Entries{"start p1080"}));
        }
    }
    // The loop compares full_text() with itself on both sides, so this line pins the actual format
    // once: the causes joined by a colon and a space.
    EXPECT_EQ(cases[0].full_text(), "bad whip_url: URL has no scheme");
}

// There is one slot, so a second start has to end the running stream. The two qualities differ so
// that the journal shows which start is which.
TEST(StreamCommands, StartWhileStoredStopsTheStoredSessionFirst) {
    Fixture f;
    f.publisher.plan_session("A");
    f.publisher.plan_session("B");
    ASSERT_TRUE(f.dispatcher.invoke("start_stream", f.start_payload("p540")).ok());
    ASSERT_TRUE(f.dispatcher.invoke("start_stream", f.start_payload("p2160")).ok());
    // A's whole stop sequence ran before B was started; B is the one stored.
    EXPECT_EQ(f.journal.entries(), (Entries{"start p540", "stop A", "stopped A", "drop A", "start p2160"}));
    EXPECT_TRUE(f.state.holds_session());
    EXPECT_EQ(stop_stream(f.state), Json(nullptr));
    EXPECT_EQ(f.journal.entries(),
              (Entries{"start p540", "stop A", "stopped A", "drop A", "start p2160", "stop B", "stopped B", "drop B"}));
}

TEST(StreamCommands, FailedStartWhileStoredStillStopsTheStoredSession) {
    Fixture f;
    f.publisher.plan_session("A");
    f.publisher.plan_error(Error("bad whip_url", Error("URL has no scheme")));
    ASSERT_TRUE(start_stream(f.publisher, f.app, f.state, f.args()).ok());
    auto r = start_stream(f.publisher, f.app, f.state, f.args());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "bad whip_url: URL has no scheme");
    EXPECT_FALSE(f.state.holds_session());
    // The old session is stopped before the publisher is asked, so when the new start fails there
    // is no stream left to go back to. The second "start p1080" is that failed attempt.
    EXPECT_EQ(f.journal.entries(), (Entries{"start p1080", "stop A", "stopped A", "drop A", "start p1080"}));
}

// The start that finishes last keeps the slot, whichever began first. The session it pushes out
// must be stopped and not merely destroyed.
TEST(StreamCommands, OverlappingStartsLeaveOneSessionAndStopTheOther) {
    Fixture f;
    Gate entered, release;
    f.publisher.plan([&](const StartArgs&) -> Result<std::unique_ptr<StreamSession>> {
        entered.open();
        release.wait();
        return std::unique_ptr<StreamSession>(std::make_unique<FakeSession>("A", f.journal));
    });
    f.publisher.plan_session("B");

    Result<Json> first = Error("not run");
    std::thread starter([&] { first = start_stream(f.publisher, f.app, f.state, f.args(Quality::p540)); });
    // Makes sure that the first start has taken the blocking plan. Otherwise the second start
    // could take it instead, and the test would wait for a release it only gives later.
    entered.wait();
    ASSERT_TRUE(start_stream(f.publisher, f.app, f.state, f.args(Quality::p1296)).ok());  // stores B
    release.open();
    starter.join();
    ASSERT_TRUE(first.ok());

    // A stored last and displaced B, which was stopped rather than dropped while running.
    EXPECT_EQ(f.journal.entries(), (Entries{"start p540", "start p1296", "stop B", "stopped B", "drop B"}));
    EXPECT_TRUE(f.state.holds_session());
    stop_stream(f.state);
    // A was stored and is stopped just once, by the call above.
    EXPECT_EQ(f.journal.count("stop A"), 1u);
}

TEST(StreamCommands, DispatcherDecodesStartArgs) {
    struct Row {
        std::string quality;
        Quality expected;
    };
    const Row rows[] = {
        {"p540", Quality::p540}, {"p1080", Quality::p1080}, {"p1296", Quality::p1296}, {"p2160", Quality::p2160}};
    for (const Row& row : rows) {
        Fixture f;
        f.publisher.plan_session("A");
        Json payload = f.start_payload(row.quality);
        // Unknown keys are ignored both beside "args" and inside it, so a caller that sends extra
        // fields still gets its stream.
        payload["unrelated"] = 1;
        payload["args"]["also_unrelated"] = {1, 2};
        auto r = f.dispatcher.invoke("start_stream", payload);
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        EXPECT_EQ(r.value(), Json(nullptr));
        ASSERT_EQ(f.publisher.seen().size(), 1u);
        const StartArgs seen = f.publisher.seen()[0];
        EXPECT_EQ(seen.access_token, "token");
        EXPECT_EQ(seen.whip_url, "https://ingest.example/whip/abc");
        EXPECT_EQ(seen.quality, row.expected);
        stop_stream(f.state);
    }
}

// Covers each required field missing, of the wrong type or with an unknown value, and the "args"
// wrapper itself missing or malformed. The publisher must not be reached in any of these cases.
TEST(StreamCommands, DispatcherRejectsBadStartArgsBeforeTheBodyRuns) {
    const std::string prefix = "invalid args `args` for command `start_stream`: ";
    // Builds a valid payload with one field changed. A discarded value removes the field, which
    // differs from setting it to null: the first gives "missing field", the second "invalid type:
    // null".
    auto with = [](const std::string& key, Json value) {
        Json args = {{"access_token", "t"}, {"whip_url", "https://ingest.example/whip"}, {"quality", "p1080"}};
        if (value.is_discarded()) {
            args.erase(key);
        } else {
            args[key] = std::move(value);
        }
        return Json{{"args", args}};
    };
    const Json drop = Json(Json::value_t::discarded);
    struct Row {
        Json payload;
        std::string error;
    };
    const std::string variants = ", expected one of `p540`, `p1080`, `p1296`, `p2160`";
    // Quality names must match exactly: another case or a leading space makes an unknown variant.
    // That message is kept for strings, while a number or null is a type error that names the
    // enum. The fields given without the "args" wrapper count as unknown arguments, so what gets
    // reported is the missing wrapper.
    const Row rows[] = {
        {with("access_token", drop), prefix + "missing field `access_token`"},
        {with("whip_url", drop), prefix + "missing field `whip_url`"},
        {with("quality", drop), prefix + "missing field `quality`"},
        {with("quality", "P1080"), prefix + "unknown variant `P1080`" + variants},
        {with("quality", "p720"), prefix + "unknown variant `p720`" + variants},
        {with("quality", ""), prefix + "unknown variant ``" + variants},
        {with("quality", " p1080"), prefix + "unknown variant ` p1080`" + variants},
        {with("quality", 1080), prefix + "invalid type: integer `1080`, expected enum Quality"},
        {with("quality", 1), prefix + "invalid type: integer `1`, expected enum Quality"},
        {with("quality", nullptr), prefix + "invalid type: null, expected enum Quality"},
        {with("access_token", 5), prefix + "invalid type: integer `5`, expected a string"},
        {with("access_token", nullptr), prefix + "invalid type: null, expected a string"},
        {with("whip_url", false), prefix + "invalid type: boolean `false`, expected a string"},
        {with("whip_url", Json::object()), prefix + "invalid type: map, expected a string"},
        {{{"args", "x"}}, prefix + "invalid type: string \"x\", expected struct StartArgs"},
        {{{"args", Json::array()}}, prefix + "invalid type: sequence, expected struct StartArgs"},
        {{{"args", nullptr}}, prefix + "invalid type: null, expected struct StartArgs"},
        {Json::object(), prefix + "missing required key `args`"},
        {nullptr, prefix + "missing required key `args`"},
        {{{"access_token", "t"}, {"whip_url", "u"}, {"quality", "p1080"}}, prefix + "missing required key `args`"},
        {Json::array(),
         "invalid args for command `start_stream`: expected an object of named arguments, found sequence"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload.dump());
        Fixture f;
        // Plans a session that would start without trouble, so a bad call that slipped through
        // would be seen as a success with a stored session.
        f.publisher.plan_session("A");
        auto r = f.dispatcher.invoke("start_stream", row.payload);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full_text(), row.error);
        EXPECT_TRUE(f.publisher.seen().empty()) << "the publisher was started";
        EXPECT_FALSE(f.state.holds_session());
    }
}

// The user's own WHIP server: the program fills in its address and token (they never come with
// the call), tells the tray's side which address each stream goes to, and refuses what does not fit.
TEST(StreamCommands, TheOwnServerDestinationIsFilledInByTheProgram) {
    const std::string prefix = "invalid args `args` for command `start_stream`: ";
    struct Row {
        const char* name;
        Json args;                  // the call's `args`
        // Holds either the saved server or the error saying that none is saved; that error must
        // reach the caller without a prefix.
        Result<OwnWhipServer> own;  // what the program keeps
        std::string error;          // empty: the start goes through
        std::string whip_url;       // what the publisher gets
        // The bearer token the publisher should see. It stays empty for the room even though a
        // server is saved, so the user's own token doesn't go to another address.
        std::string token;
    };
    const OwnWhipServer own{"https://own.example/whip/s3cret", "tok_9aQ2"};
    // The address and the token are required fields and so are sent empty here; the program puts
    // in its own values for this destination.
    const Json own_args = {{"access_token", ""}, {"whip_url", ""}, {"quality", "p540"}, {"destination", "whip_server"}};
    Json with_url = own_args;
    with_url["whip_url"] = "https://elsewhere.example/whip";
    Json unknown = own_args;
    unknown["destination"] = "elsewhere";
    const Row rows[] = {
        {"own server", own_args, own, "", own.whip_url, own.bearer_token},
        {"the room, named",
         {{"access_token", "t"},
          {"whip_url", "https://room.example/whip/1"},
          {"quality", "p540"},
          {"destination", "room"}},
         own,
         "",
         "https://room.example/whip/1",
         ""},
        {"the room, by default",
         {{"access_token", "t"}, {"whip_url", "https://room.example/whip/1"}, {"quality", "p540"}},
         own,
         "",
         "https://room.example/whip/1",
         ""},
        {"an address in the call", with_url, own,
         "a stream to your WHIP server takes no whip_url: the program keeps it", "", ""},
        {"nothing saved", own_args, Error("No WHIP server of your own is saved"), "No WHIP server of your own is saved",
         "", ""},
        {"another destination", unknown, own,
         prefix + "unknown variant `elsewhere`, expected one of `room`, `whip_server`", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so the addresses and starts of one row can't be mistaken for
        // another's.
        Journal journal;
        FakePublisher publisher(journal);
        publisher.plan_session("A");
        StreamState state;
        Dispatcher dispatcher;
        std::vector<std::string> addresses;
        StreamDestinations destinations;
        // Both callbacks refer to locals of this loop pass, which is enough because the dispatcher
        // and the state end with the same pass.
        destinations.own_server = [&] { return row.own; };
        // Stores a copy as a string, since a string_view doesn't keep the text behind it alive.
        destinations.on_stream_address = [&](std::string_view url) { addresses.emplace_back(url); };
        register_stream_commands(dispatcher, publisher, std::make_shared<NullSink>(), state, destinations);

        auto r = dispatcher.invoke("start_stream", {{"args", row.args}});
        if (!row.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), row.error);
            EXPECT_TRUE(publisher.seen().empty());
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        ASSERT_EQ(publisher.seen().size(), 1u);
        EXPECT_EQ(publisher.seen()[0].whip_url, row.whip_url);
        EXPECT_EQ(publisher.seen()[0].bearer_token, row.token);
        ASSERT_TRUE(dispatcher.invoke("stop_stream", Json::object()).ok());
        // One call when the stream starts and one with an empty address when it stops. The first
        // row gives the own server's address and then "", so a listener knows when no stream is
        // running.
        EXPECT_EQ(addresses, (std::vector<std::string>{row.whip_url, ""}));
    }

    // Without a source of its own the window's commands refuse that destination.
    Fixture f;
    auto r = f.dispatcher.invoke("start_stream", {{"args", own_args}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "no WHIP server of your own can be used here");
    EXPECT_TRUE(f.publisher.seen().empty());
}

TEST(StreamCommands, BothRunAsyncAsTheCommandTableSays) {
    Fixture f;
    // Also shows that registration adds these two commands and no others.
    EXPECT_EQ(f.dispatcher.names(), (std::vector<std::string>{"start_stream", "stop_stream"}));
    for (const auto& info : kCommandTable) {
        // The table lists commands that this dispatcher doesn't have, so they are skipped.
        if (info.name != "start_stream" && info.name != "stop_stream") continue;
        EXPECT_EQ(f.dispatcher.runs(info.name), info.runs);
        EXPECT_EQ(info.runs, Runs::Async);
    }
}

// Storing returns the displaced session, or null if the slot was empty, and taking empties the
// slot. A caller that ignores the returned session destroys it there and then.
TEST(StreamState, StoreHandsBackWhatWasThere) {
    Journal journal;
    StreamState state;
    EXPECT_EQ(state.take(), nullptr);
    EXPECT_EQ(state.store(std::make_unique<FakeSession>("A", journal)), nullptr);
    auto previous = state.store(std::make_unique<FakeSession>("B", journal));
    ASSERT_NE(previous, nullptr);
    previous.reset();
    // There is no "stop A" here: the state doesn't stop what it hands back, so that is left to the
    // caller that receives it.
    EXPECT_EQ(journal.entries(), (Entries{"drop A"}));
    EXPECT_TRUE(state.holds_session());
    EXPECT_NE(state.take(), nullptr);  // B, dropped right here
    EXPECT_FALSE(state.holds_session());
    EXPECT_EQ(journal.entries(), (Entries{"drop A", "drop B"}));
}

}  // namespace
}  // namespace orvel::commands
