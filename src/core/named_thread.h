// Threads with names that show in ps, top and debuggers. Every thread this program names starts
// with "orvelstream-". Callers use the full name in their logs and errors; Linux keeps 15
// characters of a thread's name and refuses longer ones outright, so the kernel gets the first 15
// ("orvelstream-video" shows as "orvelstream-vid", "orvelstream-rtcp" as "orvelstream-rtc").
// Names are chosen so that those first 15 characters stay distinct.
//
// Thread creation is the one place the standard library reports failure by exception; here it
// becomes an error value with the system's text, e.g. "Resource temporarily unavailable (os error
// 11)".
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"

namespace orvel {

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// Starts `body` on a new thread named `name` (which must outlive the thread's start: a literal).
template <class Body>
Result<std::thread> start_named_thread(const char* name, Body body) {
    try {
        return std::thread([name, body = std::move(body)]() mutable {
            set_current_thread_name(name);
            body();
        });
    } catch (const std::system_error& e) {
        return Error::os(e.code().value());
    }
}

}  // namespace orvel
