// Commands that exist only in the `invoke` test driver, to exercise the dispatcher itself.
#include <cstdio>
#include <cstdlib>

#include "lib/core/commands.h"

namespace orrivel::testing {

void register_test_commands(commands::CommandRegistry& registry) {
  using commands::ArgSpec;
  using commands::ArgType;
  using nlohmann::json;
  static const commands::RecordSpec kEchoArgs{"EchoArgs", {{"text", ArgType::string}, {"count", ArgType::u32, true}}};
  registry.add({"test_echo",
                {{"text", ArgType::string}, {"limit", ArgType::u32, true}, {"args", ArgType::record, true, &kEchoArgs}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> { return commands::Answer(args); }});
  // Leaves a marker file in HOME, so a test can tell whether the body ran at all.
  registry.add({"test_touch", {{"name", ArgType::string}, {"size", ArgType::u8}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  const char* home = std::getenv("HOME");
                  std::FILE* f = std::fopen((std::string(home ? home : ".") + "/" + args["name"].get<std::string>()).c_str(), "w");
                  if (f) std::fclose(f);
                  return commands::Answer(nullptr);
                }});
  registry.add({"test_fail", {{"kind", ArgType::string}, {"message", ArgType::string}},
                [](const json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return fail(args["kind"].get<std::string>(), args["message"].get<std::string>());
                }});
}

}  // namespace orrivel::testing
