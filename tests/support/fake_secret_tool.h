// A stateful `secret-tool` stand-in first on PATH: entries live as files under the test's HOME
// (so parallel tests never share one), every call is recorded, and a verb can be told to fail
// with a text or to hang. Create it on the test's main thread after the TempHome.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::testing {

struct SecretToolCall {
  std::string verb{};        // "store", "lookup" or "clear"
  std::string attributes{};  // "service=S;account=A;"
};

class FakeSecretTool {
 public:
  FakeSecretTool();
  ~FakeSecretTool();
  FakeSecretTool(const FakeSecretTool&) = delete;
  FakeSecretTool& operator=(const FakeSecretTool&) = delete;

  // The verb exits 1 with this text on standard error, from now on (none: works again).
  void fail(std::string_view verb, std::optional<std::string> text);
  // The verb sleeps for an hour before doing anything.
  void hang(std::string_view verb);
  // A call of the verb whose attributes ("service=S;account=A;") contain `attributes` is recorded,
  // then waits until release(verb), `at_most` at most, before doing its work.
  void hold(std::string_view verb, std::string_view attributes,
            std::chrono::milliseconds at_most = std::chrono::seconds(2));
  void release(std::string_view verb);

  // The entry as stored (what `lookup` prints), none when there is none.
  std::optional<std::string> entry(std::string_view service, std::string_view account) const;
  void set_entry(std::string_view service, std::string_view account, std::string_view secret) const;
  std::vector<SecretToolCall> calls() const;

 private:
  std::filesystem::path entry_path(std::string_view service, std::string_view account) const;
  std::filesystem::path base_;
  std::filesystem::path bin_dir_;
  std::optional<std::string> old_path_;
};

}  // namespace orrivel::testing
