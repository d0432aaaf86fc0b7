// The folder browser offered to phones: a phone may save only inside the folders the user allowed
// (the roots), and may list the subfolders below them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "remote/message.hpp"

namespace qf::remote {

inline constexpr std::size_t MAX_LISTED_FOLDERS = 500;

// The canonical form of a folder named by a phone, when it lies inside one of the roots (compared
// by path components) with no name starting with "." below the root, exists, is a folder and is
// valid UTF-8. The text must be absolute with no ".", ".." or empty name (one closing "/" is
// allowed), or such names must follow a root's text as configured; this is judged before anything
// is looked up. Its place comes next, so that whatever lies outside the roots gets the same
// answer. Errors, in that order: "folder not found: {text}" (empty, or holding a NUL), "not an
// absolute path of plain folder names: {text}", "that folder is outside the allowed download
// folders", "that folder is hidden", "folder not found: {text}", "not a folder: {text}", "that
// folder's path is not valid UTF-8".
Result<std::string> check_folder(std::span<const std::string> roots, std::string_view folder);

// Without a folder: the roots that are folders, as configured. With one: its subfolders (no
// names starting with "."), the folder text as sent joined with each name, sorted by bytes, at
// most 500.
Result<Reply::Folders> list_folders(std::span<const std::string> roots, const std::optional<std::string>& folder);

}  // namespace qf::remote
