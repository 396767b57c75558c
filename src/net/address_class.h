// How far inside the user's own world an IP address lies, in the order browsers use to keep pages
// of the internet away from private networks: the public internet, then private and link-local
// networks, then this machine. A request may be sent on to an address as private as the one it
// started from, never to a more private one.
//
//   address_class("10.1.2.3")          // Private
//   host_address_class("[::1]")        // Loopback (a URL's host, IPv6 in brackets)
//   host_address_class("example.com")  // none: a name is judged by what it resolves to
//   resolve_address_classes({"turn.example.com"}, 2s)  // the classes of each name's addresses
//
// Threads: every function may be called from any thread; all but resolve_address_classes are pure.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::net {

// Ordered: each class is more private than the one before it.
enum class AddressClass {
    Public,    // any address not named below
    Private,   // 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier NAT), 169.254/16 and fe80::/10
               // (link-local), fc00::/7 (unique local), fec0::/10 (old site-local)
    Loopback,  // 127/8, ::1, and 0.0.0.0/8 and ::, which reach this machine too
};

// Whether `to` is more private than `from`.
constexpr bool more_private(AddressClass to, AddressClass from) {
    return static_cast<int>(to) > static_cast<int>(from);
}

// "the public internet", "a private network", "this machine": for error texts.
const char* where_text(AddressClass c);

// The class of a socket address (IPv4 or IPv6; an IPv4-mapped IPv6 address counts as its IPv4
// address). Another family counts as Public.
AddressClass address_class(const sockaddr* address);

// The class of an IP address in text ("10.1.2.3", "::1", "::ffff:127.0.0.1"); none when the
// text is not one.
std::optional<AddressClass> address_class(std::string_view ip);

// The class of a URL's host as the URL parser writes it (lower case, IPv6 in brackets, an IPv6
// zone after "%"): an address literal's class; Loopback for "localhost" and names under
// ".localhost", which never leave this machine; none for any other name.
std::optional<AddressClass> host_address_class(std::string_view host);

// The classes of the addresses each of `hosts` has (a literal its own class, a name what the
// system's resolver gives it), looked up at once and waited for at most `limit` in all. A name
// that does not resolve, or not within the limit, has no classes. One row per host, in order.
std::vector<std::vector<AddressClass>> resolve_address_classes(const std::vector<std::string>& hosts,
                                                               std::chrono::milliseconds limit);

}  // namespace orvel::net
