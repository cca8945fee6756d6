// The fill: keeps an owned configuration in line with the template without overwriting what the
// person chose.
#include <algorithm>

#include "bridge/agent/internal.h"
#include "bridge/agent/runtime_config.h"
#include "bridge/instruction_retrieval.h"

namespace orrivel::agent {
namespace {

using nlohmann::json;
using namespace detail;

// Brings a configuration file up to date: it parses the file, builds a fresh template, adds what
// is missing, then adjusts settings that follow the context mode and the managed model and image
// routes. fill_runtime_config runs the helpers in a fixed order. From the merge on, they edit one
// parsed copy in memory and append a label to a shared list for each change. An empty list at the
// end means the disk is left alone; otherwise the text as read is saved as a snapshot before the
// file is overwritten.
constexpr const char* kGuardedChannels[] = {"telegram", "microsoft", "slack"};
// A model route is moved only when its primary equals one of these names exactly; any other name
// stays as the person set it.
constexpr const char* kManagedModels[] = {"openai/gpt-5.4-nano", "openai/gpt-5.4-mini", "openai/gpt-5.4",
                                          "openai/gpt-5.6-dunik", "openai/gpt-5.6-pryx"};

// A missing key, or a value such as 1 or "true", counts as not true, so callers need no type check
// of their own.
bool is_true(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_empty_array(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() && it->empty();
}

// A channel the person enabled keeps its plug-in: the template's disabled entry is dropped.
void respect_enabled_channels(const json& config, json& tmpl) {
  if (!config.is_object() || !config.contains("channels") || !config["channels"].is_object()) return;
  json* entries = at_pointer(tmpl, "/plugins/entries");
  if (!entries || !entries->is_object()) return;
  for (const char* channel : kGuardedChannels) {
    const json& channels = config["channels"];
    auto c = channels.find(channel);
    auto e = entries->find(channel);
    if (c == channels.end() || !c->is_object() || !is_true(*c, "enabled")) continue;
    // Both sides must match: with channels.slack.enabled true and the template's
    // plugins.entries.slack.enabled false, the slack entry goes. The contains test comes first
    // because operator[] on a non-const object would insert a null member.
    if (e == entries->end() || !e->is_object() || !e->contains("enabled") || (*e)["enabled"] != false) continue;
    // The entry leaves the template, not config, so the later merge has nothing to add for this
    // channel and an entry already in the file is untouched.
    entries->erase(channel);
    diagnostic_line(std::string("[runtime-config] respecting user-enabled channels.") + channel +
             " \u2192 dropping disabled-by-default plugins.entries." + channel + " from template (v0.1.114 guardrail)");
  }
}

// Corrects the plug-in's allow, deny and mode settings where they exist. An absent list or config
// member is not created here.
void keep_context_plugin(json& config, const std::string& mode, std::vector<std::string>& added) {
  if (json* allow = at_pointer(config, "/plugins/allow"); allow && allow->is_array()) {
    if (std::find(allow->begin(), allow->end(), json("brenic-context")) == allow->end()) {
      allow->push_back("brenic-context");
      added.push_back("plugins.allow += brenic-context");
    }
  }
  if (json* deny = at_pointer(config, "/plugins/deny"); deny && deny->is_array()) {
    // The size is taken before the list is rebuilt, since a shorter result is the sign that the
    // name was there. Rebuilding also drops repeated occurrences.
    size_t before = deny->size();
    json kept = json::array();
    for (auto& item : *deny)
      if (item != "brenic-context") kept.push_back(std::move(item));
    *deny = std::move(kept);
    if (deny->size() != before) added.push_back("plugins.deny -= brenic-context");
  }
  if (json* cfg = at_pointer(config, "/plugins/entries/brenic-context/config")) {
    // A mode that already matches adds no label, so an up-to-date file is not rewritten on its
    // account.
    if (cfg->is_object() && cfg->contains("mode") && (*cfg)["mode"] == mode) return;
    // Null, a scalar or an array there is replaced by an object holding only the mode.
    if (!cfg->is_object()) *cfg = json::object();
    (*cfg)["mode"] = mode;
    added.push_back("plugins.entries.brenic-context.config.mode");
  }
}

// External retrieval needs skipBootstrap true and empty skills lists. In the other modes exactly
// those values are erased again, so a non-empty skills list or a false skipBootstrap stays.
// Without an agents.defaults object the function returns before it looks at the first agent.
void follow_context_mode(json& config, const std::string& mode, std::vector<std::string>& added) {
  const bool external = mode == instruction_retrieval::kExternalRetrieval;
  json* defaults = at_pointer(config, "/agents/defaults");
  if (!defaults || !defaults->is_object()) return;
  if (external) {
    if (!is_true(*defaults, "skipBootstrap")) {
      (*defaults)["skipBootstrap"] = true;
      added.push_back("agents.defaults.skipBootstrap");
    }
    if (!is_empty_array(*defaults, "skills")) {
      (*defaults)["skills"] = json::array();
      added.push_back("agents.defaults.skills");
    }
  } else {
    if (is_true(*defaults, "skipBootstrap")) {
      defaults->erase("skipBootstrap");
      added.push_back("agents.defaults.skipBootstrap (rollback)");
    }
    if (is_empty_array(*defaults, "skills")) {
      defaults->erase("skills");
      added.push_back("agents.defaults.skills (rollback)");
    }
  }
  // Only the first agent in the list follows the mode; later ones are not touched.
  json* first = at_pointer(config, "/agents/list/0");
  if (!first || !first->is_object()) return;
  if (external && !is_empty_array(*first, "skills")) {
    (*first)["skills"] = json::array();
    added.push_back("agents.list[0].skills");
  } else if (!external && is_empty_array(*first, "skills")) {
    first->erase("skills");
    added.push_back("agents.list[0].skills (rollback)");
  }
}

bool names_managed_model(const json& model) {
  // The key must be known to exist before it is indexed, because operator[] on a const object has
  // no defined result for a missing key.
  if (!model.is_object() || !model.contains("primary") || !model["primary"].is_string()) return false;
  const auto& primary = model["primary"].get_ref<const std::string&>();
  return std::any_of(std::begin(kManagedModels), std::end(kManagedModels), [&](const char* m) { return primary == m; });
}

void move_managed_routes(json& config, std::vector<std::string>& added) {
  // Read once, so both places receive the same route within one fill.
  const ModelRoute route = current_model_route();
  const std::pair<const char*, const char*> places[] = {{"/agents/defaults/model", "agents.defaults.model"},
                                                       {"/agents/list/0/model", "agents.list[0].model"}};
  for (const auto& [pointer, entry] : places) {
    json* model = at_pointer(config, pointer);
    // Objects are sorted maps, so == is deep and ignores the order the members came in.
    if (!model || !names_managed_model(*model) || *model == route.value) continue;
    *model = route.value;
    added.push_back(std::string(entry) + " (" + route.label + ")");
  }
}

// Unlike the model routes, these two settings are forced whatever value they hold.
void pin_image_route(json& config, std::vector<std::string>& added) {
  json* defaults = at_pointer(config, "/agents/defaults");
  if (!defaults || !defaults->is_object()) return;
  auto image = defaults->find("imageGenerationModel");
  if (image == defaults->end() || *image != managed_image_route()) {
    (*defaults)["imageGenerationModel"] = managed_image_route();
    added.push_back("agents.defaults.imageGenerationModel (managed Reve route)");
  }
  auto fallback = defaults->find("mediaGenerationAutoProviderFallback");
  // Only the boolean false passes; null, 0 or true is rewritten.
  if (fallback == defaults->end() || *fallback != false) {
    (*defaults)["mediaGenerationAutoProviderFallback"] = false;
    added.push_back("agents.defaults.mediaGenerationAutoProviderFallback");
  }
}

std::string workspace_key(const json& config) {
  const json* ws = at_pointer(config, "/agents/defaults/workspace");
  return ws && ws->is_string() ? ws->get<std::string>() : std::string();
}

}  // namespace

// Each failure logs a line and returns, so the caller gets no result to check.
void fill_runtime_config(const std::filesystem::path& dir, const std::filesystem::path& file) {
  std::string error;
  auto text = read_text(file, error);
  if (!text) return diagnostic_line("[runtime-config] fill: could not read " + path_text(file) + ": " + error);
  auto parsed = parse_config(*text);
  if (!parsed)
    return diagnostic_line("[runtime-config] fill: could not parse " + path_text(file) + ": " + parsed.error().message +
                    "; leaving as-is");
  json config = std::move(*parsed);

  json tmpl = runtime_config_template(path_text(dir / "workspace"));
  // The start-up containment strips the retired context plug-in's entry; adding it back here
  // would rewrite the file, snapshot it and report a repair at every start.
  if (json* entries = at_pointer(tmpl, "/plugins/entries"); entries && entries->is_object())
    entries->erase("brenic-context");
  // Must run before the merge, which would otherwise see the template's disabled entries.
  respect_enabled_channels(config, tmpl);

  std::vector<std::string> added;
  merge_missing_fields(config, tmpl, "", added);
  // Resolved after the merge, so a workspace that the template has just supplied is taken into
  // account.
  const std::string mode = instruction_retrieval::resolve_context_mode(workspace_key(config));
  keep_context_plugin(config, mode, added);
  follow_context_mode(config, mode, added);
  move_managed_routes(config, added);
  pin_image_route(config, added);
  if (added.empty()) return;

  // The write target is settled before the snapshot, so a failure here leaves no needless snapshot
  // behind.
  auto target = live_config_target(file);
  if (!target) return diagnostic_line("[runtime-config] fill: " + target.error().message + "; leaving as-is");
  // Takes the text as it was read, not the parsed form, so the snapshot keeps the original
  // formatting.
  auto written = write_config_snapshot(dir, kPreFillPrefix, *text);
  if (!written)
    return diagnostic_line("[runtime-config] fill: could not write pre-fill snapshot in " + path_text(dir) + ": " +
                    written.error().message + "; aborting fill to avoid data loss");
  const std::filesystem::path& snapshot = *written;
  if (auto wrote = write_config_file(*target, config_text(config)); !wrote)
    return diagnostic_line("[runtime-config] fill: write " + path_text(file) + " failed: " + wrote.error().message +
                    "; pre-fill snapshot retained at " + path_text(snapshot));
  diagnostic_line("[runtime-config] fill: added " + std::to_string(added.size()) + " missing field(s): [" + joined(added) +
           "]; pre-fill snapshot at " + path_text(snapshot));
  // Reached only after a successful write. The event is posted from a detached task, and the
  // lambda is mutable so that it can move the body out.
  runtime::spawn_detached([body = fill_event_body(added.size())]() mutable { post_config_repair_event(std::move(body)); });
}

}  // namespace orrivel::agent
