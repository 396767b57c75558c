// Environment switches that hold only while this program starts one of its own parts.
//
// Some libraries take their settings from the environment when they start: GTK when it opens the
// display, the web engine's processes when they are launched. The program sets such a switch for
// exactly that moment and takes it out again, so that programs started from it later (the browser
// a link opens) run with the environment the user gave. A switch the user set is left as it is.
// Main thread only: the environment is the process's.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace orvel::shell {

class StartSwitches {
public:
    // Each pair is a variable and the value it takes for the moment.
    explicit StartSwitches(std::initializer_list<std::pair<const char*, const char*>> switches);
    ~StartSwitches();

    StartSwitches(const StartSwitches&) = delete;
    StartSwitches& operator=(const StartSwitches&) = delete;

private:
    std::vector<std::string> set_here_;
};

}  // namespace orvel::shell
