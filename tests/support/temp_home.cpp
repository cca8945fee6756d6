/*
 * Isolates tests by changing the process environment and restoring it on destruction. TempHome
 * saves its variables, then points them into a fresh directory, while ScopedEnv does the same for
 * one variable. As the environment belongs to the whole process, overlapping objects that touch
 * the same variable must end in reverse order of creation.
 */
#include "support/temp_home.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bridge/fsutil.h"

namespace orrivel::testing {
namespace {
// Marks a variable that was not set, so that one set to an empty string is restored as empty
// rather than removed.
constexpr const char* kUnset = "\x01";
const char* kVars[] = {"HOME", "USERPROFILE", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
}  // namespace

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-home-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  if (!dir) throw std::runtime_error("mkdtemp failed");
  // Symbolic links in the temporary path are resolved, so home_ compares equal to paths that code
  // under test has made canonical.
  home_ = std::filesystem::canonical(dir);
  // Each variable changed below must be listed in kVars, or its old value would be lost.
  for (const char* name : kVars) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? v : kUnset);
  }
  setenv("HOME", home_.c_str(), 1);
  unsetenv("USERPROFILE");
  setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home_ / ".local/state").c_str(), 1);
}

TempHome::~TempHome() {
  for (auto& [name, value] : saved_) {
    if (value == kUnset) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test a link to a directory would have the
    // modes of its target, possibly outside home_, changed. The mode is widened before the
    // iterator steps into the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(home_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv or unsetenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void replace_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  if (auto written = fs::write_file_atomic(p, bytes); !written)
    throw std::runtime_error("replace_file: " + written.error().message);
}

}  // namespace orrivel::testing
