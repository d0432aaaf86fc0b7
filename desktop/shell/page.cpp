/*
 * Serves the embedded page: find_asset maps a request path to a table entry, decode_asset inflates
 * its Brotli bytes, and mime_for_path picks a type from the extension. For the HTML, a small
 * scanner (next_tag and attribute) collects every <script src>, each script is hashed with SHA-256
 * from the build's copy, and a Content-Security-Policy meta element allowing just those hashes is
 * spliced in right after <meta charset>. Tag searches run on a lower-cased copy whose indexes
 * match the original, since lowering changes no byte count.
 */
#include "desktop/shell/page.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qf::shell {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A start tag of `html` beginning at `at` ("<name"): its end (the index after '>') and the text of
// its attributes.
struct Tag {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string attributes;  // lower-cased names, values as written
    // The text between the tag name and the closing '>', as written: " src="/a.js" defer" for
    // <script src="/a.js" defer>.
    std::string raw;
};

// Finds the next start tag named `name` (lower case) at or after `from`.
std::optional<Tag> next_tag(std::string_view html, std::string_view lowered, std::string_view name, std::size_t from) {
    const std::string open = "<" + std::string(name);
    // Matching runs on `lowered`, so <SCRIPT> and <Script> are found too; `html` supplies the
    // tag's text.
    for (std::size_t at = lowered.find(open, from); at != std::string_view::npos; at = lowered.find(open, at + 1)) {
        const std::size_t after = at + open.size();
        if (after < lowered.size() && !std::isspace(static_cast<unsigned char>(lowered[after])) &&
            lowered[after] != '>' && lowered[after] != '/') {
            continue;  // <scripts>, <metadata>
        }
        // Attribute values may hold '>' inside quotes.
        char quote = 0;
        std::size_t i = after;
        for (; i < html.size(); ++i) {
            const char c = html[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        // A quote left open, or no '>' before the end of the text, gives no tag.
        if (i >= html.size()) return std::nullopt;
        Tag t;
        t.begin = at;
        t.end = i + 1;
        t.raw = std::string(html.substr(after, i - after));
        return t;
    }
    return std::nullopt;
}

// The value of attribute `name` in a tag's attribute text, if present.
std::optional<std::string> attribute(std::string_view raw, std::string_view name) {
    std::size_t i = 0;
    while (i < raw.size()) {
        while (i < raw.size() && (std::isspace(static_cast<unsigned char>(raw[i])) || raw[i] == '/')) ++i;
        const std::size_t name_start = i;
        while (i < raw.size() && !std::isspace(static_cast<unsigned char>(raw[i])) && raw[i] != '=' && raw[i] != '/') ++i;
        const std::string attr = lower(raw.substr(name_start, i - name_start));
        while (i < raw.size() && std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
        std::string value;
        if (i < raw.size() && raw[i] == '=') {
            ++i;
            while (i < raw.size() && std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
            if (i < raw.size() && (raw[i] == '"' || raw[i] == '\'')) {
                const char q = raw[i++];
                const std::size_t end = raw.find(q, i);
                // An unclosed quote takes the rest of the text as the value.
                value = std::string(raw.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
                i = end == std::string_view::npos ? raw.size() : end + 1;
            } else {
                const std::size_t start = i;
                while (i < raw.size() && !std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
                value = std::string(raw.substr(start, i - start));
            }
        }
        // A position that starts no name (a stray '=') is stepped over, so the loop always
        // advances.
        if (attr.empty()) {
            ++i;
            continue;
        }
        // Names compare lower-cased; an attribute without '=' returns an empty value, so a bare
        // `charset` counts as present.
        if (attr == name) return value;
    }
    return std::nullopt;
}

std::string asset_key(std::string_view src) {
    // "./assets/a.js" and "/assets/a.js" both become "assets/a.js", the form that ScriptBody paths
    // are compared against.
    if (src.starts_with("./")) src.remove_prefix(2);
    while (src.starts_with('/')) src.remove_prefix(1);
    return std::string(src);
}

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view request_path) {
    std::string path(request_path);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const auto find = [&](const std::string& p) -> const Asset* {
        for (const Asset& a : table) {
            if (a.path == p) return &a;
        }
        return nullptr;
    };
    // Example: "/guide" tries "guide", "guide.html", "guide/index.html", then "index.html"; each
    // lookup is a linear scan that takes the first equal path.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (const Asset* a = find(candidate)) return a;
    }
    return nullptr;
}

Result<std::string> decode_asset(const Asset& asset) {
    std::string out(asset.size, '\0');
    // `decoded` goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded = asset.size;
    const auto r = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded,
                                           reinterpret_cast<std::uint8_t*>(out.data()));
    // A body larger than recorded does not fit the buffer and fails here too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return fail("asset " + std::string(asset.path) + " does not decompress to its size");
    }
    return out;
}

std::string_view mime_for_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Only the last name is looked at, so a dot in a folder does not count; "a.tar.gz" gives "gz"
    // and so application/octet-stream.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = lower(name.substr(dot + 1));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types = {{
        {"html", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
        {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"json", "application/json"},
        {"map", "application/json"}, {"txt", "text/plain"}, {"woff2", "font/woff2"}, {"wasm", "application/wasm"},
    }};
    for (const auto& [e, mime] : types) {
        if (e == ext) return mime;
    }
    if (ext == "woff") return "font/woff";
    return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string> script_hashes) {
    std::string script_src = "'self'";
    for (const auto& h : script_hashes) script_src += " " + h;
    // With one hash h, script-src reads "'self' h"; with no hashes it is just 'self'.
    return "default-src 'self'; script-src " + script_src +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
           "object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string sha256_hash_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // Base64 of the 32-byte digest is 4 * 11 = 44 characters; the extra byte holds the NUL that
    // EVP_EncodeBlock writes, and n counts only the 44.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

Result<std::vector<std::string>> script_sources(std::string_view html) {
    const std::string lowered = lower(html);
    std::vector<std::string> out;
    // Each search continues from the end of the last tag found; an empty src counts as an inline
    // script too.
    for (auto tag = next_tag(html, lowered, "script", 0); tag; tag = next_tag(html, lowered, "script", tag->end)) {
        auto src = attribute(tag->raw, "src");
        if (!src || src->empty()) return fail("the page holds an inline script");
        out.push_back(std::move(*src));
    }
    return out;
}

Result<std::string> page_html_with_policy(std::string_view html, std::span<const ScriptBody> script_bodies) {
    QF_TRY(const auto sources, script_sources(html));
    std::vector<std::string> hashes;
    for (const auto& src : sources) {
        const std::string key = asset_key(src);
        // Scripts are matched by path after asset_key, and the hashes keep the page's order, so a
        // script loaded twice gives its hash twice.
        const auto body = std::find_if(script_bodies.begin(), script_bodies.end(),
                                       [&](const ScriptBody& b) { return b.path == key; });
        if (body == script_bodies.end()) return fail("the page loads a script that is not in its build: " + src);
        hashes.push_back(sha256_hash_source(body->bytes));
    }
    const std::string lowered = lower(html);
    std::optional<Tag> charset;
    for (auto tag = next_tag(html, lowered, "meta", 0); tag; tag = next_tag(html, lowered, "meta", tag->end)) {
        // The first <meta> with a charset attribute wins, whatever its value.
        if (attribute(tag->raw, "charset")) {
            charset = tag;
            break;
        }
    }
    if (!charset) return fail("the page has no <meta charset> element");
    std::string out(html.substr(0, charset->end));
    // The policy text holds no double quote, so it goes into the content attribute as it is.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy(hashes) + "\">";
    out += html.substr(charset->end);
    return out;
}

}  // namespace qf::shell
