// A private temporary HOME for one test: HOME points at a fresh directory, USERPROFILE and the
// XDG variables are cleared or pointed inside it, and everything is removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orrivel::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path state_dir() const { return home_ / ".orrivel-studio"; }

 private:
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, value ("\x01" = unset)
};

// A fixture that gives every test its own TempHome.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

// Sets (or, with none, unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes a whole file, creating parents.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// The same for a file another thread or process may be reading meanwhile: written under a
// temporary name beside it and renamed into place, so a reader meets the old file, the new one
// or none, never an empty or half-written one. Throws when it cannot.
void replace_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace orrivel::testing
