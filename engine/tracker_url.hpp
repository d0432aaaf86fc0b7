// Hosts, ports and paths of hierarchical URLs (http:// and udp:// tracker URLs) the way the WHATWG URL
// Standard parses and serialises them, with the failure texts a tracker's status shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"

namespace qf {

struct HostUrl {
    std::string scheme;  // ASCII lower case
    // The serialised host: a domain in ASCII lower case, dotted IPv4, "[v6]" compressed, or an
    // opaque host (non-special schemes). Empty when the URL has none.
    std::string host;
    // Set when the host is an IP address literal (no lookup needed).
    std::optional<boost::asio::ip::address> ip;
    // The explicit port, absent when none was given or it is the scheme's default.
    std::optional<std::uint16_t> port;
    std::string path;                  // serialised; "/" at least for special schemes
    std::optional<std::string> query;  // serialised, without the '?'
};

// Parses an absolute URL of the form scheme://authority/path?query#fragment. Failures carry the
// parser's texts: "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain name" (and "relative URL
// without a base" when there is no scheme).
Result<HostUrl> parse_host_url(std::string_view input);

// The standard's "domain to ASCII" (UTS #46, non-transitional, no hyphen or length checks) followed
// by its check for forbidden domain code points. Input is UTF-8.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qf
