// Where the backend's named events go: the window forwards them to the page, the command line
// prints them. Events may be sent from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace orvel {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Best effort: a sink that cannot deliver drops the event silently.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace orvel
