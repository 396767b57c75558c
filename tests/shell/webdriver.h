// A small WebDriver client for end-to-end tests: starts WebKitWebDriver, opens one session on the
// real program (started with --automation) and speaks the W3C protocol over HTTP.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/desktop.h"

namespace orvel::testing {

// WebDriver's codes for the keys that are not characters (UTF-8 of U+E004 and so on).
namespace Key {
inline const std::string kTab = "\xEE\x80\x84";
inline const std::string kEnter = "\xEE\x80\x87";
inline const std::string kShift = "\xEE\x80\x88";
inline const std::string kSpace = "\xEE\x80\x8D";
inline const std::string kEnd = "\xEE\x80\x90";
inline const std::string kHome = "\xEE\x80\x91";
inline const std::string kLeft = "\xEE\x80\x92";
inline const std::string kUp = "\xEE\x80\x93";
inline const std::string kRight = "\xEE\x80\x94";
inline const std::string kDown = "\xEE\x80\x95";
}  // namespace Key

// The processes `parent` started (every thread's children).
std::vector<pid_t> children_of(pid_t parent);

class WebDriver {
public:
    using Json = nlohmann::json;

    // Starts the driver (its output, and the program's, go to `log_path`) and a session on `binary`.
    static Result<std::unique_ptr<WebDriver>> start(const std::string& binary, const std::vector<std::string>& args,
                                                    const std::string& log_path);
    // Starts the driver and a session on a program that already runs with --automation and
    // WEBKIT_INSPECTOR_SERVER=`target` ("127.0.0.1:port"); retries until the program listens or
    // `patience` has passed (a program that is still starting, or restarting).
    static Result<std::unique_ptr<WebDriver>> attach(const std::string& target, const std::string& log_path,
                                                     std::chrono::milliseconds patience);
    ~WebDriver();

    // The command's "value", or the driver's error as "<error>: <message>".
    Result<Json> get(const std::string& path);
    Result<Json> post(const std::string& path, const Json& body);
    // Runs `script` in the page and returns what it returns.
    Result<Json> execute(const std::string& script, const Json& args = Json::array());
    // Runs `script`; it finishes by calling its last argument with the result.
    Result<Json> execute_async(const std::string& script, const Json& args = Json::array());

    // The keyboard as a person uses it (W3C key actions, delivered to whatever has the focus):
    // each key is pressed and released in turn. A key is one character or one of `Key` below.
    Result<Json> press_keys(const std::vector<std::string>& keys);
    // Presses `key` while `modifier` (e.g. Key::kShift) is held.
    Result<Json> press_with(const std::string& modifier, const std::string& key);
    // Types `text` key by key (one key per character; UTF-8).
    Result<Json> type_keys(const std::string& text);

    // The program the driver started for the session (none when attached to a running one).
    const std::vector<pid_t>& programs() const { return programs_; }

private:
    WebDriver() = default;
    static Result<std::unique_ptr<WebDriver>> launch_driver(const std::vector<std::string>& options,
                                                            const std::string& log_path);
    Result<Json> request(const std::string& method, const std::string& url, const std::string& body);
    Result<Json> command(const std::string& method, const std::string& path, const Json& body);

    ChildProcess driver_;
    std::string base_;
    std::string session_;
    // The program the driver started for the session (none when attached to a running one).
    std::vector<pid_t> programs_;
};

}  // namespace orvel::testing
