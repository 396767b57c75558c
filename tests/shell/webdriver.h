// A small WebDriver client for end-to-end tests: starts WebKitWebDriver, opens one session on the
// real program (started with --automation) and speaks the W3C protocol over HTTP.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/desktop.h"

namespace orvel::testing {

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

private:
    WebDriver() = default;
    static Result<std::unique_ptr<WebDriver>> launch_driver(const std::vector<std::string>& options,
                                                            const std::string& log_path);
    Result<Json> request(const std::string& method, const std::string& url, const std::string& body);
    Result<Json> command(const std::string& method, const std::string& path, const Json& body);

    ChildProcess driver_;
    std::string base_;
    std::string session_;
};

}  // namespace orvel::testing
