/*
 * Sorts addresses into public, private and loopback, whether they come as socket addresses, text
 * or URL hosts. Every address ends up in ipv4_class or ipv6_class, which hold the ranges. Address
 * literals and localhost names are answered from their text alone; other names go to the system's
 * resolver, each on a detached thread that hands its result back through a block shared with the
 * waiting caller.
 */
#include "net/address_class.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/ascii.h"
#include "core/named_thread.h"

namespace orvel::net {
namespace {

AddressClass ipv4_class(uint32_t host_order) {
    const auto in = [host_order](uint32_t net, int bits) {
        return (host_order >> (32 - bits)) == (net >> (32 - bits));
    };
    if (in(0x7F000000, 8) || in(0x00000000, 8)) return AddressClass::Loopback;
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xA9FE0000, 16)) {
        return AddressClass::Private;
    }
    return AddressClass::Public;
}

AddressClass ipv6_class(const in6_addr& a) {
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        return ipv4_class((uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) |
                          (uint32_t{a.s6_addr[14]} << 8) | a.s6_addr[15]);
    }
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return AddressClass::Loopback;
    const uint8_t first = a.s6_addr[0];
    const uint8_t second = a.s6_addr[1];
    // The mask drops the lowest bit, so both fc and fd as first byte match.
    const bool unique_local = (first & 0xFE) == 0xFC;
    const bool link_or_site_local = first == 0xFE && (second & 0x80) == 0x80;  // fe80::/10 and fec0::/10
    return unique_local || link_or_site_local ? AddressClass::Private : AddressClass::Public;
}

// A name's addresses, looked up by the system's resolver.
std::vector<AddressClass> resolve_one(const std::string& host) {
    if (auto literal = host_address_class(host)) return {*literal};
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike; naming one socket type keeps the resolver from listing each
    // address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
    std::vector<AddressClass> classes;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) classes.push_back(address_class(a->ai_addr));
    ::freeaddrinfo(found);
    return classes;
}

}  // namespace

const char* where_text(AddressClass c) {
    switch (c) {
        case AddressClass::Public: return "the public internet";
        case AddressClass::Private: return "a private network";
        case AddressClass::Loopback: return "this machine";
    }
    // Reached only by a value outside the enum.
    return "the public internet";
}

AddressClass address_class(const sockaddr* address) {
    if (address == nullptr) return AddressClass::Public;
    if (address->sa_family == AF_INET) {
        // Socket addresses are in network byte order, while the range shifts need host order.
        return ipv4_class(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) return ipv6_class(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return AddressClass::Public;
}

std::optional<AddressClass> address_class(std::string_view ip) {
    // "fe80::1%eth0" is looked at as "fe80::1"; without a "%", find gives npos and the whole text
    // stays. The copy also supplies the NUL that inet_pton needs.
    const std::string text(ip.substr(0, ip.find('%')));  // a zone names the interface, not the address
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ipv4_class(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ipv6_class(v6);
    return std::nullopt;
}

std::optional<AddressClass> host_address_class(std::string_view host) {
    const std::string lower = ascii_lower(host);
    // The dot in the suffix keeps out names such as "mylocalhost"; the forms ending in a dot are
    // the same names written fully qualified.
    if (lower == "localhost" || lower.ends_with(".localhost") || lower == "localhost." ||
        lower.ends_with(".localhost.")) {
        return AddressClass::Loopback;
    }
    // IPv6 is recognised only in brackets: a bare "::1" gives none here.
    if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
        return address_class(std::string_view(lower).substr(1, lower.size() - 2));
    }
    // inet_pton takes only the dotted quad; the URL parser writes every IPv4 form as one.
    in_addr v4{};
    if (::inet_pton(AF_INET, lower.c_str(), &v4) == 1) return ipv4_class(ntohl(v4.s_addr));
    return std::nullopt;
}

std::vector<std::vector<AddressClass>> resolve_address_classes(const std::vector<std::string>& hosts,
                                                               std::chrono::milliseconds limit) {
    // The system's resolver has no time limit of its own that the caller sets, so each name is
    // looked up on a thread of its own; what has not come by the limit counts as not resolving,
    // and its thread finishes into a result nobody reads any more.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::vector<std::vector<AddressClass>> rows;
        std::vector<bool> answered;
        size_t left = 0;
    };
    // Each worker holds the block too, so one that finishes after this function has returned still
    // writes to live memory.
    auto shared = std::make_shared<Shared>();
    shared->rows.resize(hosts.size());
    shared->answered.resize(hosts.size(), false);
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (auto literal = host_address_class(hosts[i])) {
            shared->rows[i] = {*literal};
            shared->answered[i] = true;
            continue;
        }
        {
            std::lock_guard lock(shared->mutex);
            // Counted before the thread starts; otherwise a quick worker could take the unsigned
            // count below zero.
            ++shared->left;
        }
        auto started = start_named_thread("orvelstream-dns", [shared, i, host = hosts[i]] {
            // Looked up before taking the lock, so a slow name does not hold up the others.
            std::vector<AddressClass> classes = resolve_one(host);
            std::lock_guard lock(shared->mutex);
            shared->rows[i] = std::move(classes);
            shared->answered[i] = true;
            --shared->left;
            shared->done.notify_all();
        });
        if (started.ok()) {
            // Joining would wait for the resolver beyond the limit.
            started.value().detach();
        } else {
            std::lock_guard lock(shared->mutex);
            --shared->left;  // no thread, no answer: the name counts as not resolving
        }
    }
    std::unique_lock lock(shared->mutex);
    // Returns at once when nothing is left, as with literals only. With a limit of 2 s, one name
    // answered in 50 ms and another in 5 s, it returns after 2 s and the second row stays empty.
    shared->done.wait_for(lock, limit, [&] { return shared->left == 0; });
    std::vector<std::vector<AddressClass>> rows(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        // Still under the lock, so a late worker cannot change a row while it is copied.
        if (shared->answered[i]) rows[i] = shared->rows[i];
    }
    return rows;
}

}  // namespace orvel::net
