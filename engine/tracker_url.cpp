/*
 * Turns a tracker URL string into a HostUrl whose host, port and path are normalised the way the
 * WHATWG URL Standard does it. parse_host_url gets the scheme, query and remaining text from
 * parse_url. It then splits off the authority, drops any userinfo and finds the port colon outside
 * brackets. The host goes to parse_host and the path to serialize_path. parse_host picks one of
 * three routes: the IPv6 parser and serialiser for a bracketed host, an opaque percent-encoded
 * host for non-special schemes, or domain_to_ascii followed by the IPv4 parser when a special
 * host's name ends in a number. Every failure returns one of the fixed texts declared below.
 */
#include "engine/tracker_url.hpp"

#include <array>
#include <vector>

#include <unicode/uidna.h>

#include "common/json_chars.hpp"
#include "common/utf8.hpp"
#include "engine/url.hpp"

namespace qf {

namespace {

// The fixed failure texts of the parsers below; parse_host_url passes them on unchanged, next to
// parse_url's own "relative URL without a base".
constexpr std::string_view EMPTY_HOST = "empty host";
constexpr std::string_view INVALID_PORT = "invalid port number";
constexpr std::string_view INVALID_IPV4 = "invalid IPv4 address";
constexpr std::string_view INVALID_IPV6 = "invalid IPv6 address";
constexpr std::string_view INVALID_DOMAIN_CHAR = "invalid domain character";
constexpr std::string_view INVALID_IDNA = "invalid international domain name";

using json::is_digit;

// Only a is lowered, so b must already be lower case, as every caller's literal is:
// ascii_iequals("%2E", "%2e") is true but ascii_iequals("%2e", "%2E") is false.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// ---- IPv4 ---------------------------------------------------------------------------------------

// One dot-separated part: decimal, 0x hexadecimal or 0-prefixed octal. Values that do not fit in
// 32 bits fail, as no address can use them.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is never a number, which is how parse_ipv4 rejects "1..2".
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    // "0x" alone leaves an empty string, the digit loop does not run and the value is 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int d = hex_digit_value(c);
        // hex_digit_value accepts a-f whatever the radix, so this bound is what rejects "1a" as
        // decimal or "8" as octal.
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(d);
        // Checking after each digit keeps value at most 0xFFFFFFFF before the next multiply, so
        // value * 16 + 15 cannot overflow 64 bits however long the part is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return value;
}

// Always returns at least one part, so callers may use back() safely: "a.b." gives "a", "b" and
// "", and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

// Decides whether a special host must go through the IPv4 parser: "example.com" does not, while
// "example.42", "1.2.3.4." and "foo.0x1f" do; one trailing dot is ignored.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        // One empty part means the domain itself is empty, so there is no last label to test.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Plain decimal digits count even when the value is too large, so "a.99999999999" still
    // reaches parse_ipv4 and fails as an invalid IPv4 address instead of being used as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    // One trailing dot is allowed, as in "1.2.3.4."; a second one leaves an empty part that
    // ipv4_number rejects.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    const std::uint64_t last = numbers.back();
    numbers.pop_back();
    // The last number fills every byte the earlier ones leave free. With "1.2.3" the two leading
    // numbers take the top two bytes, so 3 must be below 1 << 16; a single number may use all 32
    // bits.
    if (last >= (std::uint64_t{1} << (8 * (4 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
        // Trace of "1.2.3": 1 << 24 plus 2 << 16 plus 3 gives 0x01020003, the address 1.2.0.3.
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

// ---- IPv6 ---------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // Pieces are filled left to right. compress holds the piece index just after "::", and the
    // pieces written after it are moved to the end once the input is used up.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    // A leading colon must belong to "::", so ":1::" fails here.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        // Input left over after eight pieces fails.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // Only one "::" is allowed; a second one fails.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read per piece; a fifth is left in place, and the separator
        // checks below reject it.
        while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            // The IPv4 tail fills two pieces, so it may start no later than piece 6.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned n = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = n;
                    } else if (*v4 == 0) {
                        return std::nullopt;
                    } else {
                        *v4 = *v4 * 10 + n;
                    }
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            // The tail must have exactly four numbers and must end the input; break skips the
            // piece store below.
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // After a piece, a colon must be followed by more input, so a trailing single ":" fails;
        // any character other than a colon also fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Trace of "1::2": piece 0 gets 1, "::" sets compress and piece to 2, piece 2 gets 2 and piece
    // ends at 3; one swap then moves address[2] to address[7], giving 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// The output is bracketed lower-case hex without leading zeros, so the pieces 1,0,0,0,0,0,0,2
// become "[1::2]".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the first of several runs of equal length, and a single zero
        // piece is never compressed.
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // ignore0 skips the rest of the compressed run, since best_start marks only its first
        // piece.
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // Inside the address one colon is enough, because the previous piece already ended
            // with ':'; at index 0 both colons are written. A run reaching index 7 leaves the text
            // ending in "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        // Leading zero nibbles are dropped but the last one is always written, so a zero piece
        // prints as "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (a[i] >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(HEX[nibble]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- hosts --------------------------------------------------------------------------------------

bool is_forbidden_host_char(char c) {
    // The characters no host may contain; opaque hosts of non-special schemes are checked against
    // this set only.
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains also may not contain C0 controls, '%' or DEL. Any '%' still present after
// percent-decoding and IDNA fails here.
bool is_forbidden_domain_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// text is what goes into HostUrl::host; ip is set only for IPv4 and IPv6 literals.
struct ParsedHost {
    std::string text;
    std::optional<boost::asio::ip::address> ip;
};

Result<ParsedHost> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // The brackets are stripped before parsing and put back by serialize_ipv6; a lone "["
        // fails the size check.
        if (input.size() < 2 || input.back() != ']') return fail(std::string(INVALID_IPV6));
        const auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces) return fail(std::string(INVALID_IPV6));
        boost::asio::ip::address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < 8; ++i) {
            // Each 16-bit piece is stored high byte first, the network byte order address_v6
            // takes.
            bytes[2 * i] = static_cast<unsigned char>((*pieces)[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>((*pieces)[i] & 0xFF);
        }
        return ParsedHost{serialize_ipv6(*pieces), boost::asio::ip::address(boost::asio::ip::address_v6(bytes))};
    }
    if (!special) {
        for (const char c : input) {
            if (is_forbidden_host_char(c)) return fail(std::string(INVALID_DOMAIN_CHAR));
        }
        return ParsedHost{percent_encode(input, ""), std::nullopt};
    }
    // Special hosts are percent-decoded, read as UTF-8 with invalid bytes replaced, then mapped to
    // ASCII, so "%41.com" becomes "a.com".
    QF_TRY(std::string ascii, domain_to_ascii(utf8_lossy(percent_decode(input))));
    if (ends_in_a_number(ascii)) {
        const auto v4 = parse_ipv4(ascii);
        // Once the last label looks numeric the whole host must be valid IPv4, so "a.1" fails
        // rather than being looked up as a name.
        if (!v4) return fail(std::string(INVALID_IPV4));
        const boost::asio::ip::address_v4 addr(*v4);
        return ParsedHost{addr.to_string(), boost::asio::ip::address(addr)};
    }
    return ParsedHost{std::move(ascii), std::nullopt};
}

// Only these schemes have a default port; udp has none, so an explicit port on a udp tracker is
// always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A dot written as "%2e" in either case also counts, because ascii_iequals lowers the segment
// before comparing.
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The path part after the authority (query and fragment already removed).
std::string serialize_path(std::string_view input, bool special) {
    // For special schemes a backslash separates segments just like '/'.
    const auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
    // An empty non-special path stays empty, while an empty special path falls through to a single
    // empty segment and yields "/".
    if (input.empty() && !special) return std::string();
    // Only one leading separator is removed, so "//a" keeps an empty first segment and is
    // serialised as "//a".
    if (!input.empty() && is_sep(input.front())) input.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        std::size_t end = 0;
        while (end < input.size() && !is_sep(input[end])) ++end;
        const bool at_end = end == input.size();
        // The segment is encoded before the dot tests; '.' and '%' are not in the set, so the
        // "%2e" forms reach double_dot and single_dot unchanged.
        const std::string buffer = percent_encode(input.substr(0, end), " \"#<>?^`{}");
        // ".." removes the previous segment, never going above the root; at the end of the path it
        // leaves an empty segment, so "/a/b/.." becomes "/a/".
        if (double_dot(buffer)) {
            if (!segments.empty()) segments.pop_back();
            if (at_end) segments.emplace_back();
        } else if (single_dot(buffer)) {
            // "." is dropped, but at the end of the path it leaves an empty segment: "/a/."
            // becomes "/a/".
            if (at_end) segments.emplace_back();
        } else {
            segments.push_back(buffer);
        }
        if (at_end) break;
        input.remove_prefix(end + 1);
    }
    std::string out;
    for (const auto& s : segments) {
        out.push_back('/');
        out += s;
    }
    return out;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
    // UTS #46 as the standard configures it: CheckBidi and CheckJoiners on, non-transitional, no
    // STD3 rules; hyphen placement and DNS lengths are not checked, so those errors are ignored.
    static UIDNA* const idna = [] {
        // The converter is built once, on first use; if ICU cannot open it, the pointer stays null
        // and every call fails with the IDNA text.
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &err);
        return U_SUCCESS(err) ? p : nullptr;
    }();
    constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (!idna) return fail(std::string(INVALID_IDNA));
    // The length must fit the int32_t that ICU takes.
    if (domain.size() > 0x7FFFFFF) return fail(std::string(INVALID_IDNA));
    // The first attempt uses a buffer slightly larger than the input. On U_BUFFER_OVERFLOW_ERROR,
    // ICU's returned length sizes the buffer for a second and last attempt, and a failure then is
    // reported as invalid.
    std::string out(domain.size() + 16, '\0');
    for (int round = 0; round < 2; ++round) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                 static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && round == 0) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        // Any error bit outside IGNORED fails, so a name with an empty label such as "a..b" passes
        // this check.
        if (U_FAILURE(err) || (info.errors & ~IGNORED) != 0) return fail(std::string(INVALID_IDNA));
        out.resize(static_cast<std::size_t>(n));
        break;
    }
    // An empty result is reported as "empty host" rather than as an IDNA error.
    if (out.empty()) return fail(std::string(EMPTY_HOST));
    for (const char c : out) {
        if (is_forbidden_domain_char(c)) return fail(std::string(INVALID_DOMAIN_CHAR));
    }
    return out;
}

Result<HostUrl> parse_host_url(std::string_view input) {
    QF_TRY(Url url, parse_url(input));
    const bool special = url_scheme_is_special(url.scheme);
    HostUrl out;
    out.scheme = url.scheme;
    out.query = std::move(url.query);
    // rest views url.rest, which lives until the function returns, so authority, host and path
    // stay valid throughout.
    std::string_view rest = url.rest;

    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
    } else {
        out.path = std::string(rest);  // no authority: nothing of it is used for trackers
        return out;
    }

    std::size_t auth_end = 0;
    while (auth_end < rest.size() && rest[auth_end] != '/' && !(special && rest[auth_end] == '\\')) ++auth_end;
    std::string_view authority = rest.substr(0, auth_end);
    const std::string_view path = rest.substr(auth_end);
    // Userinfo up to the last '@' is dropped: "u@p@h" keeps "h", and "u@" with nothing after it
    // fails.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return fail(std::string(EMPTY_HOST));
    }

    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    // The first colon outside brackets starts the port, so the colons inside "[::1]" are skipped.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() && (special || colon != std::string_view::npos)) return fail(std::string(EMPTY_HOST));
    if (!host.empty()) {
        QF_TRY(ParsedHost parsed, parse_host(host, special));
        out.host = std::move(parsed.text);
        out.ip = parsed.ip;
    }

    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        std::uint32_t port = 0;
        for (const char c : digits) {
            // The range check follows every digit, so "65536" fails and a long digit run cannot
            // overflow.
            if (!is_digit(c)) return fail(std::string(INVALID_PORT));
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return fail(std::string(INVALID_PORT));
        }
        if (!digits.empty() && default_port(out.scheme) != port) out.port = static_cast<std::uint16_t>(port);
    }
    // HostUrl has no fragment, so url.fragment is not carried over.
    out.path = serialize_path(path, special);
    return out;
}

}  // namespace qf
