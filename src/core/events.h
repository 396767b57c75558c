// Where the backend's named events go: the window forwards them to the page, the command line
// prints them. Events may be sent from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "core/error.h"

namespace orvel {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Best effort: an event that cannot be delivered is dropped, and the error says why (no page
    // is showing to receive it, the output is closed, ...). Callers log it or ignore it.
    virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace orvel
