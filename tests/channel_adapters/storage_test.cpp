// The adapter files under a temporary HOME, the credential through a stand-in `secret-tool`, and
// what a channel tool makes of their failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "bridge/channel_adapters.h"
#include "support/fake_secret_tool.h"
#include "support/temp_home.h"

namespace orrivel::channel_adapters {
namespace {

using Storage = testing::TempHomeTest;

// A send-only spec that meets the rules as it stands. The host is a parameter so that a test can
// break the host rule alone while the JSON stays readable.
AdapterSpec stored_spec(std::string id, std::string host = "chat.example.org") {
  AdapterSpec spec;
  spec.id = std::move(id);
  spec.displayName = "Chat";
  spec.send = {.method = AdapterMethod::POST,
               .url = "https://" + host + "/send/{conversation}",
               .headers = {{"Authorization", "Bearer {credential}"}},
               .body = R"({"text":{text}})"};
  return spec;
}

std::filesystem::path adapter_dir(const testing::TempHome& home) { return home.state_dir() / "channel-adapters"; }

// Writes straight into the directory, past the id rule and the validation, so a test can plant
// names and contents that loading must refuse. The argument is the full file name with its
// extension, not an adapter id.
void seed_spec(const testing::TempHome& home, const std::string& file, const std::string& text) {
  testing::write_file(adapter_dir(home) / file, text);
}

// The mask removes the file type bits and keeps the permission, setuid, setgid and sticky bits. If
// stat fails, the zeroed struct makes this return 0, so a mode comparison fails as well.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Blank counts as unset: an empty value, a space, or a space and a tab give the same refusal as a
// missing variable. Both variables are set in each round because either of them could supply the
// home.
TEST_F(Storage, WithoutAHomeEveryFileOperationRefusesButTheCredentialStillAnswers) {
  testing::FakeSecretTool keyring;
  const AdapterError no_home{"no_home", "neither HOME nor USERPROFILE is set"};
  for (const auto& [home_value, profile] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", " "}, {" \t", std::nullopt}}) {
    testing::ScopedEnv home_env("HOME", home_value);
    testing::ScopedEnv profile_env("USERPROFILE", profile);
    EXPECT_EQ(adapters_dir().error(), no_home);
    EXPECT_EQ(load_adapter_spec("chat").error(), no_home);
    EXPECT_EQ(load_adapter_state("chat").error(), no_home);
    EXPECT_EQ(save_adapter_state("chat", AdapterState{}).error(), no_home);
    EXPECT_EQ(list_adapter_ids().error(), no_home);
    // The credential comes from the keyring and not from the adapters directory, so its answer is
    // about the missing entry and not about the home.
    EXPECT_EQ(adapter_credential("chat").error(), "no stored credential for adapter chat");
  }
}

// The id becomes part of a file name, so it has to be judged before a path is built from it.
// Otherwise a value such as ../x would reach outside the adapters directory.
TEST_F(Storage, TheIdRuleComesBeforeAnyFile) {
  // A file that would load is there under the bad name; it is never opened.
  seed_spec(home, "Discord.json", write_adapter_spec(stored_spec("discord")));
  // The last id is built with an explicit length of 5 to keep the zero byte inside it. Built from
  // the bare literal it would end at that byte and become \"nul\", which meets the rule.
  for (const std::string& id : {std::string("Discord"), std::string(), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("../x"), std::string("nul\0x", 5)}) {
    auto loaded = load_adapter_spec(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().code, "invalid_spec") << id;
    // This kind passes through to the tool unchanged, unlike not_found, which is turned into
    // unknown_channel.
    EXPECT_EQ(adapter_file_error(id, loaded.error()).kind, "invalid_spec") << id;
    EXPECT_EQ(load_adapter_state(id).error().code, "invalid_spec") << id;
    EXPECT_EQ(save_adapter_state(id, AdapterState{}).error().code, "invalid_spec") << id;
  }
  EXPECT_EQ(load_adapter_spec("Discord").error().message, "id may contain only lowercase letters, digits, and hyphens");
}

// Loading tells three failures apart: not_found when no text can be had, corrupt when the text
// does not parse as a spec, and invalid_spec when it parses but breaks a rule.
TEST_F(Storage, ASpecLoadsOnlyWhenItReadsAndMeetsEveryRule) {
  const AdapterSpec good = stored_spec("chat");
  seed_spec(home, "chat.json", write_adapter_spec(good));
  EXPECT_EQ(load_adapter_spec("chat"), good);

  // Missing, unreadable as text, or not a file: no adapter of that name, which a tool reports as
  // an unknown channel.
  const AdapterError missing{"not_found", "no adapter named gone"};
  EXPECT_EQ(load_adapter_spec("gone").error(), missing);
  // The tool's message names the id that was asked for and lists the built-in channels, so the
  // internal not_found wording does not reach the caller.
  EXPECT_EQ(
      adapter_file_error("gone", missing),
      (ErrorRecord{"unknown_channel", "no channel named gone; known channels are telegram, slack, teams, email-in"}));
  // The byte 0xE9 followed by a quote is not valid UTF-8. Such a file is treated as absent rather
  // than corrupt, because it never gets as far as the JSON parser.
  seed_spec(home, "latin.json", "{\"id\":\"latin\",\"displayName\":\"\xe9\"}");
  EXPECT_EQ(load_adapter_spec("latin").error().code, "not_found");
  std::filesystem::create_directories(adapter_dir(home) / "folder.json");
  EXPECT_EQ(load_adapter_spec("folder").error().code, "not_found");

  // This text is valid UTF-8 but is cut off after a comma, so the failure belongs to the parser
  // and the code is corrupt.
  seed_spec(home, "broken.json", "{\"id\":\"broken\",");
  auto broken = load_adapter_spec("broken");
  EXPECT_EQ(broken.error().code, "corrupt");
  EXPECT_TRUE(broken.error().message.starts_with("parse adapter: ")) << broken.error().message;
  EXPECT_EQ(adapter_file_error("broken", broken.error()).kind, "corrupt");

  // Stored, then judged again: an internal host no longer passes.
  seed_spec(home, "inner.json", write_adapter_spec(stored_spec("inner", "10.1.2.3")));
  // The JSON itself reads well, so the refusal shows that the rules are applied at each load and
  // not only when an adapter is first stored.
  EXPECT_EQ(
      load_adapter_spec("inner").error(),
      (AdapterError{"invalid_spec",
                    "10.1.2.3 is a loopback, private, or metadata address; an adapter may only talk to a public API"}));
}

// A missing state is normal for an adapter that has not been used and gives the default. A state
// that is there but does not parse is an error, since taking it for the default would silently
// drop the owner it named.
TEST_F(Storage, StatesReadAsTheDefaultUntilSavedAndRefuseATornFile) {
  EXPECT_EQ(load_adapter_state("chat"), AdapterState{});
  // Loading must not create the directory. The mode check further down also depends on this,
  // because it is meant to examine the directory that the save made.
  ASSERT_FALSE(std::filesystem::exists(adapter_dir(home)));

  AdapterState state;
  state.enabled = true;
  state.ownerSender = "@owner:example.org";
  // The code is text and not a number, so its leading zero survives the round trip.
  state.pairingCode = "042042";
  state.pairingCodeIssuedAt = 1797552000123;
  ASSERT_TRUE(save_adapter_state("chat", state));
  EXPECT_EQ(load_adapter_state("chat"), state);
  // Owner bindings and codes: owner-only, and no temporary file left behind.
  EXPECT_EQ(mode_of(adapter_dir(home)), 0700u);
  EXPECT_EQ(mode_of(adapter_dir(home) / "chat.state.json"), 0600u);
  EXPECT_EQ(testing::read_file(adapter_dir(home) / "chat.state.json"), write_adapter_state(state));
  // The listing must hold chat.state.json and nothing else. A temporary file left by the save
  // would make the count 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(adapter_dir(home))) ++entries;
  EXPECT_EQ(entries, 1u);

  // In turn: an empty file, an object without the required flag, an object cut off before its
  // closing brace, and a repeated member.
  for (const char* text : {"", "{}", "{\"enabled\":true", "{\"enabled\":true,\"enabled\":false}"}) {
    testing::write_file(adapter_dir(home) / "chat.state.json", text);
    auto torn = load_adapter_state("chat");
    ASSERT_FALSE(torn) << text;
    EXPECT_EQ(torn.error().code, "corrupt") << text;
    EXPECT_TRUE(torn.error().message.starts_with("parse state: ")) << torn.error().message;
  }
  // A state that cannot be read at all is the default one.
  std::filesystem::remove(adapter_dir(home) / "chat.state.json");
  // The file had to be removed first, since a directory cannot be created over it. The path now
  // exists but cannot be read as a file.
  std::filesystem::create_directories(adapter_dir(home) / "chat.state.json");
  EXPECT_EQ(load_adapter_state("chat"), AdapterState{});
  // A directory in its place cannot be replaced either: the save says so.
  auto unwritable = save_adapter_state("chat", state);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code, "io");
  EXPECT_TRUE(unwritable.error().message.starts_with("write state: ")) << unwritable.error().message;

  // Where the directory cannot be made, the save says so.
  std::filesystem::remove_all(adapter_dir(home));
  // A regular file now holds the directory's name, so the save fails one step earlier than before,
  // and the prefix of its message says which step it was.
  testing::write_file(adapter_dir(home), "a file where the directory goes");
  auto blocked = save_adapter_state("chat", state);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, "io");
  EXPECT_TRUE(blocked.error().message.starts_with("create adapters dir: ")) << blocked.error().message;
}

TEST_F(Storage, TheListingTakesSpecNamesOfAnyKindInByteOrder) {
  EXPECT_EQ(list_adapter_ids(), std::vector<std::string>{});
  for (const char* name : {"b.json", "a.state.json", "a.json", "notes.txt", "Upper.json", ".json", "x.state.json",
                           "json", "\xff.json", "c.json.bak"})
    seed_spec(home, name, "{}");
  std::filesystem::create_directories(adapter_dir(home) / "c.json");
  // Byte order puts the empty name first and capitals before small letters. The lone byte 0xFF is
  // not valid UTF-8 and comes back as the replacement character, bytes EF BF BD, which sorts last.
  EXPECT_EQ(list_adapter_ids(), (std::vector<std::string>{"", "Upper", "a", "b", "c", "\xef\xbf\xbd"}));
  // A listed name that breaks the id rule is refused when it is loaded.
  EXPECT_EQ(load_adapter_spec("Upper").error().code, "invalid_spec");
}

TEST_F(Storage, TheCredentialIsOneEntryPerAdapter) {
  testing::FakeSecretTool keyring;
  EXPECT_EQ(adapter_credential("chat").error(), "no stored credential for adapter chat");
  // The adapter's id ends the entry's first name, and that keeps one adapter from being given
  // another's token, as the lookup for \"other\" confirms.
  keyring.set_entry("ai.orrivel.studio.channel-adapter.chat", "channel-adapter", "tok-123");
  EXPECT_EQ(adapter_credential("chat"), "tok-123");
  EXPECT_EQ(adapter_credential("other").error(), "no stored credential for adapter other");
  // The entry is still set, but the lookup now fails. A locked keyring must not look like a
  // missing credential, or the user would be told to enter a token that is already stored.
  keyring.fail("lookup", "the keyring is locked");
  auto failed = adapter_credential("chat");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error(), "no stored credential for adapter chat");
  EXPECT_FALSE(failed.error().empty());
}

// Two threads raise the same counter through load, change and save. Without the lock both could
// load 4 and both save 5, and the final total would fall short of 16.
TEST_F(Storage, ReadModifyWritesOfOneStateNeverLoseAChange) {
  ASSERT_TRUE(save_adapter_state("chat", AdapterState{}));
  constexpr int kRounds = 8;
  auto bump = [] {
    for (int i = 0; i < kRounds; ++i) {
      // The lock is held by a local object, so it covers the load and the save together and is
      // released at the end of each round. Locking the two calls separately would not be enough.
      auto lock = lock_adapter_state("chat");
      AdapterState state = load_adapter_state("chat").value_or(AdapterState{});
      ++state.pairingFailedTotal;
      // Giving up the processor between read and write widens the window in which a missing lock
      // would lose an update.
      std::this_thread::yield();
      // Inside the lambda a failed ASSERT ends only this thread's work. The test body goes on to
      // the joins, which it must reach before the thread objects are destroyed.
      ASSERT_TRUE(save_adapter_state("chat", state));
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  EXPECT_EQ(load_adapter_state("chat")->pairingFailedTotal, 2u * kRounds);
  // Another adapter's lock is another lock.
  auto chat = lock_adapter_state("chat");
  // The lock for chat is still held here. If the two ids shared a lock, this thread would wait for
  // it and the join would never return, so a failure shows as a hang.
  std::thread other([] { auto lock = lock_adapter_state("mail"); });
  other.join();
}

// A writer that read the adapter before it was removed finds the spec gone under the state
// lock and writes nothing, so a later adapter of the same id meets no old owner.
TEST_F(Storage, AStateUpdateAfterTheSpecIsGoneWritesNothing) {
  seed_spec(home, "chat.json", write_adapter_spec(stored_spec("chat")));
  // No state file exists yet, so the callback receives the default state and the update creates
  // the file. The spec seeded above is what permits it.
  auto bound = update_adapter_state("chat", [](AdapterState& state) { state.ownerSender = "ada"; });
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(load_adapter_state("chat")->ownerSender, "ada");

  std::filesystem::remove(adapter_dir(home) / "chat.json");
  std::filesystem::remove(adapter_dir(home) / "chat.state.json");
  // Records whether the callback ran. The missing spec has to be noticed before the callback is
  // called, not merely before the result is saved.
  bool changed = false;
  auto late = update_adapter_state("chat", [&](AdapterState& state) {
    changed = true;
    state.ownerSender = "ada";
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (AdapterError{"not_found", "no adapter named chat"}));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(std::filesystem::exists(adapter_dir(home) / "chat.state.json"));
}

}  // namespace
}  // namespace orrivel::channel_adapters
