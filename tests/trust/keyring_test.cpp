/*
 * Checks storing, reading and deleting credentials through the secret-tool program. One test uses
 * the session's real keyring; others put a FakeProgram in secret-tool's place, choose its output
 * and exit code, and read back the arguments and standard input it received. What a failing exit
 * means depends on the verb and on whether stderr holds any text. The remaining tests take the
 * program away altogether and check the wording of errors.
 */
#include "bridge/keyring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bridge/secure_random.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeProgram;

// Ends in a space that is not trimmed when the tool gives no reason, so the bare prefix is then
// the whole error text.
const std::string kRejected = "System keyring rejected the request: ";
const std::string kMissingHint =
    "No system keyring available. Lumivane stores credentials in the OS keyring and will not fall back to a "
    "plaintext file. Install it with `sudo apt install libsecret-tools` (Debian/Ubuntu) or `sudo dnf install "
    "libsecret` (Fedora), then sign in again.";

// Builds the argument list that lookup and clear share: entry("clear") gives clear, service,
// svc.test, account, acct.
std::vector<std::string> entry(std::string verb) { return {std::move(verb), "service", "svc.test", "account", "acct"}; }

TEST(KeyringRealSession, StoreLookupReplaceAndClear) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  testing::TempHome home;
  // A random service name keeps the test clear of entries from earlier runs, which the first
  // lookup relies on when it expects nothing.
  const std::string service = "ai.orrivel.test.trust." + random_hex(8);
  // Covers a non-ASCII letter, spaces and an inner line feed, all of which must come back
  // unchanged.
  const std::string secret = "tok\u00e9n with spaces\nand a second line";

  auto before = keyring_lookup_optional(service, "generation");
  ASSERT_TRUE(before) << credential_store_error_text(before.error());
  // Two levels are in play: the outer result says that the lookup worked, the empty optional
  // inside says that there is no entry.
  EXPECT_EQ(*before, std::nullopt);
  ASSERT_TRUE(keyring_store(service, "generation", secret));
  auto found = keyring_lookup(service, "generation");
  ASSERT_TRUE(found) << credential_store_error_text(found.error());
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->secret, secret);

  // The entry carries the label made from the service.
  auto search = testing::run_program({"secret-tool", "search", "service", service, "account", "generation"});
  EXPECT_NE(search.out.find("label = Lumivane (" + service + ")"), std::string::npos) << search.out << search.err;

  ASSERT_TRUE(keyring_store(service, "generation", "replaced"));
  // A failed lookup turns into an empty optional here, which differs from "replaced" and so fails
  // the check.
  EXPECT_EQ(keyring_lookup_optional(service, "generation").value_or(std::nullopt), "replaced");
  ASSERT_TRUE(keyring_delete(service, "generation"));
  EXPECT_FALSE(keyring_lookup(service, "generation")->found);
  EXPECT_TRUE(keyring_delete(service, "generation"));  // already gone counts as deleted
}

// Maps the tool's answer to a result. Exit 0 gives stdout less one line feed. Exit 1 with blank
// stderr means no entry. Exit 1 with text on stderr is a failure, reported with that text trimmed.
TEST(KeyringFake, LookupOutcomes) {
  struct Case {
    FakeAnswer answer;
    // An empty outer optional marks a failure, while a filled one that holds an empty inner
    // optional means the entry is absent. The rows depend on std::nullopt and
    // std::optional<std::string>() producing these two different states.
    std::optional<std::optional<std::string>> secret;  // none: a failure
    std::string error;
  } cases[] = {
      {{.stdout_text = "abc\n"}, std::optional<std::string>("abc"), ""},
      {{.stdout_text = "abc\n\n"}, std::optional<std::string>("abc\n"), ""},  // one line feed only
      {{.stdout_text = ""}, std::optional<std::string>(""), ""},              // empty, not absent
      {{.stdout_text = "\xff"}, std::optional<std::string>("\ufffd"), ""},
      {{.exit_code = 1}, std::optional<std::string>(), ""},  // absent
      {{.stderr_text = " \n\t", .exit_code = 1}, std::optional<std::string>(), ""},
      {{.stderr_text = "  Cannot create an item in a locked collection\n", .exit_code = 1},
       std::nullopt,
       kRejected + "Cannot create an item in a locked collection"},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake, so the single recorded call belongs to that case alone.
    FakeProgram tool("secret-tool", c.answer);
    auto found = keyring_lookup_optional("svc.test", "acct");
    if (c.secret) {
      ASSERT_TRUE(found) << credential_store_error_text(found.error());
      EXPECT_EQ(*found, *c.secret);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), (CredentialStoreError{CredentialStoreError::Kind::message, {}, c.error}));
      EXPECT_EQ(credential_store_error_text(found.error()), c.error);
    }
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, entry("lookup"));
    EXPECT_EQ(calls[0].stdin_bytes, "");
  }
  FakeProgram tool("secret-tool", {.stdout_text = "x\n"});
  // keyring_lookup() reports absence through the found flag, where keyring_lookup_optional() uses
  // an empty optional.
  auto raw = keyring_lookup("svc.test", "acct");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->found);
  EXPECT_EQ(raw->secret, "x");
}

TEST(KeyringFake, StoreSendsTheSecretAloneAndReportsRefusals) {
  {
    FakeProgram tool("secret-tool");
    ASSERT_TRUE(keyring_store("svc (x)", "acct", "s3cr3t"));
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The whole argument list is compared, so a secret passed as an argument would fail here; it
    // travels through standard input. The parentheses in the service name go into the label
    // unescaped.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"store", "--label=Lumivane (svc (x))", "service", "svc (x)",
                                                       "account", "acct"}));
    EXPECT_EQ(calls[0].stdin_bytes, "s3cr3t");  // no line feed appended
  }
  // A silent exit 1 is a refusal for store, although the same answer means absent for lookup and
  // already deleted for clear.
  struct Case {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {{.exit_code = 1}, kRejected},  // nothing after the prefix
      {{.stderr_text = "  No such collection \n", .exit_code = 2}, kRejected + "No such collection"},
  };
  for (const auto& c : cases) {
    FakeProgram tool("secret-tool", c.answer);
    auto stored = keyring_store("svc.test", "acct", "s");
    ASSERT_FALSE(stored);
    EXPECT_EQ(credential_store_error_text(stored.error()), c.error);
  }
}

TEST(KeyringFake, ClearTreatsASilentRefusalAsDeleted) {
  {
    FakeProgram tool("secret-tool", {.exit_code = 1});
    EXPECT_TRUE(keyring_delete("svc.test", "acct"));
    ASSERT_EQ(tool.call_count(), 1u);
    EXPECT_EQ(tool.calls()[0].args, entry("clear"));
  }
  // Text on stderr makes the difference: the exit code is the same as above, but now the deletion
  // counts as failed.
  FakeProgram tool("secret-tool", {.stderr_text = "Cannot unlock\n", .exit_code = 1});
  auto cleared = keyring_delete("svc.test", "acct");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(credential_store_error_text(cleared.error()), kRejected + "Cannot unlock");
}

TEST(KeyringFake, HungSecretToolEndsAtTheDeadline) {
  // The fake sleeps far longer than the 5 seconds allowed below, so a quick return can only come
  // from the 300 ms deadline.
  FakeProgram tool("secret-tool", {.sleep_before_output = 30s});
  const auto started = std::chrono::steady_clock::now();
  auto run = run_secret_tool(entry("lookup"), std::nullopt, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, SecretToolFailure::Kind::failure);
  // The deadline appears in the message in seconds, 300 ms as 0.3.
  EXPECT_EQ(keyring_error_text(run.error()),
            kRejected +
                "secret-tool did not finish within 0.3 seconds; the keyring may be locked or waiting for an "
                "unlock prompt");
}

TEST(KeyringFake, MissingProgramGivesTheInstallHint) {
  testing::TempHome home;
  const char* old_path = std::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  const auto empty_bin = home.path() / "empty-bin";
  std::filesystem::create_directories(empty_bin);
  setenv("PATH", empty_bin.c_str(), 1);

  // All three results are kept and PATH is put back before the first assertion. A failing ASSERT
  // leaves the function, and the later tests would then run with the empty directory as PATH.
  auto looked_up = keyring_lookup("svc.test", "acct");
  auto stored = keyring_store("svc.test", "acct", "secret");
  auto deleted = keyring_delete("svc.test", "acct");
  setenv("PATH", saved.c_str(), 1);

  ASSERT_FALSE(looked_up);
  ASSERT_FALSE(stored);
  ASSERT_FALSE(deleted);
  for (const auto* error : {&looked_up.error(), &stored.error(), &deleted.error()})
    EXPECT_EQ(credential_store_error_text(*error), kMissingHint);
  EXPECT_EQ(keyring_error_text({SecretToolFailure::Kind::program_missing, {}}), kMissingHint);

  // No plaintext fallback: the store left nothing in HOME but the test's own empty directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(home.path())) ++entries;
  // The one entry is empty-bin, created above; a file written by the store would raise the count.
  EXPECT_EQ(entries, 1u);
}

// Checks the wording of each kind. The context kind puts its context before the message, and the
// unsupported kind has a text of its own that needs neither.
TEST(KeyringErrors, VariantTexts) {
  using Kind = CredentialStoreError::Kind;
  EXPECT_EQ(credential_store_error_text({Kind::security_spawn, {}, "boom"}), "security spawn: boom");
  EXPECT_EQ(credential_store_error_text({Kind::security_add_failed, {}, "dup"}),
            "security add-generic-password failed: dup");
  EXPECT_EQ(credential_store_error_text({Kind::context, "read high-water", "bad"}), "read high-water: bad");
  EXPECT_EQ(credential_store_error_text({Kind::message, {}, "plain"}), "plain");
  EXPECT_EQ(credential_store_error_text({Kind::unsupported, {}, {}}),
            "credential storage not implemented on this platform yet");
}

}  // namespace
}  // namespace orrivel
