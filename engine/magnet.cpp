/*
 * Parses a magnet link's query into a MagnetLink and turns the text after "urn:btih:" into the
 * 20-byte info hash. parse_magnet checks the prefix, reads the form pairs and picks the hex or
 * base32 decoder by the text's length in bytes; each decoder reports the first character it cannot
 * use.
 */
#include "engine/magnet.hpp"

#include <charconv>

#include "common/utf8.hpp"
#include "engine/unicode.hpp"
#include "engine/url.hpp"

namespace qf {

namespace {

constexpr std::string_view PREFIX = "magnet:?";
constexpr std::string_view BTIH = "urn:btih:";

// An unsigned decimal number with an optional leading '+'.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    // A lone "+" is left empty and rejected; "+42" gives 42.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Any character but a digit fails here; from_chars then fails on values past 2^64 - 1, such as
    // 18446744073709551616.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

Result<InfoHash> decode_hex(std::string_view text) {
    InfoHash hash{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every character is checked before any is decoded, so the error names the first one that
        // is not a hex digit, with its byte position.
        if (hex_digit_value(text[i]) < 0) {
            // The offending byte is shown as the character with that value.
            std::string shown;
            utf8_append(shown, static_cast<unsigned char>(text[i]));
            return fail("Invalid hex hash: Invalid character " + quote_literal(shown, '\'') + " at position " +
                        std::to_string(i));
        }
    }
    for (std::size_t i = 0; i < hash.size(); ++i) {
        // Two digits make a byte, high digit first: "a5" gives 10 * 16 + 5 = 165. Its only caller
        // passes exactly 40 characters.
        hash[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) * 16 + hex_digit_value(text[2 * i + 1]));
    }
    return hash;
}

// Upper-case letters and digits 2 to 7 only: 'A' is 0, 'Z' 25, '2' 26, '7' 31.
int base32_value(char32_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
    if (c >= '2' && c <= '7') return static_cast<int>(c - '2') + 26;
    return -1;
}

// The text is upper-cased in full first, so a character whose upper case is several letters (U+00DF
// gives "SS") counts as those letters, and the error names the upper-cased character.
Result<InfoHash> decode_base32(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int nbits = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t upper[3];
        const std::size_t n = unicode_upper(utf8_next(text, pos), upper);
        for (std::size_t k = 0; k < n; ++k) {
            const int v = base32_value(upper[k]);
            if (v < 0) {
                std::string shown;
                utf8_append(shown, upper[k]);
                return fail("Invalid base32 char: " + shown);
            }
            // Each character adds five bits; once eight are waiting, the oldest eight become a
            // byte: "BC" gives 1 << 5 | 2 = 34 with 10 bits, and 34 >> 2 = 8 is pushed with 2 bits
            // left.
            bits = (bits << 5) | static_cast<std::uint32_t>(v);
            nbits += 5;
            if (nbits >= 8) {
                nbits -= 8;
                out.push_back(static_cast<char>((bits >> nbits) & 0xFF));
            }
        }
    }
    InfoHash hash{};
    // 32 characters give 160 bits, 20 bytes; a character that upper-cases to several letters
    // yields more bytes, so such text fails here.
    if (out.size() != hash.size()) return fail("Base32 info hash did not decode to 20 bytes");
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(out[i]);
    return hash;
}

}  // namespace

Result<MagnetLink> parse_magnet(std::string_view link) {
    if (!link.starts_with(PREFIX)) return fail("Invalid magnet URI: missing 'magnet:?' prefix");
    auto url = parse_url(link);
    if (!url) return fail("Failed to parse URL: " + url.error());

    MagnetLink magnet;
    std::optional<std::string> hash_text;
    // Pairs are taken in order: a later "xt" with the btih prefix, "dn" or "xl" replaces an
    // earlier one, an "xl" that is no number clears the length, and every "tr" is kept, duplicates
    // included.
    for (FormPair& pair : parse_form_urlencoded(url->query.value_or(""))) {
        if (pair.name == "xt") {
            if (pair.value.starts_with(BTIH)) hash_text = pair.value.substr(BTIH.size());
        } else if (pair.name == "dn") {
            magnet.display_name = std::move(pair.value);
        } else if (pair.name == "tr") {
            magnet.trackers.push_back(std::move(pair.value));
        } else if (pair.name == "xl") {
            magnet.exact_length = parse_length(pair.value);
        }
    }
    if (!hash_text) return fail("Missing xt parameter in magnet link");
    magnet.hash_text = std::move(*hash_text);

    Result<InfoHash> hash = InfoHash{};
    if (magnet.hash_text.size() == 40) {
        hash = decode_hex(magnet.hash_text);
    } else if (magnet.hash_text.size() == 32) {
        hash = decode_base32(magnet.hash_text);
    } else {
        return fail("Unsupported info hash length " + std::to_string(magnet.hash_text.size()) +
                    ": must be 40 (hex) or 32 (base32)");
    }
    if (!hash) return std::move(hash).take_error();
    magnet.info_hash = *hash;
    return magnet;
}

}  // namespace qf
