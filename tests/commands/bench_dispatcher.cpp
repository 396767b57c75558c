// Prints the cost of checking and dispatching a command from its JSON text, as the bridge does.
#include "commands/dispatcher.h"
#include "commands/stream_commands.h"

#include <chrono>
#include <cstdio>

// Times 200000 calls for each row and prints the mean, so rows can be compared with one another.
int main() {
    using namespace orvel;
    using namespace orvel::commands;
    Dispatcher d;
    d.add("kv_get", Runs::MainThread, {{"key", Schema::string()}},
          [](const Json& args) -> Result<Json> { return Json(args.at("key")); });
    // The body decodes the checked arguments and drops the outcome, so a successful row's time
    // includes that decoding as well as the check.
    d.add("start_stream", Runs::Async, {{"args", start_args_schema()}}, [](const Json& args) -> Result<Json> {
        (void)start_args_from_json(args.at("args"));
        return Json(nullptr);
    });
    struct Row {
        const char* name;
        const char* text;
    };
    // p720 is not a known quality, so the last row times a refused call and prints error.
    const Row rows[] = {
        {"kv_get", R"({"key":"orvelstream.session"})"},
        {"start_stream",
         R"({"args":{"access_token":"eyJhbGciOi.x.y","whip_url":"https://ingest.example/whip/abc","quality":"p1080"}})"},
        {"start_stream", R"({"args":{"access_token":"t","whip_url":"https://x","quality":"p720"}})"},
    };
    for (const Row& row : rows) {
        const int n = 200000;
        size_t ok = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) ok += d.invoke_text(row.name, row.text).ok() ? 1 : 0;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A row says ok only if all n calls succeeded. Seconds become microseconds per call: 0.5 s
        // over 200000 calls gives 0.5 / 200000 * 1e6 = 2.50.
        std::printf("%-13s %-5s %.2f us per call\n", row.name, ok == static_cast<size_t>(n) ? "ok" : "error",
                    elapsed / n * 1e6);
    }
    return 0;
}
