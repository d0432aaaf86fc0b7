/*
 * Cleans an absolute URL and splits it into scheme, rest, query and fragment. Alongside it are
 * percent-encoding, percent-decoding and the form-urlencoded parser. parse_url runs
 * url_clean_input first and uses url_scheme_is_special to pick the query encode set;
 * parse_form_urlencoded decodes each name and value through percent_decode and utf8_lossy.
 */
#include "engine/url.hpp"

#include "common/json_chars.hpp"
#include "common/utf8.hpp"

namespace qf {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using json::is_digit;

}  // namespace

int hex_digit_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_encode(std::string_view text, std::string_view extra) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        // UTF-8 'é' (bytes 0xC3 0xA9) becomes "%C3%A9"; a '%' already in the text is kept as it is
        // unless extra lists it.
        if (b < 0x20 || b > 0x7E || extra.find(ch) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string url_clean_input(std::string_view input) {
    // The comparison is unsigned, so bytes of non-ASCII characters (0x80 and up) are never
    // stripped.
    const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

bool url_scheme_is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

Result<Url> parse_url(std::string_view input) {
    const std::string text = url_clean_input(input);
    std::size_t colon = 0;
    if (text.empty() || !is_alpha(text[0])) return fail("relative URL without a base");
    while (colon < text.size() && text[colon] != ':') {
        const char c = text[colon];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("relative URL without a base");
        ++colon;
    }
    // Without a colon there is no scheme, so the input is treated as relative.
    if (colon == text.size()) return fail("relative URL without a base");

    Url url;
    url.scheme = text.substr(0, colon);
    for (char& c : url.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view after = std::string_view(text).substr(colon + 1);
    if (const std::size_t hash = after.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(after.substr(hash + 1), " \"<>`");
        after = after.substr(0, hash);
    }
    if (const std::size_t question = after.find('?'); question != std::string_view::npos) {
        // Queries of special schemes also encode the apostrophe.
        url.query = percent_encode(after.substr(question + 1),
                                   url_scheme_is_special(url.scheme) ? " \"#<>'" : " \"#<>");
        after = after.substr(0, question);
    }
    url.rest = std::string(after);
    return url;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Two characters must follow the '%'; "%4" at the end, or "%zz", is copied unchanged.
        if (input[i] == '%' && i + 2 < input.size()) {
            const int hi = hex_digit_value(input[i + 1]);
            const int lo = hex_digit_value(input[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(input[i]);
    }
    return out;
}

std::vector<FormPair> parse_form_urlencoded(std::string_view input) {
    std::vector<FormPair> pairs;
    const auto decode = [](std::string_view part) {
        std::string spaced(part);
        for (char& c : spaced) {
            // '+' becomes a space before decoding, so "%2B" still yields a literal '+'.
            if (c == '+') c = ' ';
        }
        return utf8_lossy(percent_decode(spaced));
    };
    while (!input.empty()) {
        const std::size_t amp = input.find('&');
        const std::string_view piece = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
        // Pieces left empty by "&&" or a trailing '&' are skipped, and a piece without '=' gets an
        // empty value: "a=1&&b" yields ("a","1") and ("b","").
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.push_back({decode(piece), std::string()});
        } else {
            pairs.push_back({decode(piece.substr(0, eq)), decode(piece.substr(eq + 1))});
        }
    }
    return pairs;
}

}  // namespace qf
