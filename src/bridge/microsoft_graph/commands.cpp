// The Microsoft app commands of the Settings page: connect, disconnect, status and the
// application id.
#include "bridge/microsoft_graph.h"
#include "lib/core/commands.h"

namespace orrivel::microsoft_graph {

namespace {

// Runs the whole sign-in and stores its tokens before answering, so a failed save makes the
// command fail even though the sign-in itself went through. The status is built from the tokens
// just obtained, not read back from storage.
Result<commands::Answer> microsoft_connect_command() {
  const StoredTokens tokens = TRY(microsoft_oauth_connect({}));
  TRY(save_microsoft_tokens(tokens));
  return microsoft_status_json(MicrosoftStatus{true, tokens.accountEmail, tokens.accountName, tokens.expiresAt});
}

// Answers true only once the clearing has succeeded; its error is passed on otherwise.
Result<commands::Answer> microsoft_disconnect_command() {
  TRY(clear_microsoft_account());
  return commands::Answer(true);
}

// The JSON nests twice: the outer "args" is the command's one parameter, the inner object its
// record, as in {"args":{"client_id":"..."}}. The lookup relies on the shape that kSetClientIdArgs
// declares, so the two must change together.
Result<commands::Answer> microsoft_set_client_id_command(const nlohmann::json& args) {
  TRY(save_client_id_config(args["args"]["client_id"].get<std::string>()));
  // Read after the save let go of the files lock; the environment still comes first.
  return client_id_status_json(client_id_status());
}

// The status is asked for again after the clearing rather than assumed, because removing the saved
// id does not by itself mean that no other source supplies one.
Result<commands::Answer> microsoft_clear_client_id_command() {
  TRY(clear_client_id_config());
  return client_id_status_json(client_id_status());
}

}  // namespace

void register_microsoft_graph_commands(commands::CommandRegistry& registry) {
  // Static because the command entry below holds a pointer to it, which has to stay valid after
  // this function returns.
  static const commands::RecordSpec kSetClientIdArgs{"SetClientIdArgs", {{"client_id", commands::ArgType::string}}};
  registry.add({"microsoft_connect", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return microsoft_connect_command();
                }});
  registry.add({"microsoft_disconnect", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return microsoft_disconnect_command();
                }});
  registry.add({"microsoft_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return microsoft_status_json(microsoft_connection_status());
                }});
  registry.add({"microsoft_client_id_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return client_id_status_json(client_id_status());
                }});
  registry.add({"microsoft_set_client_id", {{"args", commands::ArgType::record, false, &kSetClientIdArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  return microsoft_set_client_id_command(args);
                }});
  registry.add({"microsoft_clear_client_id", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return microsoft_clear_client_id_command();
                }});
}

}  // namespace orrivel::microsoft_graph
