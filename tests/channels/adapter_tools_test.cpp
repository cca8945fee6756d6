// channels.adapter.save and channels.adapter.remove as the agent calls them through `dispatch`
// (each call in a process of its own), against the adapter files of a temporary HOME and the
// session keyring. Where the dispatcher's own schema or checks would stop a case before the
// executor (a missing spec, an id outside the rule, the halt), and for saves that must overlap,
// the executor is called in process. Every test uses adapter ids of its own: the keyring is shared by the tests
// that run at the same time.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <future>
#include <thread>

#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "dispatcher/dispatcher_support.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"

namespace orrivel::dispatch_testing {
namespace {

using nlohmann::json;
namespace adapters = channel_adapters;

const char* const kStepUp =
    "Replacing an authored adapter endpoint, credential, or owner binding requires exact-action approval.";

json send_only_spec(const std::string& id, const std::string& name = "Basic") {
  return {{"id", id},
          {"displayName", name},
          {"send",
           {{"method", "POST"},
            {"url", "https://chat.example.org/send/{conversation}"},
            {"headers", json::array({json::array({"Authorization", "Bearer {credential}"})})},
            {"body", R"({"text":{text}})"}}}};
}

json error(const char* kind, const std::string& message) { return {{"kind", kind}, {"message", message}}; }

class AdapterTools : public DispatchTest {
 protected:
  void TearDown() override {
    for (const std::string& id : stored_)
      static_cast<void>(keyring_delete(adapters::adapter_credential_service(id), adapters::kAdapterCredentialAccount));
    close_approval_input_latch();
    DispatchTest::TearDown();
  }

  // One governed call in its own process.
  json call(const std::string& tool, const json& args) {
    const auto ran = testing::run_program({ORRIVEL_DISPATCH_PATH, tool, args.dump()}, {}, std::chrono::seconds(60));
    auto out = ::orrivel::json::parse_strict(ran.out);
    EXPECT_TRUE(out) << ran.out << ran.err;
    return out ? *out : json();
  }
  json save(const json& spec) { return call("channels.adapter.save", {{"spec", spec}}); }
  json remove(const std::string& id) { return call("channels.adapter.remove", {{"channelId", id}}); }

  std::filesystem::path dir() const { return home.state_dir() / adapters::kAdaptersDirName; }
  std::filesystem::path spec_file(const std::string& id) const { return dir() / (id + ".json"); }
  std::filesystem::path state_file(const std::string& id) const { return dir() / (id + ".state.json"); }

  void store_credential(const std::string& id, std::string_view secret) {
    ASSERT_TRUE(keyring_store(adapters::adapter_credential_service(id), adapters::kAdapterCredentialAccount, secret));
    stored_.push_back(id);
  }
  bool credential_stored(const std::string& id) {
    auto found = keyring_lookup(adapters::adapter_credential_service(id), adapters::kAdapterCredentialAccount);
    EXPECT_TRUE(found) << id;
    return found && found->found;
  }
  // Files that list as adapters without being specs of any use.
  void seed_listed(int count) {
    for (int i = 0; i < count; ++i) testing::write_file(dir() / ("listed-" + std::to_string(i) + ".json"), "x");
  }
  local_tool_host::HostPin pin() { return prepare("channels.list").ctx.hostPin; }

  std::vector<std::string> stored_;
};

json fresh_state(const std::string& id, const std::string& name) {
  return {{"channelId", id},
          {"displayName", name},
          {"connected", false},
          {"paired", false},
          {"enabled", false},
          {"awaitingPairing", false},
          {"account", nullptr},
          {"nextStep", "Ask the user for the " + name + " credential and call channels.connect."}};
}

TEST_F(AdapterTools, ASaveWritesTheWholeSpecWithItsDefaultsAndNoState) {
  const json out = save(send_only_spec("at-basic"));
  EXPECT_EQ(out, (json{{"saved", true}, {"channelId", "at-basic"}, {"state", fresh_state("at-basic", "Basic")}}));
  EXPECT_EQ(testing::read_file(spec_file("at-basic")), R"({
  "id": "at-basic",
  "displayName": "Basic",
  "send": {
    "method": "POST",
    "url": "https://chat.example.org/send/{conversation}",
    "headers": [
      [
        "Authorization",
        "Bearer {credential}"
      ]
    ],
    "body": "{\"text\":{text}}"
  },
  "receive": null,
  "pollSeconds": 15
})");
  struct stat spec_stat{}, dir_stat{};
  ASSERT_EQ(::stat(spec_file("at-basic").c_str(), &spec_stat), 0);
  ASSERT_EQ(::stat(dir().c_str(), &dir_stat), 0);
  EXPECT_EQ(spec_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
  // Only the spec: the adapter starts from the default state.
  EXPECT_FALSE(std::filesystem::exists(state_file("at-basic")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"adapters.lock", "at-basic.json"}));
  auto state = adapters::load_adapter_state("at-basic");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, adapters::AdapterState{});
}

TEST_F(AdapterTools, ASavedIdIsRefusedBeforeTheNewSpecIsLookedAt) {
  ASSERT_EQ(save(send_only_spec("at-taken"))["saved"], true);
  const std::string before = testing::read_file(spec_file("at-taken"));
  json invalid = send_only_spec("at-taken", "Other");
  invalid["send"]["url"] = "https://10.1.2.3/send";
  json renamed = send_only_spec("at-taken", "Renamed");
  renamed["pollSeconds"] = 60;
  for (const json& spec : {send_only_spec("at-taken"), invalid, renamed})
    EXPECT_EQ(save(spec), error("credential_replacement_requires_step_up", kStepUp)) << spec;
  EXPECT_EQ(testing::read_file(spec_file("at-taken")), before);

  // The rules still decide for a new id, and the built-in ids are not for adapters.
  invalid["id"] = "at-untaken";
  EXPECT_EQ(save(invalid),
            error("invalid_spec", "10.1.2.3 is a loopback, private, or metadata address; an adapter may only talk to "
                                  "a public API"));
  EXPECT_EQ(save(send_only_spec("telegram")),
            error("invalid_spec", "telegram is a built-in channel; authored adapters need a different id"));
  EXPECT_FALSE(std::filesystem::exists(spec_file("at-untaken")));
  EXPECT_FALSE(std::filesystem::exists(spec_file("telegram")));
}

TEST_F(AdapterTools, ASpecThatNoLongerLoadsIsReplacedWithoutItsOldOwnerOrCredential) {
  // With the broken files among them, 16 names are listed: a replacement must not be counted.
  seed_listed(14);
  struct Case {
    std::string id;
    std::string stored;
  };
  json internal = send_only_spec("at-ruled");
  internal["send"]["url"] = "https://metadata.internal/send";
  const std::vector<Case> cases = {{"at-corrupt", R"({"id":)"}, {"at-ruled", internal.dump(2)}};
  for (const Case& c : cases) {
    testing::write_file(spec_file(c.id), c.stored);
    testing::write_file(state_file(c.id),
                        R"({"enabled": true, "ownerSender": "u-1", "ownerConversation": "c-1", "cursor": "99"})");
    store_credential(c.id, "old-endpoint-token");
  }
  for (const Case& c : cases) {
    const json out = save(send_only_spec(c.id, "Fresh"));
    EXPECT_EQ(out, (json{{"saved", true}, {"channelId", c.id}, {"state", fresh_state(c.id, "Fresh")}})) << c.id;
    auto loaded = adapters::load_adapter_spec(c.id);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->displayName, "Fresh");
    EXPECT_FALSE(std::filesystem::exists(state_file(c.id))) << c.id;
    EXPECT_FALSE(credential_stored(c.id)) << c.id;
  }
}

TEST_F(AdapterTools, ACredentialThatCannotBeDeletedKeepsTheOldSpecInPlace) {
  // The new spec must never meet the old token: a store that cannot delete it stops the save.
  testing::FakeSecretTool keyring;
  keyring.set_entry(adapters::adapter_credential_service("at-stuck"), adapters::kAdapterCredentialAccount, "old-token");
  keyring.fail("clear", "the keyring is locked");
  testing::write_file(spec_file("at-stuck"), R"({"id":)");
  auto out = channels::channels_adapter_save_tool(pin(), send_only_spec("at-stuck"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            (ErrorRecord{"io", "clear old adapter credential: System keyring rejected the request: the keyring is "
                               "locked"}));
  EXPECT_EQ(testing::read_file(spec_file("at-stuck")), R"({"id":)");
  EXPECT_EQ(keyring.entry(adapters::adapter_credential_service("at-stuck"), adapters::kAdapterCredentialAccount),
            "old-token");
}

TEST_F(AdapterTools, SixteenListedNamesFillTheAdapterPlaces) {
  seed_listed(15);
  testing::write_file(state_file("listed-0"), R"({"enabled": false})");  // not a name of its own
  EXPECT_EQ(save(send_only_spec("at-fifteenth"))["saved"], true);
  EXPECT_EQ(save(send_only_spec("at-seventeenth")),
            error("too_many_adapters", "at most 16 authored adapters; remove one first"));
  EXPECT_FALSE(std::filesystem::exists(spec_file("at-seventeenth")));
}

TEST_F(AdapterTools, RemovingDeletesTheSpecStateAndCredentialOnce) {
  ASSERT_EQ(save(send_only_spec("at-gone"))["saved"], true);
  testing::write_file(state_file("at-gone"), R"({"enabled": true, "ownerSender": "u-1"})");
  store_credential("at-gone", "token");
  EXPECT_EQ(remove("at-gone"), (json{{"removed", true}, {"channelId", "at-gone"}}));
  EXPECT_FALSE(std::filesystem::exists(spec_file("at-gone")));
  EXPECT_FALSE(std::filesystem::exists(state_file("at-gone")));
  EXPECT_FALSE(credential_stored("at-gone"));
  EXPECT_EQ(remove("at-gone"), (json{{"removed", false}, {"channelId", "at-gone"}}));

  // Never saved: nothing to report, but a state and a credential left under that id still go.
  testing::write_file(state_file("at-never"), R"({"enabled": true})");
  store_credential("at-never", "token");
  EXPECT_EQ(remove("at-never"), (json{{"removed", false}, {"channelId", "at-never"}}));
  EXPECT_FALSE(std::filesystem::exists(state_file("at-never")));
  EXPECT_FALSE(credential_stored("at-never"));

  // Saved again, the adapter starts afresh.
  EXPECT_EQ(save(send_only_spec("at-gone"))["state"], fresh_state("at-gone", "Basic"));
}

TEST_F(AdapterTools, ACredentialLeftUnderAnIdWithoutSpecIsGoneWithTheNextSave) {
  store_credential("at-planted", "old-endpoint-token");
  EXPECT_EQ(save(send_only_spec("at-planted")),
            (json{{"saved", true}, {"channelId", "at-planted"}, {"state", fresh_state("at-planted", "Basic")}}));
  EXPECT_FALSE(credential_stored("at-planted"));

  // A credential store that cannot be started holds nothing to clear.
  const local_tool_host::HostPin held = pin();
  const std::filesystem::path empty = home.path() / "no-programs";
  std::filesystem::create_directories(empty);
  testing::ScopedEnv path("PATH", empty.string());
  auto saved = channels::channels_adapter_save_tool(held, send_only_spec("at-storeless"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["saved"], true);
}

// The connect's credential store is held until the removal has returned, so the removal's own
// deletion runs before the credential is there.
TEST_F(AdapterTools, AConnectOverlappingTheRemovalLeavesNothingBehind) {
  testing::FakeSecretTool keyring;
  const std::string id = "at-overlap";
  const std::string service = adapters::adapter_credential_service(id);
  const local_tool_host::HostPin held = pin();
  for (const bool in_process : {true, false}) {
    SCOPED_TRACE(in_process ? "in process" : "two dispatch processes");
    ASSERT_EQ(save(send_only_spec(id))["saved"], true);
    keyring.hold("store", "service=" + service + ";");
    const std::size_t calls_before = keyring.calls().size();
    std::future<json> connected = std::async(std::launch::async, [&] {
      if (!in_process) return call("channels.connect", {{"channelId", id}, {"secret", "tok-overlap"}});
      auto out = channels::channels_connect_tool(held, id, "tok-overlap");
      return out ? *out : json{{"kind", out.error().kind}};
    });
    const auto storing = [&] {
      const auto calls = keyring.calls();
      for (std::size_t i = calls_before; i < calls.size(); ++i)
        if (calls[i].verb == "store" && calls[i].attributes.starts_with("service=" + service + ";")) return true;
      return false;
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !storing() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(storing());
    json removed;
    if (in_process) {
      auto out = channels::channels_adapter_remove_tool(held, id);
      ASSERT_TRUE(out) << out.error().message;
      removed = *out;
    } else {
      removed = remove(id);
    }
    keyring.release("store");
    EXPECT_EQ(removed["removed"], true);
    EXPECT_EQ(connected.get()["kind"], "unknown_channel");
    EXPECT_FALSE(keyring.entry(service, adapters::kAdapterCredentialAccount));
    EXPECT_FALSE(std::filesystem::exists(spec_file(id)));
    EXPECT_FALSE(std::filesystem::exists(state_file(id)));
  }
}

TEST_F(AdapterTools, AnIdOutsideTheRuleTouchesNothing) {
  // The catalogue's argument rules stop these ids before the executor; it refuses them too.
  const std::string upper = "At-Upper";
  testing::write_file(spec_file(upper), "{}");
  testing::write_file(state_file(upper), R"({"enabled": true})");
  store_credential(upper, "token");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {upper, "id may contain only lowercase letters, digits, and hyphens"},
      {std::string(33, 'a'), "id must be 1..=32 characters"},
  };
  for (const auto& [id, message] : cases) {
    auto refused = channels::channels_adapter_remove_tool(pin(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), (ErrorRecord{"invalid_spec", message}));
  }
  EXPECT_TRUE(std::filesystem::exists(spec_file(upper)));
  EXPECT_TRUE(std::filesystem::exists(state_file(upper)));
  EXPECT_TRUE(credential_stored(upper));
}

TEST_F(AdapterTools, ASpecThatDoesNotReadIsInvalid) {
  // The schema requires a spec object; the dispatcher hands null when there is none.
  struct Case {
    json spec;
    std::string reason;
  };
  json without_body = send_only_spec("at-nobody");
  without_body["send"].erase("body");
  const std::vector<Case> cases = {
      {nullptr, "null"}, {json::array(), "expected struct AdapterSpec"}, {without_body, "body"}};
  for (const Case& c : cases) {
    auto out = channels::channels_adapter_save_tool(pin(), c.spec);
    ASSERT_FALSE(out) << c.spec;
    EXPECT_EQ(out.error().kind, "invalid_spec");
    EXPECT_TRUE(out.error().message.starts_with("adapter spec did not parse: ")) << out.error().message;
    EXPECT_NE(out.error().message.find(c.reason), std::string::npos) << out.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

// In process: a halted or latched call through the dispatcher is refused before the executor.
TEST_F(AdapterTools, TheEffectGateComesBeforeTheSpecAndTheFiles) {
  ASSERT_EQ(save(send_only_spec("at-gated"))["saved"], true);
  const auto refused = [&](const char* kind) {
    auto saved = channels::channels_adapter_save_tool(pin(), nullptr);
    auto removed = channels::channels_adapter_remove_tool(pin(), "at-gated");
    ASSERT_FALSE(saved);
    ASSERT_FALSE(removed);
    EXPECT_EQ(saved.error().kind, kind);
    EXPECT_EQ(removed.error().kind, kind);
    EXPECT_TRUE(std::filesystem::exists(spec_file("at-gated")));
  };
  engage_halt(HaltCause::stop_all);
  refused("input_halted");
  release_halt();
  open_approval_input_latch();
  refused("approval_pending");
  close_approval_input_latch();
}

// Started at one instant in process: through the dispatcher, its own ledger writes space out the
// calls of a session's "together" line so far that they never overlap in the executor.
TEST_F(AdapterTools, OverlappingSavesNeverBothWin) {
  // The same id from every saver, then the last free place (the winner of the first round took
  // the one before it) for an id each.
  seed_listed(14);
  const local_tool_host::HostPin held = pin();
  constexpr int kSavers = 8;
  for (const bool same_id : {true, false}) {
    std::barrier start(kSavers);
    std::vector<json> outcomes(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i)
      savers.emplace_back([&, i] {
        const std::string id = same_id ? "at-race" : "at-place-" + std::to_string(i);
        start.arrive_and_wait();
        auto out = channels::channels_adapter_save_tool(held, send_only_spec(id));
        outcomes[i] = out ? *out : json{{"kind", out.error().kind}};
      });
    for (auto& t : savers) t.join();
    int saved = 0;
    for (const json& o : outcomes) saved += o.contains("saved") ? 1 : 0;
    EXPECT_EQ(saved, 1) << json(outcomes);
  }
}

// Two processes saving one new id at once (the application and a driver): one creates it, the
// other finds it saved. The executors run in forked children released by one byte each, since the
// dispatcher's rate window allows only a few saves a minute.
TEST_F(AdapterTools, SavesOfOneIdFromTwoProcessesAtOnceCreateItOnce) {
  const local_tool_host::HostPin held = pin();
  // A child answers by its exit status: 0 saved, 1 refused as already saved, 2 anything else.
  auto start_saver = [&](int go) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    char byte = 0;
    if (::read(go, &byte, 1) != 1) ::_exit(3);
    auto out = channels::channels_adapter_save_tool(held, send_only_spec("at-twice"));
    if (out) ::_exit((*out)["saved"] == true ? 0 : 2);
    ::_exit(out.error().kind == channels::kCredentialReplacementRequiresStepUp ? 1 : 2);
  };
  auto exit_code = [](pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (int round = 0; round < 10; ++round) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t one = start_saver(go[0]), other = start_saver(go[0]);
    ASSERT_GT(one, 0);
    ASSERT_GT(other, 0);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[0]);
    ::close(go[1]);
    std::vector<int> codes{exit_code(one), exit_code(other)};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1})) << round;
    ASSERT_TRUE(channels::channels_adapter_remove_tool(held, "at-twice"));
  }
}

TEST_F(AdapterTools, WithoutAHomeBothToolsSaySo) {
  const local_tool_host::HostPin held = pin();
  testing::ScopedEnv no_home("HOME", std::nullopt);
  testing::ScopedEnv no_profile("USERPROFILE", "  ");
  const ErrorRecord no_home_error{"no_home", "neither HOME nor USERPROFILE is set"};
  auto saved = channels::channels_adapter_save_tool(held, send_only_spec("at-homeless"));
  auto removed = channels::channels_adapter_remove_tool(held, "at-homeless");
  ASSERT_FALSE(saved);
  ASSERT_FALSE(removed);
  EXPECT_EQ(saved.error(), no_home_error);
  EXPECT_EQ(removed.error(), no_home_error);
}

}  // namespace
}  // namespace orrivel::dispatch_testing
