// A subset of the WHATWG URL Standard and its application/x-www-form-urlencoded parser: enough to
// split a URL into scheme, the part before the query, query and fragment. Hosts, ports and paths
// are not parsed yet. (Boost.URL follows RFC 3986, which differs from WHATWG in exactly the details
// that magnet links and tracker URLs depend on.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qf {

struct Url {
    std::string scheme;  // ASCII lower case, without the ':'
    // Everything between "scheme:" and the query or fragment, as given (after input cleaning): an
    // opaque path such as a magnet link's empty one, or "//host/path" for hierarchical URLs.
    std::string rest;
    // Without the '?' and '#', percent-encoded the way the standard serialises them.
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The input as the URL parser sees it: leading and trailing C0 controls and spaces removed, then
// every ASCII tab, LF and CR removed.
std::string url_clean_input(std::string_view input);

// Special schemes of the standard (http, https, ws, wss, ftp, file).
bool url_scheme_is_special(std::string_view scheme);

// Parses an absolute URL. Fails (with "relative URL without a base") when there is no valid scheme.
Result<Url> parse_url(std::string_view input);

struct FormPair {
    std::string name;
    std::string value;
};

// Pairs separated by '&' (empty pieces skipped), split at the first '='; '+' is a space, %XX a byte,
// and the bytes are read as UTF-8 with invalid sequences replaced by U+FFFD.
std::vector<FormPair> parse_form_urlencoded(std::string_view input);

// %XX (two hexadecimal digits) becomes that byte; any other '%' stays as it is.
std::string percent_decode(std::string_view input);

// Bytes outside printable ASCII (C0 controls, DEL, every byte of a non-ASCII character) and the ASCII
// characters listed in `extra` become %XX with upper-case digits; the standard's percent-encode sets
// are `extra` plus that base.
std::string percent_encode(std::string_view text, std::string_view extra);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
int hex_digit_value(char c);

}  // namespace qf
