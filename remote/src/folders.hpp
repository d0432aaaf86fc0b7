// The folder browser offered to phones: a phone may save only inside the folders the user allowed
// (the roots), and may list the subfolders below them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "remote/src/message.hpp"

namespace qf::remote {

inline constexpr std::size_t kMaxListedFolders = 500;

// The canonical form of a folder named by a phone, when it exists, is a folder and lies inside one
// of the roots (compared by path components). Errors: "folder not found: {text}", "not a folder:
// {text}", "that folder is outside the allowed download folders".
Result<std::string> check_folder(std::span<const std::string> roots, std::string_view folder);

// Without a folder: the roots that are folders, as configured. With one: its subfolders (no
// names starting with "."), the folder text as sent joined with each name, sorted by bytes, at
// most 500.
Result<Reply::Folders> list_folders(std::span<const std::string> roots, const std::optional<std::string>& folder);

}  // namespace qf::remote
