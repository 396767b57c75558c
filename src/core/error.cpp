#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace orvel {

Error Error::os(int errno_value) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(errno_value) + ")");
}

Error Error::last_os() { return os(errno); }

std::string Error::full_text() const {
    std::string text = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        text += ": ";
        text += c->message();
    }
    return text;
}

}  // namespace orvel
