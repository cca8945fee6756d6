// Where the data lives: the home directory and the data directory `~/.orrivel-studio`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bridge/error.h"

namespace orrivel {

struct HomeDir {
  std::filesystem::path path;
  std::string variable;  // "HOME" or "USERPROFILE"
};

// The first of HOME and USERPROFILE that is set and not blank (white space only is blank);
// the value is used untrimmed.
std::optional<HomeDir> home_dir_with_source();
std::optional<std::filesystem::path> home_dir();

// `~/.orrivel-studio`; creates nothing.
std::optional<std::filesystem::path> state_dir();
// The data directory, created with its parents when missing (itself owner-only, see make_dir_all).
Result<std::filesystem::path> ensure_state_dir();

// Creates a directory and its missing parents with 0777 before the umask, except the data
// directory itself, which is created 0700; an existing directory is success. The caller words
// the error.
std::error_code make_dir_all(const std::filesystem::path& dir);

}  // namespace orrivel
