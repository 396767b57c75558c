// Text that stays out of core dumps: a secret the program holds for long (a bearer token, the WHIP
// address with its publishing credential, TURN credentials) lives in pages of its own that the
// kernel leaves out of a core dump (MADV_DONTDUMP), and is wiped before those pages go back.
//
//   SecretText token(value);         // copies `value` into its own pages
//   use(token.view());               // a view, no copy; c_str() for C functions
//
// Why not the other way, marking the whole process not dumpable while a secret is held: the
// desktop portal (screen casts on Wayland, links in a sandbox) refuses every call from a process
// that is not dumpable ("Portal operation not allowed: Unable to open /proc/<pid>/root", seen with
// xdg-desktop-portal 1.16), and the window holds a secret whenever it streams. The cost here is a
// page of memory per secret and some tens of microseconds to make and release one (45 to 78 µs
// against 11 to 53 ns for a std::string, bench_secret_text on a busy 2-core machine): a program
// makes a handful.
//
// Only these bytes are covered: copies a library makes of a secret it is handed (libcurl's request
// headers, the TURN credentials inside the WebRTC stack) are the library's.
//
// Threads: like std::string; an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    SecretText(const SecretText& other) : SecretText(other.view()) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
    const char* c_str() const { return data_ != nullptr ? data_ : ""; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // A copy in ordinary memory, for an interface that takes no other kind.
    std::string str() const { return std::string(view()); }

    bool operator==(std::string_view other) const { return view() == other; }

    // Whether the pages are kept out of core dumps (false where the system does not allow it; the
    // text is still wiped on release).
    bool kept_out_of_dumps() const { return out_of_dumps_; }

private:
    void release();

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
    bool out_of_dumps_ = false;
};

}  // namespace orvel
