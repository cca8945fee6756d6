// Finding a program the way the user's login shell would: along the login-shell PATH, by file
// inspection only (nothing is run).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orrivel::tools {

// True when `path`, after following symbolic links, is a regular file with at least one execute
// bit (owner, group or others). False on any error.
bool is_executable_file(const std::filesystem::path& path);

// The first "<entry>/<name>" along PATH that is_executable_file() accepts, as joined (not
// canonicalised). The name is trimmed of Unicode white space first; an empty name, or one holding
// "/" or "\", is never looked up. PATH is split at every ":" keeping empty entries, and an empty
// entry tests the bare name against the working directory. No PATH: none.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);
// The same search over an explicit PATH value (none: not found).
std::optional<std::filesystem::path> find_program_in_path(std::string_view name,
                                                          std::optional<std::string_view> path_value);

struct Toolchain {
  std::string name;  // the caller's name, untrimmed
  std::filesystem::path path;
};

// find_program_on_path() with the caller's name kept beside the path found.
std::optional<Toolchain> detect_toolchain(std::string_view name);

}  // namespace orrivel::tools
