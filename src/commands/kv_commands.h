// The page's key-value commands: `kv_get`, `kv_set` and `kv_remove`, each taking a string `key`
// (and `kv_set` a string `value`) and answering as storage::KvStore does: the stored text or null,
// or the store's error text.
#pragma once

#include "commands/dispatcher.h"
#include "storage/kv_store.h"

namespace orvel::commands {

// Adds the three commands (main thread). `store` must outlive the dispatcher's use.
void register_kv_commands(Dispatcher& dispatcher, const storage::KvStore& store);

}  // namespace orvel::commands
