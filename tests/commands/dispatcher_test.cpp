/*
 * Pins down how a command call is checked, run and reported, down to the exact wording of its
 * errors. A fixture registers commands whose bodies bump a shared counter, and table-driven tests
 * send good and bad arguments through invoke, check and invoke_text. A good call must return the
 * body's value and raise the counter by one, while a refused call must give the expected text and
 * leave the counter alone. Further tests cover errors and exceptions from bodies, malformed,
 * oversized or deeply nested text, invalid UTF-8 echoed in messages, and registering a name twice.
 * Since the messages are compared literally, a change of wording in the dispatcher or the schemas
 * has to be made here too.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace orvel::commands {
namespace {

// Commands with the argument shapes the program's own commands take, plus one that exercises every
// kind of schema. Each body counts its runs, so a test can show a rejected call never reached it.
struct Fixture {
    // The registered bodies capture the fixture's address, so it must stay where it was built. The
    // atomic member below already makes it impossible to copy or move.
    Dispatcher dispatcher;
    // Shared by the counting bodies of this fixture. Tests compare it before and after a call,
    // because it keeps growing from one table row to the next.
    std::atomic<int> body_runs{0};

    Fixture() {
        // Builds a body that ignores its arguments, counts the run and returns a fixed value. The
        // inner lambda holds its own copy of the result, since the parameter is gone by the time
        // the body is called.
        auto counted = [this](Json result) {
            return [this, result](const Json&) -> Result<Json> {
                ++body_runs;
                return result;
            };
        };
        // The suffix makes the result depend on the argument, so a test sees that the right value
        // reached the body: "a" gives "a-value" and an empty key gives "-value".
        dispatcher.add("kv_get", Runs::MainThread, {{"key", Schema::string()}},
                       [this](const Json& args) -> Result<Json> {
                           ++body_runs;
                           return Json(args.at("key").get<std::string>() + "-value");
                       });
        dispatcher.add("kv_set", Runs::MainThread, {{"key", Schema::string()}, {"value", Schema::string()}},
                       counted(nullptr));
        dispatcher.add("set_tray_streaming", Runs::MainThread, {{"state", Schema::string()}}, counted(nullptr));
        dispatcher.add("check_screen_permission", Runs::MainThread, {}, counted(true));
        dispatcher.add("slow_thing", Runs::Async, {}, counted("done"));
        // Has one argument for each kind of schema. Inside the struct, note is marked false, which
        // lets it be absent or null, while anything takes any value but still has to be present.
        // The given name, struct Inner, is what a type mismatch reports as expected.
        dispatcher.add(
            "probe", Runs::MainThread,
            {{"flag", Schema::boolean()},
             {"count", Schema::integer()},
             {"ratio", Schema::number()},
             {"mode", Schema::variants({"one", "two"})},
             {"list", Schema::array(Schema::string())},
             {"even", Schema::custom(Schema::integer(),
                                     [](const Json& v) -> std::optional<std::string> {
                                         // Runs only after the integer check has passed, so
                                         // get<int64_t> does not meet a string: "4" is refused as
                                         // a wrong type before this point. Comparing with 0 rather
                                         // than 1 also catches negative odd numbers, as -3 % 2 is
                                         // -1.
                                         if (v.get<int64_t>() % 2 != 0) return "expected an even number";
                                         return std::nullopt;
                                     })},
             {"inner", Schema::object(
                           {{"name", Schema::string()}, {"note", Schema::string(), false}, {"anything", Schema::any()}})
                           .named("struct Inner")}},
            counted("probed"));
        // Three nested errors, to show that the whole chain ends up in the text, outermost first.
        dispatcher.add("fails", Runs::MainThread, {},
                       [](const Json&) -> Result<Json> { return Error("outer", Error("middle", Error("inner"))); });
        dispatcher.add("throws", Runs::MainThread, {},
                       [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); });
        // The schema guarantees a string, so get<int>() makes the JSON library itself throw inside
        // the body. This covers an exception type other than the runtime_error thrown above.
        dispatcher.add("throws_json", Runs::MainThread, {{"key", Schema::string()}},
                       [](const Json& args) -> Result<Json> { return Json(args.at("key").get<int>()); });
    }
};

// Arguments that satisfy the whole probe schema and leave out only the optional note. The failing
// probe rows change one thing in this, so the error they get can come from that change alone.
Json good_probe() {
    return Json::parse(R"({"flag": true, "count": -3, "ratio": 0.5, "mode": "two", "list": ["a", "b"],
                           "even": 4, "inner": {"name": "n", "anything": [1, {"x": null}]}})");
}

// Replaces the argument if the key is there and would add it otherwise; the rest stays valid.
Json probe_with(const std::string& key, Json value) {
    Json args = good_probe();
    args[key] = std::move(value);
    return args;
}

// Does the same one level down, inside the struct argument, and can also take a field away.
Json probe_inner_with(const std::string& key, Json value) {
    Json args = good_probe();
    // A discarded value stands for removing the field. Null can't serve for that, because null is
    // itself a tested input with a different outcome: name gives "missing field" when removed but
    // "invalid type: null" when null.
    if (value.is_discarded()) {
        args["inner"].erase(key);
    } else {
        args["inner"][key] = std::move(value);
    }
    return args;
}

// One call and its expected outcome. A row that expects success without naming a result expects
// JSON null.
struct Case {
    std::string name;
    Json args;
    std::string error;  // empty: succeeds with `result`
    Json result = nullptr;
};

// Runs each row against the same fixture. An ASSERT that fails returns from this function, so the
// rows after it are not tried.
void run_cases(Fixture& f, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        // Taken anew for each row, because earlier rows have already raised the counter.
        const int before = f.body_runs.load();
        auto r = f.dispatcher.invoke(c.name, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().full_text();
            EXPECT_EQ(r.value(), c.result);
            EXPECT_EQ(f.body_runs.load(), before + 1);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full_text(), c.error);
            EXPECT_EQ(f.body_runs.load(), before) << "the body ran for a rejected call";
            // check must refuse the call with the same text as invoke, so a caller that checks
            // first sees the same message as one that just invokes.
            auto checked = f.dispatcher.check(c.name, c.args);
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().full_text(), c.error);
        }
    }
}

TEST(Dispatcher, ChecksArgumentsBeforeTheBodyRuns) {
    Fixture f;
    const Json discarded = Json(Json::value_t::discarded);
    // The accepted rows come first and fix the lenient side: unknown arguments are ignored, null
    // counts as no arguments, the integer 7 passes as a number, and the largest unsigned 64-bit
    // value passes as an integer. The refused rows show the strict side: names are case-sensitive,
    // 1.0 is not an integer, numeric strings are not numbers, and a bad list element is reported
    // under the argument's name.
    run_cases(
        f,
        {
            {"kv_get", {{"key", "a"}}, "", "a-value"},
            {"kv_get", {{"key", ""}}, "", "-value"},
            {"kv_get", {{"key", "a"}, {"unused", 1}}, "", "a-value"},
            {"kv_set", {{"key", "a"}, {"value", "b"}}, "", nullptr},
            {"check_screen_permission", Json::object(), "", true},
            {"check_screen_permission", nullptr, "", true},
            {"check_screen_permission", {{"whatever", 1}}, "", true},
            {"probe", good_probe(), "", "probed"},
            {"probe", probe_with("list", Json::array()), "", "probed"},
            {"probe", probe_with("ratio", 7), "", "probed"},
            {"probe", probe_with("count", 18446744073709551615ull), "", "probed"},
            {"probe", probe_inner_with("note", "n"), "", "probed"},
            {"probe", probe_inner_with("note", nullptr), "", "probed"},

            {"nope", Json::object(), "command nope not found"},
            {"", Json::object(), "command  not found"},
            {"KV_GET", {{"key", "a"}}, "command KV_GET not found"},
            {"kv_get", Json::object(), "invalid args `key` for command `kv_get`: missing required key `key`"},
            {"kv_get", nullptr, "invalid args `key` for command `kv_get`: missing required key `key`"},
            {"kv_get", {{"Key", "a"}}, "invalid args `key` for command `kv_get`: missing required key `key`"},
            {"kv_set", {{"key", "a"}}, "invalid args `value` for command `kv_set`: missing required key `value`"},
            {"kv_get",
             {{"key", 5}},
             "invalid args `key` for command `kv_get`: invalid type: integer `5`, expected a string"},
            {"kv_get",
             {{"key", -5}},
             "invalid args `key` for command `kv_get`: invalid type: integer `-5`, expected a string"},
            {"kv_get",
             {{"key", 18446744073709551615ull}},
             "invalid args `key` for command `kv_get`: invalid type: integer `18446744073709551615`, expected a "
             "string"},
            {"kv_get",
             {{"key", 1.5}},
             "invalid args `key` for command `kv_get`: invalid type: floating point `1.5`, expected a string"},
            {"kv_get",
             {{"key", 1e300}},
             "invalid args `key` for command `kv_get`: invalid type: floating point `1e+300`, expected a string"},
            {"kv_get",
             {{"key", nullptr}},
             "invalid args `key` for command `kv_get`: invalid type: null, expected a string"},
            {"kv_get",
             {{"key", true}},
             "invalid args `key` for command `kv_get`: invalid type: boolean `true`, expected a string"},
            {"kv_get",
             {{"key", Json::array({"a"})}},
             "invalid args `key` for command `kv_get`: invalid type: sequence, expected a string"},
            {"kv_get",
             {{"key", Json::object()}},
             "invalid args `key` for command `kv_get`: invalid type: map, expected a string"},
            {"kv_get", Json::array(),
             "invalid args for command `kv_get`: expected an object of named arguments, found sequence"},
            {"kv_get", "key",
             "invalid args for command `kv_get`: expected an object of named arguments, found string \"key\""},
            {"check_screen_permission", 3,
             "invalid args for command `check_screen_permission`: expected an object of named arguments, found integer "
             "`3`"},
            {"set_tray_streaming",
             {{"state", false}},
             "invalid args `state` for command `set_tray_streaming`: invalid type: boolean `false`, expected a string"},

            {"probe", probe_with("flag", "true"),
             "invalid args `flag` for command `probe`: invalid type: string \"true\", expected a boolean"},
            {"probe", probe_with("count", 1.0),
             "invalid args `count` for command `probe`: invalid type: floating point `1`, expected an integer"},
            {"probe", probe_with("ratio", "0.5"),
             "invalid args `ratio` for command `probe`: invalid type: string \"0.5\", expected a number"},
            {"probe", probe_with("mode", "three"),
             "invalid args `mode` for command `probe`: unknown variant `three`, expected one of `one`, `two`"},
            {"probe", probe_with("mode", "One"),
             "invalid args `mode` for command `probe`: unknown variant `One`, expected one of `one`, `two`"},
            {"probe", probe_with("mode", 1),
             "invalid args `mode` for command `probe`: invalid type: integer `1`, expected a string"},
            {"probe", probe_with("list", "a"),
             "invalid args `list` for command `probe`: invalid type: string \"a\", expected a sequence"},
            {"probe", probe_with("list", Json::array({"a", 2})),
             "invalid args `list` for command `probe`: invalid type: integer `2`, expected a string"},
            {"probe", probe_with("even", 3), "invalid args `even` for command `probe`: expected an even number"},
            {"probe", probe_with("even", "4"),
             "invalid args `even` for command `probe`: invalid type: string \"4\", expected an integer"},
            {"probe", probe_with("inner", Json::array()),
             "invalid args `inner` for command `probe`: invalid type: sequence, expected struct Inner"},
            {"probe", probe_inner_with("name", discarded),
             "invalid args `inner` for command `probe`: missing field `name`"},
            {"probe", probe_inner_with("anything", discarded),
             "invalid args `inner` for command `probe`: missing field `anything`"},
            {"probe", probe_inner_with("name", nullptr),
             "invalid args `inner` for command `probe`: invalid type: null, expected a string"},
            {"probe", probe_inner_with("note", 1),
             "invalid args `inner` for command `probe`: invalid type: integer `1`, expected a string"},
        });
}

// Whether a body returns an error or throws, invoke hands back a failed Result and lets no
// exception out. A returned error keeps its own text, while a thrown one is wrapped in a sentence
// naming the command.
TEST(Dispatcher, BodyErrorsAndExceptionsBecomePlainErrors) {
    Fixture f;
    struct Row {
        std::string name;
        Json args;
        std::string error_prefix;
    };
    const Row rows[] = {
        {"fails", Json::object(), "outer: middle: inner"},
        {"throws", Json::object(), "command `throws` failed: boom"},
        {"throws_json", {{"key", "a"}}, "command `throws_json` failed: [json.exception.type_error.302]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto result = f.dispatcher.invoke(r.name, r.args);
        ASSERT_FALSE(result.ok());
        // rfind with position 0 matches only at the start, so this is a prefix test. The last row
        // needs it because what follows the exception's identifier is the JSON library's own
        // wording.
        EXPECT_EQ(result.error().full_text().rfind(r.error_prefix, 0), 0u) << result.error().full_text();
    }
}

TEST(Dispatcher, RunsSaysWhereEachCommandRuns) {
    Fixture f;
    EXPECT_EQ(f.dispatcher.runs("kv_get"), Runs::MainThread);
    EXPECT_EQ(f.dispatcher.runs("slow_thing"), Runs::Async);
    // An unknown name has no place to run, and the empty optional keeps that apart from either
    // real answer.
    EXPECT_EQ(f.dispatcher.runs("nope"), std::nullopt);
    EXPECT_EQ(f.dispatcher.runs(""), std::nullopt);
    EXPECT_TRUE(f.dispatcher.contains("probe"));
    // Lookup takes whole names: a prefix of a registered name doesn't count.
    EXPECT_FALSE(f.dispatcher.contains("prob"));

    // The program's table: the two stream commands run on the worker pool, the rest on the main thread.
    for (const auto& info : kCommandTable) {
        // The name is turned into a std::string for the trace message, so a failing entry of the
        // table can be told from the others.
        SCOPED_TRACE(std::string(info.name));
        const bool stream = info.name == "start_stream" || info.name == "stop_stream";
        EXPECT_EQ(info.runs, stream ? Runs::Async : Runs::MainThread);
    }
}

TEST(Dispatcher, InvokeTextParsesThePayloadFirst) {
    Fixture f;
    struct Row {
        std::string name;
        std::string text;
        std::string error_prefix;  // empty: succeeds with `result`
        Json result = nullptr;
    };
    // 200000 unclosed brackets, far over the limit of 64 levels. A parser that recursed once per
    // level could run out of stack on this.
    const std::string deep(200000, '[');
    // Byte positions count from 1. A lone "{" fails at byte 2, just past its end. In the row with
    // trailing text the object takes 11 bytes and a space, "tr" still fits the literal true, and
    // the "a" at byte 15 does not. The raw 0xff follows eight bytes and so is byte 9. Blank text
    // means no arguments, which suits a command without any but leaves kv_get without its key. The
    // last row shows that an unknown name is reported even when the text is malformed too.
    const Row rows[] = {
        {"kv_get", R"({"key":"x"})", "", "x-value"},
        {"check_screen_permission", "", "", true},
        {"check_screen_permission", "  \n", "", true},
        {"check_screen_permission", "null", "", true},
        {"kv_get", "", "invalid args `key` for command `kv_get`: missing required key `key`"},
        {"kv_get", "{", "invalid args for command `kv_get`: not valid JSON at byte 2"},
        {"kv_get", R"({"key":"x"} trailing)", "invalid args for command `kv_get`: not valid JSON at byte 15"},
        {"kv_get", R"({"key":1e999})", "invalid args for command `kv_get`: not valid JSON: a number out of range"},
        {"kv_get", "{\"key\":\"\xff\"}", "invalid args for command `kv_get`: not valid JSON at byte 9"},
        // Nesting beyond the limit is refused before anything is built, balanced or not.
        {"kv_get", deep, "invalid args for command `kv_get`: JSON nested too deeply (more than 64 levels)"},
        {"kv_get", deep + std::string(200000, ']'),
         "invalid args for command `kv_get`: JSON nested too deeply (more than 64 levels)"},
        {"kv_get", "{\"key\":" + deep + std::string(200000, ']') + "}",
         "invalid args for command `kv_get`: JSON nested too deeply (more than 64 levels)"},
        {"kv_get", R"({"key":"[[[[{{{{"})", "", "[[[[{{{{-value"},
        {"kv_get", "{\"key\":\"" + std::string(1 << 20, 'x') + "\"}",
         "invalid args for command `kv_get`: JSON text too large"},
        {"probe", R"({"flag":true})", "invalid args `count` for command `probe`: missing required key `count`"},
        {"missing", "{}", "command missing not found"},
        {"missing", "{", "command missing not found"},
    };
    for (const Row& r : rows) {
        // Cuts the text to 40 characters, because the nested rows run to 400000 and the oversized
        // one to over a million.
        SCOPED_TRACE(r.name + " " + r.text.substr(0, 40));
        auto result = f.dispatcher.invoke_text(r.name, r.text);
        if (r.error_prefix.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().full_text();
            EXPECT_EQ(result.value(), r.result);
        } else {
            ASSERT_FALSE(result.ok());
            const std::string text = result.error().full_text();
            EXPECT_EQ(text.rfind(r.error_prefix, 0), 0u) << text;
            // Whatever came in, the text can be handed to the page as a JSON string.
            EXPECT_NO_THROW((void)Json(text).dump());
        }
    }
}

// Messages quote names and values sent by the caller. Invalid bytes in them must be replaced,
// since the JSON library throws when asked to write a string that isn't valid UTF-8.
TEST(Dispatcher, EchoedInputIsAlwaysValidUtf8) {
    Fixture f;
    // 0xff and 0xfe can't occur in UTF-8, and 0xc3 opens a two-byte sequence that never gets its
    // second byte. Each becomes one U+FFFD, written EF BF BD in the expected texts.
    const std::string bad = "p\xff\xfe\xc3";
    struct Row {
        std::string name;
        Json args;
        std::string error;
    };
    // In the second row the invalid text sits in an argument the command doesn't know, so it isn't
    // echoed and the complaint is about key alone. In the last row the euro sign survives, while
    // the surrogate's three bytes turn into three replacement characters.
    const Row rows[] = {
        {bad, Json::object(), "command p\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD not found"},
        {"kv_get",
         {{"key", 5}, {"x", bad}},
         "invalid args `key` for command `kv_get`: invalid type: integer `5`, expected a string"},
        {"probe", probe_with("mode", bad),
         "invalid args `mode` for command `probe`: unknown variant `p\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD`, expected "
         "one of `one`, `two`"},
        {"probe", probe_with("flag", "\xe2\x82\xac ok \xed\xa0\x80"),  // a valid euro sign, then an encoded surrogate
         "invalid args `flag` for command `probe`: invalid type: string \"\xe2\x82\xac ok "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\", expected a boolean"},
    };
    for (const Row& r : rows) {
        auto result = f.dispatcher.invoke(r.name, r.args);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().full_text(), r.error);
        EXPECT_NO_THROW((void)Json(result.error().full_text()).dump());
    }
}

TEST(Dispatcher, LaterAddReplacesAndNamesAreListed) {
    Dispatcher d;
    d.add("a", Runs::MainThread, {}, [](const Json&) -> Result<Json> { return Json(1); });
    d.add("b", Runs::MainThread, {}, [](const Json&) -> Result<Json> { return Json(2); });
    // Replaces the whole registration and not just the body: a now runs async, requires x and
    // returns 3, yet is listed once.
    d.add("a", Runs::Async, {{"x", Schema::string()}}, [](const Json&) -> Result<Json> { return Json(3); });
    EXPECT_EQ(d.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.runs("a"), Runs::Async);
    // Passed the schema of the first registration, which took no arguments, and is refused by the
    // new one because x is missing.
    EXPECT_FALSE(d.invoke("a", Json::object()).ok());
    EXPECT_EQ(d.invoke("a", {{"x", "y"}}).value(), 3);
}

}  // namespace
}  // namespace orvel::commands
