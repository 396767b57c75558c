// The WHIP server of the user's own: the rules its address and token meet, where the program keeps
// them, what the page may see of them, and the three commands that save, show and forget them.
//
// The address (its path and query often carry the publishing credential) and the bearer token are
// credentials. The page hands them over once, to `save_whip_destination`, and from then on sees
// only the server's host, whether a token is set and where both are kept; `start_stream` with the
// destination "whip_server" fills them in itself (stream_commands.h). They are kept in the
// desktop's keyring (the Secret Service, behind `Keyring`), or, where no Secret Service answers,
// in a private key-value store of their own (folder 0700, file 0600) that the page's kv commands
// cannot reach. No log line, error text or command result carries either.
//
// Commands (all Runs::Async: a keyring may have to be unlocked first, and that waits for the user):
//   get_whip_destination                                 -> the view below
//   save_whip_destination {whip_url, bearer_token}       -> the view of what was saved
//   forget_whip_destination                              -> the view of nothing saved
// The view: {"saved": bool, "host": text (when saved), "token_set": bool (when saved),
//            "kept_in": "keyring" | "file"} — where the settings are, or where a save would put them.
//
// Error texts (the page shows them as they stand): kAddressNotUrl, kAddressNotSecure, kTokenNotUsable,
// kNothingSaved, kUnreadable; keyring failures read "the keyring: " and the Secret Service's message.
//
// Threads: any; one lock orders every use of the store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/stream_commands.h"
#include "core/error.h"
#include "storage/kv_store.h"

namespace orvel::commands {

inline constexpr std::string_view kAddressNotUrl = "Enter the server's full WHIP address, starting with https://";
inline constexpr std::string_view kAddressNotSecure = "Use https, or http only for a server on this machine";
inline constexpr std::string_view kTokenNotUsable = "The token must be one run of visible characters, without spaces";
inline constexpr std::string_view kNothingSaved = "No WHIP server of your own is saved";
inline constexpr std::string_view kUnreadable =
    "The saved WHIP server's settings cannot be read: forget them and save again";

// The address rule of `orvelstream publish`: an absolute http(s) URL with a host; https, or plain
// http only to this machine (net::is_loopback_host).
Status check_whip_server_address(std::string_view url);
// A token fit for an Authorization header: empty (none), or one run of visible ASCII characters.
Status check_bearer_token(std::string_view token);
// What the page and the tray may show of an address: its host, with the port when it is not the
// scheme's own ("whip.example.org", "127.0.0.1:8889"); "" for a text that does not parse.
std::string shown_host(std::string_view url);

enum class KeptIn { Keyring, File };

// The desktop's keyring as this program uses it: one item of the program's own schema holding the
// server's settings as one secret text. The Secret Service implementation lives in the shell.
class Keyring {
public:
    virtual ~Keyring() = default;
    // Whether a Secret Service answers now (asked afresh each time: one may start later).
    virtual bool available() = 0;
    // The secret, or none when no item is stored.
    virtual Result<std::optional<std::string>> load() = 0;
    // Stores (or replaces) the item; `host` may name it in the keyring's own list.
    virtual Status save(std::string_view secret, std::string_view host) = 0;
    // Removes the item; none stored counts as done.
    virtual Status forget() = 0;
};

// Where the server's settings are kept: the keyring when one answers, else the private file store.
class WhipServerStore {
public:
    // The key of the settings in the file store.
    static constexpr std::string_view kFileKey = "whip-server";

    // `keyring` may be null (no Secret Service support at all); it must outlive the store.
    WhipServerStore(Keyring* keyring, storage::KvStore file_store);

    // The saved server and where it is kept, or none.
    Result<std::optional<std::pair<OwnWhipServer, KeptIn>>> load();
    // Checks both rules, then keeps the settings: in the keyring when one answers (a copy left in
    // the file by an earlier save is removed), else in the file.
    Result<KeptIn> save(const OwnWhipServer& server);
    // Removes the settings from the keyring and from the file.
    Status forget();
    // Where a save would keep them now.
    KeptIn where();

    // `start_stream`'s source for the destination: the saved server or kNothingSaved.
    Result<OwnWhipServer> own_server();

private:
    bool keyring_answers();

    std::mutex mutex_;
    Keyring* keyring_;
    storage::KvStore file_store_;
};

// The storage of the file store: `kv` inside this folder of the application-data folder, apart
// from the store the page's kv commands use.
inline constexpr std::string_view kPrivateStoreFolder = "credentials";
storage::KvStore private_file_store();

// The page's view (see the top of this file).
Json whip_destination_view(const std::optional<OwnWhipServer>& saved, KeptIn kept_in);

// Adds the three commands. `store` must outlive the dispatcher's use.
void register_whip_destination_commands(Dispatcher& dispatcher, WhipServerStore& store);

}  // namespace orvel::commands
