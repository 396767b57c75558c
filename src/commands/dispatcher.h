// The one path from a command name and its JSON arguments to a command body, shared by the
// window's bridge and the command line.
//
// Every command declares the named arguments it takes and the shape of each. `invoke` checks the
// arguments against that declaration before the body runs, so a body sees only well-formed input;
// a mismatch is rejected with a standard text, for example
//   invalid args `args` for command `start_stream`: missing field `access_token`
//   invalid args `args` for command `start_stream`: unknown variant `p720`, expected one of `p540`, `p1080`, `p1296`,
//   `p2160` invalid args `key` for command `kv_get`: invalid type: integer `5`, expected a string command foo not found
// Nothing here throws, whatever the JSON; a body that throws is turned into an error as well.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::commands {

using Json = nlohmann::json;

// Where the caller runs a command: the window's main thread or the worker pool.
enum class Runs { MainThread, Async };

// The program's commands and where each runs; whoever registers one passes this `Runs`.
struct CommandInfo {
    std::string_view name;
    Runs runs;
};
inline constexpr std::array<CommandInfo, 9> kCommandTable = {{
    {"start_stream", Runs::Async},
    {"stop_stream", Runs::Async},
    {"set_tray_streaming", Runs::MainThread},
    {"kv_get", Runs::MainThread},
    {"kv_set", Runs::MainThread},
    {"kv_remove", Runs::MainThread},
    {"check_screen_permission", Runs::MainThread},
    {"request_screen_permission", Runs::MainThread},
    {"open_screen_recording_settings", Runs::MainThread},
}};

// The accepted shape of one JSON value.
class Schema {
public:
    struct Field;
    // Checks a value that already has the right JSON type; returns an error text or nothing.
    using Check = std::function<std::optional<std::string>(const Json&)>;

    static Schema any();
    static Schema boolean();
    static Schema string();
    static Schema integer();  // a JSON number without fraction, signed or unsigned 64-bit
    static Schema number();   // any JSON number
    // A string that must be one of `names`, exactly.
    static Schema variants(std::vector<std::string> names);
    // An object with these fields; other keys are ignored.
    static Schema object(std::vector<Field> fields);
    static Schema array(Schema element);
    // A string (or other base type) with a further check, e.g. a decoder such as `parse_quality`.
    static Schema custom(Schema base, Check check);

    // The error text for `value`, or nothing when it fits.
    std::optional<std::string> validate(const Json& value) const;
    // What the schema expects, as the type errors say it: "a string", "struct StartArgs", ...
    std::string expected() const;

    // Names the object in type errors ("struct StartArgs" instead of "a map").
    Schema named(std::string type_name) &&;

    struct Impl;  // opaque

private:
    explicit Schema(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

struct Schema::Field {
    std::string name;
    Schema schema;
    bool required = true;  // an optional field may be absent or null
};

// A JSON type as the type errors name it: null, boolean `true`, integer `5`, floating point `1.5`,
// string "abc", sequence, map.
std::string describe_json_value(const Json& value);

struct Arg {
    std::string name;
    Schema schema;
};

class Dispatcher {
public:
    // The whole argument object, already checked against the declared arguments.
    using Body = std::function<Result<Json>(const Json& args)>;

    // Adds a command; a later add with the same name replaces the earlier one. Commands are added
    // at start-up, before any call; `runs` and `invoke` may then be called from any thread.
    void add(std::string name, Runs runs, std::vector<Arg> args, Body body);

    std::optional<Runs> runs(std::string_view name) const;
    bool contains(std::string_view name) const { return runs(name).has_value(); }
    std::vector<std::string> names() const;

    // Checks the arguments, then runs the body in the calling thread. `args` is the object of named
    // arguments; null counts as an empty object. On failure the error's full_text() is the plain
    // string the caller hands on.
    Result<Json> invoke(std::string_view name, const Json& args) const;
    // The same with the arguments as JSON text, as a page sends them.
    Result<Json> invoke_text(std::string_view name, std::string_view args_json) const;

    // The argument check alone, without running the body.
    Result<Json> check(std::string_view name, const Json& args) const;

private:
    struct Command {
        Runs runs;
        std::vector<Arg> args;
        Body body;
    };
    const Command* find(std::string_view name) const;
    std::optional<Error> check_args(std::string_view name, const Command& command, const Json& args) const;

    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace orvel::commands
