/*
 * Registers three thin command bodies that pass the checked string arguments to the store and
 * return its result unchanged.
 */
#include "commands/kv_commands.h"

#include <string>

namespace orvel::commands {

void register_kv_commands(Dispatcher& dispatcher, const storage::KvStore& store) {
    // Returns a reference into `args` rather than a copy; `at` and `get_ref` throw on a missing or
    // non-string argument, which the schemas below reject first.
    auto text = [](const Json& args, const char* name) -> const std::string& {
        return args.at(name).get_ref<const std::string&>();
    };
    dispatcher.add("kv_get", Runs::MainThread, {{"key", Schema::string()}},
                   [&store, text](const Json& args) { return store.get(text(args, "key")); });
    dispatcher.add("kv_set", Runs::MainThread, {{"key", Schema::string()}, {"value", Schema::string()}},
                   [&store, text](const Json& args) { return store.set(text(args, "key"), text(args, "value")); });
    dispatcher.add("kv_remove", Runs::MainThread, {{"key", Schema::string()}},
                   [&store, text](const Json& args) { return store.remove(text(args, "key")); });
}

}  // namespace orvel::commands
