// Input: a command name, a newline, then the argument text exactly as a page would send it.
#include "commands/dispatcher.h"
#include "commands/stream_commands.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace orvel;
using namespace orvel::commands;

class Session : public StreamSession {
public:
    void stop() override {}
};

// Starts succeed or fail depending on the URL, so both ends of start_stream run.
class StandInPublisher : public Publisher {
public:
    Result<std::unique_ptr<StreamSession>> start_publisher(std::shared_ptr<EventSink>, const StartArgs& args) override {
        if (args.whip_url.rfind("https://", 0) != 0) return Error("bad whip_url", Error("not an absolute URL"));
        return std::unique_ptr<StreamSession>(std::make_unique<Session>());
    }
};

// A body only ever sees arguments that passed the check; anything else is a dispatcher bug.
void require(bool condition) {
    if (!condition) std::abort();
}

Dispatcher& dispatcher() {
    static StandInPublisher publisher;
    static StreamState state;
    static Dispatcher* d = [] {
        auto* out = new Dispatcher();
        register_stream_commands(*out, publisher, nullptr, state);
        auto need_string = [](std::initializer_list<const char*> keys) {
            return [keys = std::vector<std::string>(keys.begin(), keys.end())](const Json& args) -> Result<Json> {
                require(args.is_object());
                for (const auto& k : keys) require(args.contains(k) && args.at(k).is_string());
                return Json(nullptr);
            };
        };
        out->add("set_tray_streaming", Runs::MainThread, {{"state", Schema::string()}}, need_string({"state"}));
        out->add("kv_get", Runs::MainThread, {{"key", Schema::string()}}, need_string({"key"}));
        out->add("kv_set", Runs::MainThread, {{"key", Schema::string()}, {"value", Schema::string()}},
                 need_string({"key", "value"}));
        out->add("kv_remove", Runs::MainThread, {{"key", Schema::string()}}, need_string({"key"}));
        out->add("check_screen_permission", Runs::MainThread, {}, need_string({}));
        out->add("nested", Runs::MainThread,
                 {{"list", Schema::array(Schema::object({{"n", Schema::integer()}, {"m", Schema::number(), false}}))}},
                 [](const Json& args) -> Result<Json> {
                     for (const auto& item : args.at("list")) require(item.at("n").is_number_integer());
                     return Json(nullptr);
                 });
        return out;
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view name = newline == std::string_view::npos ? input : input.substr(0, newline);
    const std::string_view args = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    auto result = dispatcher().invoke_text(name, args);
    if (!result.ok()) {
        // The page receives this text inside JSON: it must always serialise.
        (void)Json(result.error().full_text()).dump();
    } else {
        (void)result.value().dump();
    }
    // The parsed form through invoke(), when it parses.
    Json parsed = Json::parse(args, nullptr, false);
    if (!parsed.is_discarded()) (void)dispatcher().invoke(name, parsed);
    (void)dispatcher().runs(name);
    return 0;
}
