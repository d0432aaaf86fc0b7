/*
 * Picks the torrent sources out of command-line arguments and turns them into texts the page can
 * use. launch_sources checks each argument after the program path for UTF-8, then with
 * is_source_arg. It passes magnet links on untouched and sends the rest through file_uri_to_path,
 * whose escapes percent_decode reads. A relative path from a later launch is then joined to that
 * launch's folder.
 */
#include "desktop/shell/sources.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace qf::shell {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' with fewer than two bytes after it gets -1 here, so "a%4" at the end fails instead
        // of reading past the text.
        const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two hex digits give one byte from 0 to 255. "%20" gives 2*16+0 = 32, a space; the loop's
        // own ++i then steps past the second digit.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool is_source_arg(std::string_view arg) {
    if (arg.starts_with("magnet:")) return true;
    constexpr std::string_view ext = ".torrent";
    if (arg.size() < ext.size()) return false;
    // Only the last eight bytes are compared, so ".torrent" alone counts, and so does "A.TORRENT".
    return starts_with_icase(arg.substr(arg.size() - ext.size()), ext);
}

std::vector<std::string> source_args(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (is_source_arg(argv[i])) out.push_back(argv[i]);
    }
    return out;
}

std::string file_uri_to_path(std::string_view arg) {
    const std::string original(arg);
    if (!starts_with_icase(arg, "file://")) return original;
    std::string_view rest = arg.substr(7);
    if (starts_with_icase(rest, "localhost/")) {
        rest.remove_prefix(9);
    } else if (!rest.starts_with('/')) {
        return original;  // a file on another host: not ours to read
    }
    // A query or fragment has no place in a path; '?' and '#' in names arrive escaped.
    if (rest.find_first_of("?#") != std::string_view::npos) return original;
    auto path = percent_decode(rest);
    if (!path || path->find('\0') != std::string::npos) return original;
    return *path;
}

std::vector<std::string> launch_sources(const std::vector<std::string>& argv, std::string_view cwd) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (!utf8_valid(arg)) {
            std::fprintf(stderr, "skipped an argument that is not UTF-8 text\n");
            continue;
        }
        if (!is_source_arg(arg)) continue;
        if (arg.starts_with("magnet:")) {
            out.push_back(arg);
            continue;
        }
        std::string path = file_uri_to_path(arg);
        // Checked again after decoding, because escapes can turn a UTF-8 argument into bytes that
        // are not UTF-8.
        if (!utf8_valid(path)) {
            std::fprintf(stderr, "skipped an argument that is not UTF-8 text\n");
            continue;
        }
        // A file URI that stays a URI (another host) is passed on as written.
        const bool is_uri = starts_with_icase(arg, "file:");
        // A local file URI has already become an absolute path, so only plain relative arguments
        // are joined: cwd "/home/u" and "x.torrent" give "/home/u/x.torrent". With an empty cwd
        // they stay as written.
        if (!is_uri && !cwd.empty() && !path.starts_with('/')) {
            std::string joined(cwd);
            if (!joined.ends_with('/')) joined.push_back('/');
            path = joined + path;
        }
        out.push_back(std::move(path));
    }
    return out;
}

}  // namespace qf::shell
