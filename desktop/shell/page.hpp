// The embedded page: its asset table (made at build time from the page's build output), how a
// request path finds its asset, the MIME type by extension, decompression, and the content
// security policy that the build writes into the HTML.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qf::shell {

// The page's origin: scheme and host of every URL the window shows.
inline constexpr const char* PAGE_SCHEME = "quillfern";
inline constexpr const char* PAGE_HOST = "app";
inline constexpr const char* PAGE_URL = "quillfern://app/";

struct Asset {
    std::string_view path;  // without the leading "/": "index.html", "assets/index-x.js"
    std::string_view mime;
    const unsigned char* data;  // Brotli-compressed
    std::size_t compressed_size;
    std::size_t size;  // after decompression
};

// The asset that serves a request path: one leading "/" is stripped, an empty path means
// "index.html"; then the path itself, the path with ".html", the path with "/index.html", and
// finally "index.html". Nothing only when the table has no "index.html".
const Asset* find_asset(std::span<const Asset> table, std::string_view request_path);

// The body of an asset; fails when the bytes do not decompress to exactly `size` bytes.
Result<std::string> decode_asset(const Asset& asset);

// By file extension (any case): html, js/mjs, css, svg, png, jpg/jpeg, gif, webp, ico, json, map,
// txt, woff, woff2, wasm; anything else is application/octet-stream.
std::string_view mime_for_path(std::string_view path);

// The policy of the page: nine directives, each script hash source ("'sha256-...'") added to
// script-src after 'self'.
std::string content_security_policy(std::span<const std::string> script_hashes);

// "'sha256-" + standard base64 of the SHA-256 of `bytes` + "'".
std::string sha256_hash_source(std::string_view bytes);

// The HTML as the window gets it: the policy as a <meta http-equiv> element right after the
// <meta charset> element, and the hash of every script that the page loads (each `src` found in
// `script_bodies`, looked up by its path without the leading "/"). Fails on an inline script, on
// a script whose file is not in the build, and on an HTML without <meta charset>.
struct ScriptBody {
    std::string path;
    std::string bytes;
};
Result<std::string> page_html_with_policy(std::string_view html, std::span<const ScriptBody> script_bodies);

// The `src` attributes of the <script> elements of `html`, in order; fails on a script element
// without one (an inline script).
Result<std::vector<std::string>> script_sources(std::string_view html);

}  // namespace qf::shell
