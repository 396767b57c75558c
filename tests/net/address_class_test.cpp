#include "net/address_class.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using orvel::net::address_class;
using orvel::net::AddressClass;
using orvel::net::host_address_class;

constexpr auto Public = AddressClass::Public;
constexpr auto Private = AddressClass::Private;
constexpr auto Loopback = AddressClass::Loopback;

TEST(AddressClass, EachRangeInItsClass) {
    const struct {
        const char* ip;
        std::optional<AddressClass> expected;
    } rows[] = {
        {"127.0.0.1", Loopback},
        {"127.255.1.2", Loopback},
        {"0.0.0.0", Loopback},  // connecting to it reaches this machine
        {"::1", Loopback},
        {"::", Loopback},
        {"::ffff:127.0.0.1", Loopback},
        {"10.0.0.1", Private},
        {"10.255.255.255", Private},
        {"172.16.0.1", Private},
        {"172.31.255.255", Private},
        {"172.32.0.1", Public},
        {"172.15.255.255", Public},
        {"192.168.1.1", Private},
        {"192.169.0.1", Public},
        {"169.254.169.254", Private},  // link-local, where clouds answer with secrets
        {"100.64.0.1", Private},       // carrier NAT
        {"100.127.255.255", Private},
        {"100.128.0.1", Public},
        {"fe80::1", Private},
        {"fe80::1%eth0", Private},
        {"febf::1", Private},
        {"fec0::1", Private},
        {"fd12:3456::1", Private},
        {"fc00::1", Private},
        {"::ffff:10.1.2.3", Private},
        {"8.8.8.8", Public},
        {"198.51.100.7", Public},
        {"2001:db8::1", Public},
        {"ff02::1", Public},
        {"::ffff:8.8.8.8", Public},
        {"not an address", std::nullopt},
        {"10.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(address_class(std::string_view(r.ip)), r.expected) << r.ip;
}

TEST(AddressClass, UrlHostsAreJudgedByTextOnlyWhenTheTextSays) {
    const struct {
        const char* host;
        std::optional<AddressClass> expected;
    } rows[] = {
        {"127.0.0.1", Loopback},
        {"[::1]", Loopback},
        {"[::ffff:127.0.0.1]", Loopback},
        {"localhost", Loopback},
        {"LocalHost", Loopback},
        {"api.localhost", Loopback},
        {"10.1.2.3", Private},
        {"[fd00::5]", Private},
        {"203.0.113.9", Public},
        {"example.com", std::nullopt},
        {"localhost.example.com", std::nullopt},
        {"127.0.0.1.nip.io", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(host_address_class(r.host), r.expected) << r.host;
}

TEST(AddressClass, SocketAddressesAndTheOrder) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.168.0.10", &v4.sin_addr);
    EXPECT_EQ(address_class(reinterpret_cast<const sockaddr*>(&v4)), Private);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.2", &v6.sin6_addr);
    EXPECT_EQ(address_class(reinterpret_cast<const sockaddr*>(&v6)), Loopback);

    EXPECT_TRUE(orvel::net::more_private(Loopback, Private));
    EXPECT_TRUE(orvel::net::more_private(Private, Public));
    EXPECT_FALSE(orvel::net::more_private(Public, Loopback));
    EXPECT_FALSE(orvel::net::more_private(Private, Private));
}

TEST(AddressClass, LiteralsNeedNoLookUpAndUnknownNamesHaveNoClass) {
    const auto rows = orvel::net::resolve_address_classes({"10.0.0.1", "[::1]", "localhost", "name.invalid"},
                                                          std::chrono::milliseconds(3000));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], std::vector<AddressClass>{Private});
    EXPECT_EQ(rows[1], std::vector<AddressClass>{Loopback});
    EXPECT_EQ(rows[2], std::vector<AddressClass>{Loopback});
    EXPECT_TRUE(rows[3].empty());  // .invalid never resolves (RFC 6761)
}

}  // namespace
