// Authored skills written straight to disk for the tests, and the `invoke` driver's answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::skill_authoring::testing_support {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct Answer {
  int exit_code = -1;
  json value;
  std::string raw;  // the compact text, without its line feed
  std::string err{};  // the driver's standard error
};

inline Answer invoke(const std::string& name, const json& args = json::object()) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  Answer a{r.exit_code, json(), r.out, r.err};
  if (!a.raw.empty() && a.raw.back() == '\n') a.raw.pop_back();
  if (!a.raw.empty()) a.value = json::parse(a.raw, nullptr, false);
  return a;
}

inline json id_args(const std::string& id) { return {{"args", {{"skill_id", id}}}}; }

inline json spec_value(const std::string& id, std::uint64_t created_at) {
  return {{"id", id},           {"name", "Tidy"},          {"description", "tidies"}, {"problemStatement", "mess"},
          {"language", "python"}, {"inputSchema", nullptr}, {"outputSchema", nullptr}, {"tags", json::array()},
          {"createdAt", created_at}, {"createdBy", "user"}};
}

inline json state_value(const std::string& id) {
  return {{"id", id},          {"status", "generated"},       {"sourcePath", "source.py"},
          {"smokePassed", nullptr}, {"smokeError", nullptr},   {"runCount", 0},
          {"successCount", 0}, {"lastRunAt", nullptr},        {"shareWithCommunity", false},
          {"submittedAt", nullptr}, {"updatedAt", 1}};
}

// skills/<id> with spec.json, state.json (the fields of `state` over the defaults) and source.py.
inline void put_skill(const stdfs::path& skills, const std::string& id, std::uint64_t created_at = 100,
                      const json& state = json::object(), const std::string& source = "print('tidy')\n") {
  json s = state_value(id);
  for (const auto& [key, value] : state.items()) s[key] = value;
  orrivel::testing::write_file(skills / id / "spec.json", spec_value(id, created_at).dump(2));
  orrivel::testing::write_file(skills / id / "state.json", s.dump(2));
  orrivel::testing::write_file(skills / id / "source.py", source);
}

inline json state_on_disk(const stdfs::path& skills, const std::string& id) {
  return json::parse(orrivel::testing::read_file(skills / id / "state.json"), nullptr, false);
}

// Every path under the root with its bytes (links as their targets), to show that nothing changed.
inline std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) out[it->path().string()] = "-> " + stdfs::read_symlink(it->path()).string();
    else out[it->path().string()] = it->is_regular_file() ? orrivel::testing::read_file(it->path()) : "<dir>";
  }
  return out;
}

}  // namespace orrivel::skill_authoring::testing_support
