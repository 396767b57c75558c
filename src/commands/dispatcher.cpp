/*
 * Keeps commands by name and checks their JSON arguments against schemas before a command's body
 * runs. invoke_text parses text and passes it to invoke, which finds the command, runs check_args
 * and then calls the body; check stops before the body. Schema::validate reports the first misfit
 * as plain text, to which check_args adds the argument and command names. Failures, including
 * exceptions thrown by checks and bodies, come back as Error values. Nothing here locks the
 * command table, so add must not run alongside lookups.
 */
#include "commands/dispatcher.h"

#include "core/bounded_json.h"

#include "encoder/quality.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace orvel::commands {
namespace {

// Selects the type test in validate and the default wording in expected.
enum class Kind { Any, Boolean, String, Integer, Number, Variants, Object, Array };

// Text taken from the input and echoed in an error: invalid UTF-8 sequences become U+FFFD, so
// whoever turns the error into JSON for the page never trips over it.
std::string printable(std::string_view text) {
    // Each sequence is decoded by its lead byte, which gives the length and the smallest code
    // point that length may carry. A lone continuation byte or a lead of 0xF8 and above matches no
    // case and keeps len 0, which means invalid.
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        // A sequence cut off by the end of the text is invalid from the start, so the loop below
        // does not read past it.
        bool valid = len != 0 && i + len <= n;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
        // AC gives 2, then 0x82, then 0x20AC.
        uint32_t cp = len != 0 ? (c & (0x7F >> len)) : 0;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the end of Unicode
        // and UTF-16 surrogates.
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so good text after a broken lead survives: C3 41 becomes
            // U+FFFD and "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string type_error(const Json& value, const std::string& expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

}  // namespace

// Shared between Schema handles, so it is not changed once a handle holds it; custom and named
// work on a copy.
struct Schema::Impl {
    Kind kind = Kind::Any;
    std::vector<std::string> names;       // Variants
    std::vector<Schema::Field> fields;    // Object
    std::shared_ptr<const Impl> element;  // Array
    std::vector<Schema::Check> checks;    // custom decoders, run after the type fits
    std::string type_name;                // overrides the default in type errors
};

namespace {
std::shared_ptr<Schema::Impl> make_impl(Kind kind) {
    auto impl = std::make_shared<Schema::Impl>();
    impl->kind = kind;
    return impl;
}
}  // namespace

Schema Schema::any() { return Schema(make_impl(Kind::Any)); }
Schema Schema::boolean() { return Schema(make_impl(Kind::Boolean)); }
Schema Schema::string() { return Schema(make_impl(Kind::String)); }
Schema Schema::integer() { return Schema(make_impl(Kind::Integer)); }
Schema Schema::number() { return Schema(make_impl(Kind::Number)); }

Schema Schema::variants(std::vector<std::string> names) {
    auto impl = make_impl(Kind::Variants);
    impl->names = std::move(names);
    return Schema(std::move(impl));
}

Schema Schema::object(std::vector<Field> fields) {
    auto impl = make_impl(Kind::Object);
    impl->fields = std::move(fields);
    return Schema(std::move(impl));
}

Schema Schema::array(Schema element) {
    auto impl = make_impl(Kind::Array);
    impl->element = std::move(element.impl_);
    return Schema(std::move(impl));
}

// Copies the base, which stays usable without the new check. Checks are appended, so those of the
// base run first. An empty one is dropped, which lets validate call each stored check untested.
Schema Schema::custom(Schema base, Check check) {
    auto impl = std::make_shared<Impl>(*base.impl_);
    if (check) impl->checks.push_back(std::move(check));
    return Schema(std::move(impl));
}

// Changes only the "expected ..." part of type errors; unknown variant names and failed checks
// keep their own texts.
Schema Schema::named(std::string type_name) && {
    auto impl = std::make_shared<Impl>(*impl_);
    impl->type_name = std::move(type_name);
    return Schema(std::move(impl));
}

std::string Schema::expected() const {
    if (!impl_->type_name.empty()) return impl_->type_name;
    switch (impl_->kind) {
        case Kind::Any: return "any value";
        case Kind::Boolean: return "a boolean";
        case Kind::String: return "a string";
        case Kind::Integer: return "an integer";
        case Kind::Number: return "a number";
        // Used when the value is not a string at all; a string outside the list gets the
        // unknown-variant message instead.
        case Kind::Variants: return "a string";
        case Kind::Object: return "a map";
        case Kind::Array: return "a sequence";
    }
    return "a value";
}

// Gives nothing when the value fits, else the first misfit found.
std::optional<std::string> Schema::validate(const Json& value) const {
    const Impl& s = *impl_;
    switch (s.kind) {
        case Kind::Any: break;
        case Kind::Boolean:
            if (!value.is_boolean()) return type_error(value, expected());
            break;
        case Kind::String:
            if (!value.is_string()) return type_error(value, expected());
            break;
        case Kind::Integer:
            // Signed and unsigned integers pass, but 5.0 is stored as floating point and fails;
            // Number accepts both.
            if (!value.is_number_integer()) return type_error(value, expected());
            break;
        case Kind::Number:
            if (!value.is_number()) return type_error(value, expected());
            break;
        case Kind::Variants: {
            if (!value.is_string()) return type_error(value, expected());
            const auto& text = value.get_ref<const std::string&>();
            bool known = false;
            for (const auto& name : s.names) known = known || name == text;
            if (!known) {
                std::vector<std::string_view> names(s.names.begin(), s.names.end());
                return unknown_variant_message(printable(text), names.data(), names.size());
            }
            break;
        }
        case Kind::Object: {
            if (!value.is_object()) return type_error(value, expected());
            for (const auto& field : s.fields) {
                auto it = value.find(field.name);
                // An optional field may be absent or null. A required one that is null still goes
                // to its schema, which refuses it unless the type is Any. Keys that are not
                // declared are ignored.
                if (it == value.end() || (!field.required && it->is_null())) {
                    if (field.required) return fmt::format("missing field `{}`", field.name);
                    continue;
                }
                if (auto err = field.schema.validate(*it)) return err;
            }
            break;
        }
        case Kind::Array: {
            if (!value.is_array()) return type_error(value, expected());
            // Wraps the shared element rules in a handle to reuse validate. An empty array passes
            // without using it.
            const Schema element(s.element);
            for (const auto& item : value) {
                if (auto err = element.validate(item)) return err;
            }
            break;
        }
    }
    // Reached only after the type test and, for objects and arrays, their contents have passed, so
    // a check can read the value as its declared type.
    for (const auto& check : s.checks) {
        if (auto err = check(value)) return err;
    }
    return std::nullopt;
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
        // Kept apart from the signed case: 18446744073709551615 does not fit an int64_t.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case Json::value_t::string: return fmt::format("string \"{}\"", printable(value.get_ref<const std::string&>()));
        // Arrays and objects are named by kind only, so their contents do not end up in the error.
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: return "invalid JSON";
    }
    return "unknown value";
}

void Dispatcher::add(std::string name, Runs runs, std::vector<Arg> args, Body body) {
    // Adding a name again replaces the earlier command.
    commands_.insert_or_assign(std::move(name), Command{runs, std::move(args), std::move(body)});
}

const Dispatcher::Command* Dispatcher::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

// Empty for an unknown name. invoke does not consult this value: it calls the body on the calling
// thread either way.
std::optional<Runs> Dispatcher::runs(std::string_view name) const {
    const Command* command = find(name);
    if (command == nullptr) return std::nullopt;
    return command->runs;
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, command] : commands_) out.push_back(name);
    return out;
}

std::optional<Error> Dispatcher::check_args(std::string_view name, const Command& command, const Json& args) const {
    // Null stands for no arguments and suits a command that declares none. An array or a number is
    // refused even there.
    if (!args.is_null() && !args.is_object()) {
        return Error(fmt::format("invalid args for command `{}`: expected an object of named arguments, found {}", name,
                                 describe_json_value(args)));
    }
    for (const auto& arg : command.args) {
        const Json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(arg.name);
            if (it != args.end()) value = &*it;
        }
        // Every declared argument must be present; only fields inside an object can be optional.
        // An argument given as null counts as present and is judged by its schema.
        if (value == nullptr) {
            return Error(
                fmt::format("invalid args `{}` for command `{}`: missing required key `{}`", arg.name, name, arg.name));
        }
        if (auto err = arg.schema.validate(*value)) {
            return Error(fmt::format("invalid args `{}` for command `{}`: {}", arg.name, name, *err));
        }
    }
    return std::nullopt;
}

Result<Json> Dispatcher::check(std::string_view name, const Json& args) const {
    try {
        const Command* command = find(name);
        if (command == nullptr) return Error(fmt::format("command {} not found", printable(name)));
        if (auto err = check_args(name, *command, args)) return *err;
        // Success carries a null value, as no body ran to produce one.
        return Json(nullptr);
    } catch (const std::exception& e) {
        return Error(fmt::format("invalid args for command `{}`: {}", printable(name), printable(e.what())));
    }
}

Result<Json> Dispatcher::invoke(std::string_view name, const Json& args) const {
    const Command* command = find(name);
    if (command == nullptr) return Error(fmt::format("command {} not found", printable(name)));
    try {
        if (auto err = check_args(name, *command, args)) return *err;
        // Bodies receive an object even when the caller passed null, so they can look up keys
        // without testing for it first.
        static const Json empty_object = Json::object();
        return command->body(args.is_null() ? empty_object : args);
    } catch (const std::exception& e) {
        return Error(fmt::format("command `{}` failed: {}", name, printable(e.what())));
    } catch (...) {
        return Error(fmt::format("command `{}` failed", name));
    }
}

Result<Json> Dispatcher::invoke_text(std::string_view name, std::string_view args_json) const {
    // Looked up before parsing, so an unknown command is reported as such even when its arguments
    // are malformed.
    if (find(name) == nullptr) return Error(fmt::format("command {} not found", printable(name)));
    Json args;
    // Empty or blank text leaves `args` null, which invoke treats as no arguments.
    const bool blank = args_json.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank) {
        auto parsed = parse_bounded_json(args_json);
        if (!parsed.ok()) {
            return Error(fmt::format("invalid args for command `{}`: {}", name, printable(parsed.error().full_text())));
        }
        args = std::move(parsed).value();
    }
    return invoke(name, args);
}

}  // namespace orvel::commands
