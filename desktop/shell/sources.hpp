// Launch sources: which command-line arguments are torrents to add, and how the arguments of a
// launch become texts the page can use (file URIs turned into paths, relative paths of a later
// launch joined to that launch's folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::shell {

// Every "%XX" of `text` as its byte; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// "magnet:" at the start (exact case), or at least eight bytes ending in ".torrent" in any ASCII
// case.
bool is_source_arg(std::string_view arg);

// The arguments after the first (the program path) that are sources, in order, unchanged.
std::vector<std::string> source_args(const std::vector<std::string>& argv);

// A local file URI (file:///p or file://localhost/p) as its path, percent escapes decoded; any
// other text (another host, no file: scheme, an escape that is not two hex digits, or one that
// decodes to a NUL byte) comes back unchanged.
std::string file_uri_to_path(std::string_view arg);

// What the shell hands the page from one launch: the sources of `argv`, each a local file URI
// turned into its path; arguments that are not UTF-8 are skipped with a line on standard error.
// With a non-empty `cwd` (a later launch, whose folder is not ours) a relative path is joined to
// it; a magnet link is never touched.
std::vector<std::string> launch_sources(const std::vector<std::string>& argv, std::string_view cwd);

}  // namespace qf::shell
