// Errors are values: a message and an optional cause. The full text joins the message and every
// cause with ": ", so a caller adding context never loses what went wrong underneath.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace orvel {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // An operating-system failure: the system's message text followed by " (os error N)".
    static Error os(int errno_value);
    // The current errno, read at the call.
    static Error last_os();

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Message, then ": " and each cause in turn.
    std::string full_text() const;

    // A new error with `context` as its message and this one as the cause.
    Error context(std::string context_message) const& { return Error(std::move(context_message), *this); }
    Error context(std::string context_message) && { return Error(std::move(context_message), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// A value or an error. Small on purpose: no exceptions cross module boundaries, and a caller
// always decides what an error means to it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT(implicit)

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::shared_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace orvel
