/*
 * Asks the desktop portal over D-Bus for a screen cast of one monitor. open() connects to the
 * session bus and checks what the portal offers, start() goes through CreateSession, SelectSources
 * and Start, and open_pipewire_remote() then fetches the descriptor for that session, so they are
 * called in this order. Signals arrive through a private GMainContext that runs only while
 * request(), closed_by_portal() or the clean-up iterates it. close() ends the session and drops
 * the connection.
 */
#include "capture/pipewire/screencast_portal.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

namespace orvel::portal {

namespace {

constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Source types, cursor modes and persist modes of the ScreenCast interface.
constexpr uint32_t kSourceMonitor = 1;
// The modes are single bits: the portal reports a mask, such as 7 for all three, while the
// cursor_mode option takes one of them.
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kCursorMetadata = 4;
constexpr uint32_t kPersistUntilRevoked = 2;

// A method call answers within this time; the wait for the user's choice has no limit of its own.
constexpr int kCallTimeoutMs = 25'000;

// Owns the error that a GLib call fills in through &err.error. GLib expects the pointer to be null
// before a call, so one object can serve several calls only as long as none has failed.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error != nullptr) g_error_free(error);
    }
    // The remote error's own text, without GIO's "GDBus.Error:name: " prefix.
    std::string text() {
        if (error == nullptr) return "unknown error";
        if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
        return error->message;
    }
};

// Takes over one reference and drops it at the end of the scope. Copying is barred because two
// owners would release the same reference twice.
struct VariantRef {
    GVariant* v = nullptr;
    explicit VariantRef(GVariant* value) : v(value) {}
    ~VariantRef() {
        if (v != nullptr) g_variant_unref(v);
    }
    VariantRef(const VariantRef&) = delete;
    VariantRef& operator=(const VariantRef&) = delete;
};

// Gives names such as orvel_0a1b2c3d_0. The counter keeps tokens of one process apart even if the
// random part repeats, and the characters are all allowed in a D-Bus object path, where the token
// ends up.
std::string random_token() {
    static std::atomic<uint32_t> counter{0};
    std::random_device rd;
    return fmt::format("orvel_{:08x}_{}", rd(), counter.fetch_add(1));
}

}  // namespace

// Holds the connection and the state its signals change. GDBus delivers a signal to the context
// that was the thread's default at the time of subscribing, so callers of request() must have
// pushed this context first.
struct ScreenCastSession::Impl {
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    std::string sender;  // the unique name as request paths spell it
    std::string session_path;
    guint closed_subscription = 0;
    // Changes only when the context is iterated, so it can lag behind the portal until then.
    bool closed = false;
    uint32_t cursor_modes = 0;

    // One portal request: the Response signal of its object, caught from before the call.
    struct Pending {
        // Lives on the stack of request(), which therefore has to unsubscribe on each way out.
        // Once answered, results holds a reference that someone must release.
        bool answered = false;
        uint32_t code = 2;
        GVariant* results = nullptr;
    };

    ~Impl() {
        if (bus != nullptr) {
            // The callback holds a pointer to this object, so it is detached before anything else
            // is taken down.
            if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (context != nullptr) {
            // Let pending callbacks of the closed connection run out before the context goes.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_unref(context);
        }
    }

    // The path where the portal will put the request object, known before the call: sender 1_42
    // and token orvel_0a1b2c3d_0 give
    // /org/freedesktop/portal/desktop/request/1_42/orvel_0a1b2c3d_0.
    std::string request_path(const std::string& token) const {
        return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer user_data) {
        auto* pending = static_cast<Pending*>(user_data);
        // Two subscriptions may feed the same Pending. A second answer would overwrite results and
        // lose its reference.
        if (pending->answered) return;
        pending->answered = true;
        g_variant_get(parameters, "(u@a{sv})", &pending->code, &pending->results);
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer user_data) {
        static_cast<Impl*>(user_data)->closed = true;
    }

    // Blocks for the reply, without running the private context. The caller owns the returned
    // reply and must unref it; floating args are consumed. A reply of another type than reply_type
    // comes back as an error.
    Result<GVariant*> call(const char* path, const char* interface, const char* method, GVariant* args,
                           const GVariantType* reply_type) {
        GErrorText err;
        GVariant* reply = g_dbus_connection_call_sync(bus, kPortalBus, path, interface, method, args, reply_type,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err.error);
        if (reply == nullptr) return Error(err.text());
        return reply;
    }

    // Calls `method` with options that carry a fresh handle token and waits for its Response.
    // Gives the results on success; `failure` tells the kind of a failure.
    Result<GVariant*> request(const char* method, GVariant* leading_args_tuple_items[], size_t leading_count,
                              GVariantBuilder* options, const std::function<bool()>& should_stop, Failure& failure) {
        const std::string token = random_token();
        const std::string path = request_path(token);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

        Pending pending;
        // Subscribed before the call goes out, so even an answer sent at once, as with a restored
        // choice, is not missed.
        const guint subscription =
            g_dbus_connection_signal_subscribe(bus, kPortalBus, kRequest, "Response", path.c_str(), nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_response, &pending, nullptr);

        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
        // Adding them to the tuple takes over the floating references, so callers of request() do
        // not release their leading arguments.
        for (size_t i = 0; i < leading_count; ++i) g_variant_builder_add_value(&args, leading_args_tuple_items[i]);
        g_variant_builder_add_value(&args, g_variant_builder_end(options));
        // This reply just names the request object; the outcome comes later in the Response
        // signal.
        auto reply = call(kPortalPath, kScreenCast, method, g_variant_builder_end(&args), G_VARIANT_TYPE("(o)"));
        if (!reply.ok()) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            failure = Failure::Other;
            return Error(fmt::format("{} failed", method), reply.error());
        }
        const char* handle = nullptr;
        g_variant_get(reply.value(), "(&o)", &handle);
        // Copied because handle points into the reply, which is released on the next line.
        const std::string handle_path = handle != nullptr ? handle : "";
        g_variant_unref(reply.value());
        // Portals older than the handle token scheme answer on a path of their own choosing.
        guint late_subscription = 0;
        if (handle_path != path && !pending.answered) {
            late_subscription =
                g_dbus_connection_signal_subscribe(bus, kPortalBus, kRequest, "Response", handle_path.c_str(), nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, on_response, &pending, nullptr);
        }

        bool aborted = false;
        while (!pending.answered) {
            if (should_stop && should_stop()) {
                aborted = true;
                break;
            }
            // Wakes at least every 100 ms to look at the stop request.
            GSource* tick = g_timeout_source_new(100);
            // The timer removes itself after firing, so each round makes a new one. Without it the
            // blocking iteration below would sleep until some signal came, and should_stop would
            // not be asked.
            g_source_set_callback(
                tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, context);
            g_main_context_iteration(context, TRUE);
            // Another event may have ended the iteration before the timer fired, so it is taken
            // out of the context here in any case.
            g_source_destroy(tick);
            g_source_unref(tick);
            // With the bus gone no Response can come, and the loop would otherwise go on until
            // should_stop.
            if (g_dbus_connection_is_closed(bus)) break;
        }
        // From here on pending is no longer reachable from a callback and may leave the stack.
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (late_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, late_subscription);

        if (aborted) {
            // Takes the dialog away; the answer no longer matters.
            if (auto closed_reply = call(handle_path.c_str(), kRequest, "Close", nullptr, nullptr); closed_reply.ok())
                g_variant_unref(closed_reply.value());
            failure = Failure::Aborted;
            return Error("the screen selection was abandoned");
        }
        if (!pending.answered) {
            failure = Failure::Other;
            return Error("the connection to the session bus was lost");
        }
        // Response code 0 is success, and the reference to the results passes to the caller. Code
        // 1 means that the user cancelled; other codes count as a refusal.
        if (pending.code == 0) return pending.results;
        if (pending.results != nullptr) g_variant_unref(pending.results);
        if (pending.code == 1) {
            failure = Failure::Cancelled;
            return Error("the screen selection was cancelled");
        }
        failure = Failure::Refused;
        return Error(fmt::format("the desktop portal refused {} (response {})", method, pending.code));
    }
};

// Sets up the context, the connection and the sender name, then reads the portal's properties. It
// shows no dialog and creates no session; that is left to start().
Result<std::unique_ptr<ScreenCastSession>> ScreenCastSession::open() {
    auto session = std::unique_ptr<ScreenCastSession>(new ScreenCastSession());
    session->impl_ = std::make_unique<Impl>();
    Impl& s = *session->impl_;
    s.context = g_main_context_new();
    g_main_context_push_thread_default(s.context);
    // Declared after the session, so on every return it is popped before a failed session can
    // release the context.
    struct PopContext {
        GMainContext* c;
        ~PopContext() { g_main_context_pop_thread_default(c); }
    } pop{s.context};

    GErrorText err;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
    if (address == nullptr) {
        session->failure_ = Failure::Unavailable;
        return Error("no session bus to reach the desktop portal", Error(err.text()));
    }
    // A connection of its own rather than the shared one from g_bus_get_sync, so ~Impl may close
    // it. The message-bus flag makes GIO register with the bus, which is what yields the unique
    // name read below.
    s.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.error);
    g_free(address);
    if (s.bus == nullptr) {
        session->failure_ = Failure::Unavailable;
        return Error("cannot connect to the session bus", Error(err.text()));
    }
    // Losing the bus must not end the whole process; request() notices a closed connection by
    // itself.
    g_dbus_connection_set_exit_on_close(s.bus, FALSE);
    std::string unique = g_dbus_connection_get_unique_name(s.bus);
    // Request paths spell the unique name without the colon and with underscores for dots: :1.42
    // becomes 1_42.
    if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
    for (char& c : unique) {
        if (c == '.') c = '_';
    }
    s.sender = unique;

    // Reading the interface's properties also tells whether there is a portal with a screen cast.
    auto read_u = [&](const char* name) -> Result<uint32_t> {
        // Get wraps the value in a variant, so it is unpacked twice. A property that is not a
        // uint32 reads as 0, while a failed call is an error.
        auto reply = s.call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"));
        if (!reply.ok()) return reply.error();
        GVariant* inner = nullptr;
        g_variant_get(reply.value(), "(v)", &inner);
        g_variant_unref(reply.value());
        uint32_t value = 0;
        if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) value = g_variant_get_uint32(inner);
        if (inner != nullptr) g_variant_unref(inner);
        return value;
    };
    auto version = read_u("version");
    if (!version.ok()) {
        session->failure_ = Failure::Unavailable;
        return Error("the desktop portal offers no screen cast", version.error());
    }
    session->version_ = version.value();
    auto sources = read_u("AvailableSourceTypes");
    // Only a mask that was read and lacks the monitor bit rules the portal out; if the property
    // cannot be read, start() still gets its try.
    if (sources.ok() && (sources.value() & kSourceMonitor) == 0) {
        session->failure_ = Failure::Unavailable;
        return Error("the desktop portal's screen cast cannot capture a monitor");
    }
    auto cursors = read_u("AvailableCursorModes");
    // With 0, start() leaves the cursor_mode option out and the portal uses its own default.
    s.cursor_modes = cursors.ok() ? cursors.value() : 0;
    return session;
}

ScreenCastSession::~ScreenCastSession() { close(); }

// Runs the three portal steps in order, each waiting for its Response, and stops at the first
// failure with its kind in failure_. It blocks for as long as the user takes to choose, unless
// should_stop ends it. It needs a session that close() has not been called on.
Result<ScreenCastStream> ScreenCastSession::start(const std::string& restore_token,
                                                  const std::function<bool()>& should_stop) {
    Impl& s = *impl_;
    // Makes the signals subscribed to below arrive in the context that request() iterates.
    g_main_context_push_thread_default(s.context);
    struct PopContext {
        GMainContext* c;
        ~PopContext() { g_main_context_pop_thread_default(c); }
    } pop{s.context};
    failure_ = Failure::None;

    // 1. The session.
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        // Names the session object. It is separate from the handle token that request() adds for
        // the request object.
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(random_token().c_str()));
        auto results = s.request("CreateSession", nullptr, 0, &options, should_stop, failure_);
        if (!results.ok()) return results.error();
        VariantRef owned(results.value());
        const char* handle = nullptr;
        // The &s format borrows the string from the results, so it is copied into session_path
        // while owned still holds them.
        if (!g_variant_lookup(owned.v, "session_handle", "&s", &handle) || handle == nullptr) {
            failure_ = Failure::Other;
            return Error("the desktop portal created a session without a handle");
        }
        s.session_path = handle;
        // Possible only now that the session's path is known. The callback merely sets closed,
        // which closed_by_portal() reports.
        s.closed_subscription =
            g_dbus_connection_signal_subscribe(s.bus, kPortalBus, kSession, "Closed", s.session_path.c_str(), nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, Impl::on_closed, &s, nullptr);
    }

    // 2. One monitor, the cursor in the picture, the choice kept until revoked.
    ScreenCastStream stream;
    {
        // Prefers a cursor already in the picture, then one sent as metadata, then none. A mask of
        // 7 gives embedded, while 5 (hidden and metadata) gives metadata and leaves
        // cursor_embedded unset.
        uint32_t cursor_mode = 0;
        if (s.cursor_modes & kCursorEmbedded) {
            cursor_mode = kCursorEmbedded;
            stream.cursor_embedded = true;
        } else if (s.cursor_modes & kCursorMetadata) {
            cursor_mode = kCursorMetadata;
        } else if (s.cursor_modes & kCursorHidden) {
            cursor_mode = kCursorHidden;
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        if (cursor_mode != 0) g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor_mode));
        // The ScreenCast interface has persist_mode and restore_token from version 4 on, so older
        // portals are not sent them.
        if (version_ >= 4) {
            g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (!restore_token.empty())
                g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token.c_str()));
        }
        GVariant* leading[] = {g_variant_new_object_path(s.session_path.c_str())};
        auto results = s.request("SelectSources", leading, 1, &options, should_stop, failure_);
        if (!results.ok()) return results.error();
        // Success is all that matters in this step; the results still carry a reference to
        // release.
        g_variant_unref(results.value());
    }

    // 3. Start: the dialog, unless the restore token stands for an earlier choice.
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        GVariant* leading[] = {g_variant_new_object_path(s.session_path.c_str()), g_variant_new_string("")};
        auto results = s.request("Start", leading, 2, &options, should_stop, failure_);
        if (!results.ok()) return results.error();
        VariantRef owned(results.value());
        const char* token = nullptr;
        // The token is optional in the answer: without one, stream.restore_token stays as it was
        // made.
        if (g_variant_lookup(owned.v, "restore_token", "&s", &token) && token != nullptr) stream.restore_token = token;
        GVariant* streams = g_variant_lookup_value(owned.v, "streams", G_VARIANT_TYPE("a(ua{sv})"));
        // The list can be absent or empty even though the request succeeded, and there would be no
        // node to connect to. An empty list still has to be released here, as no VariantRef owns
        // it yet.
        if (streams == nullptr || g_variant_n_children(streams) == 0) {
            if (streams != nullptr) g_variant_unref(streams);
            failure_ = Failure::Other;
            return Error("the desktop portal started a screen cast without a stream");
        }
        VariantRef streams_owned(streams);
        GVariant* properties = nullptr;
        // Only the first stream is read, since SelectSources asked for a single source. The @
        // format yields the properties as a new reference, owned by the next line.
        g_variant_get_child(streams, 0, "(u@a{sv})", &stream.node_id, &properties);
        VariantRef properties_owned(properties);
        int32_t w = 0;
        int32_t h = 0;
        // The size is optional too, and is taken only when both sides are positive; otherwise the
        // stream's width and height are left alone.
        if (g_variant_lookup(properties, "size", "(ii)", &w, &h) && w > 0 && h > 0) {
            stream.width = w;
            stream.height = h;
        }
    }
    return stream;
}

// Needs the session path from a successful start(). The descriptor comes straight in the method's
// reply, so there is no request object and no Response to wait for. The caller owns the result and
// must close it or pass it on.
Result<int> ScreenCastSession::open_pipewire_remote() {
    Impl& s = *impl_;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GErrorText err;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        s.bus, kPortalBus, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", s.session_path.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &err.error);
    if (reply == nullptr) return Error("OpenPipeWireRemote failed", Error(err.text()));
    gint32 index = -1;
    // The h value is not a descriptor but an index into the list that came with the message.
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds != nullptr) {
        fd = g_unix_fd_list_get(fds, index, &err.error);  // a duplicate that we own
        // Releasing the list closes its own descriptors, not the duplicate.
        g_object_unref(fds);
    }
    // Covers both a reply without a descriptor list and an index that could not be fetched.
    if (fd < 0) return Error("the desktop portal handed over no PipeWire connection");
    return fd;
}

// Handles the signals that have arrived since the last look, without blocking, and then reports
// the flag. Unless it is called now and again, a Closed signal stays queued and unseen.
bool ScreenCastSession::closed_by_portal() {
    Impl& s = *impl_;
    if (s.context == nullptr) return false;
    // Fails if another thread is running the context; the flag is then returned as it stands.
    if (g_main_context_acquire(s.context)) {
        while (g_main_context_iteration(s.context, FALSE)) {
        }
        g_main_context_release(s.context);
    }
    return s.closed;
}

// May be called more than once: the first call resets impl_, so later ones, the destructor's
// included, return at once. The other methods use impl_ unchecked and must not follow it.
void ScreenCastSession::close() {
    if (!impl_) return;
    Impl& s = *impl_;
    // Close is sent only if there is a session, the portal has not ended it already and the bus is
    // still there.
    if (!s.session_path.empty() && !s.closed && s.bus != nullptr && !g_dbus_connection_is_closed(s.bus)) {
        // Waits 2 seconds at most, less than other calls, and ignores a failure because the
        // connection is dropped next anyway.
        GVariant* reply = g_dbus_connection_call_sync(s.bus, kPortalBus, s.session_path.c_str(), kSession, "Close",
                                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    s.session_path.clear();
    // Runs ~Impl, which unsubscribes, closes the bus connection and drains the context.
    impl_.reset();
}

}  // namespace orvel::portal
