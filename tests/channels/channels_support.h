// What the channel tool tests share: the kernel's names of this process's threads, a host pin
// that no longer holds, the effect gate's two refusals and a sample adapter.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/channel_adapters.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_host.h"
#include "support/temp_home.h"

namespace orrivel::channel_testing {

// The kernel's name (comm) of every thread of this process now.
inline std::vector<std::string> thread_comms() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = testing::read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(std::move(comm));
  }
  return names;
}

inline bool thread_named(const std::string& comm) {
  for (const std::string& name : thread_comms())
    if (name == comm) return true;
  return false;
}

// A pin over a copy of /bin/true in `dir`, taken before the copy changed.
inline local_tool_host::HostPin spoiled_pin(const std::filesystem::path& dir) {
  const std::filesystem::path exe = dir / "host-copy";
  std::filesystem::copy_file("/bin/true", exe, std::filesystem::copy_options::overwrite_existing);
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
  EXPECT_TRUE(pin) << pin.error().message;
  testing::write_file(exe, "changed");
  return pin ? *pin : local_tool_host::HostPin{};
}

// The effect gate's two refusals, each with what brings it about: the approval latch open, then
// the halt engaged with the latch closed again. The caller releases the halt afterwards.
struct EffectGateCase {
  const char* kind;
  std::function<void()> engage;
};
inline std::vector<EffectGateCase> effect_gate_cases() {
  return {{"approval_pending", [] { open_approval_input_latch(); }},
          {"input_halted", [] {
             close_approval_input_latch();
             engage_halt(HaltCause::stop_all);
           }}};
}

// An adapter on chat.example.org that sends with a bearer credential and, when `receives`, polls
// with the cursor.
inline channel_adapters::AdapterSpec sample_adapter_spec(std::string id, std::string name, bool receives) {
  channel_adapters::AdapterSpec spec;
  spec.id = std::move(id);
  spec.displayName = std::move(name);
  spec.send = {.method = channel_adapters::AdapterMethod::POST,
               .url = "https://chat.example.org/send/{conversation}",
               .headers = {{"Authorization", "Bearer {credential}"}},
               .body = R"({"text":{text}})"};
  if (receives)
    spec.receive = channel_adapters::ReceiveSpec{.url = "https://chat.example.org/poll?after={cursor}",
                                                 .headers = {{"Authorization", "Bearer {credential}"}},
                                                 .messagesPath = "messages",
                                                 .textPath = "text",
                                                 .senderPath = "from.id",
                                                 .idPath = "id"};
  return spec;
}

}  // namespace orrivel::channel_testing
