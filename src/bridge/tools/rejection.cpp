/*
 * Turns refused arguments into a message by comparing their keys with the names in the tool's
 * input schema. The schema text is first reduced to its allowed and required names, taken from a
 * per-process cache when the definition matches the catalogue's and parsed afresh otherwise.
 * explain() then lists unexpected keys, missing keys and accepted names, and adds a hint for one
 * search tool. It doesn't judge values itself, so it has to be called after the arguments are
 * known to be refused.
 */
#include "bridge/tools/rejection.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "bridge/text.h"

namespace orrivel::tools {
namespace {

using json = nlohmann::json;

// What the explanation needs of a schema, read once.
struct SchemaNames {
  bool parsed = false;
  std::vector<std::string> allowed;   // keys of "properties", ascending byte order
  std::vector<std::string> required;  // string elements of "required", in array order
};

// Text that is not JSON leaves parsed false. Valid JSON of another shape sets it but leaves the
// lists empty, so explain() then reports each key as unexpected.
SchemaNames read_schema_names(std::string_view schema_text) {
  SchemaNames names;
  const json schema = json::parse(schema_text, nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) return names;
  names.parsed = true;
  if (!schema.is_object()) return names;
  if (const auto p = schema.find("properties"); p != schema.end() && p->is_object()) {
    // The reader keeps object keys in byte order, which is the order the message lists them in.
    for (auto it = p->begin(); it != p->end(); ++it) names.allowed.push_back(it.key());
  }
  if (const auto r = schema.find("required"); r != schema.end() && r->is_array()) {
    for (const auto& e : *r) {
      if (const auto* s = e.get_ptr<const json::string_t*>()) names.required.push_back(*s);
    }
  }
  return names;
}

// Entry i describes catalogue entry i, so the caller can use a position in the catalogue as the
// index.
const std::array<SchemaNames, kLocalToolCount>& catalogue_schema_names() {
  static const std::array<SchemaNames, kLocalToolCount> names = [] {
    std::array<SchemaNames, kLocalToolCount> out;
    const auto& catalogue = local_tool_catalogue();
    for (std::size_t i = 0; i < catalogue.size(); ++i) out[i] = read_schema_names(catalogue[i].input_schema);
    return out;
  }();
  return names;
}

void append_name_list(std::string& out, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    // Unexpected names come from the caller and can be of any length, so each is cut to 64
    // characters.
    out += text::cut_scalars(names[i], 64);
    out += '\'';
  }
}

void append_name_list(std::string& out, const std::vector<std::string>& names) {
  append_name_list(out, std::vector<std::string_view>(names.begin(), names.end()));
}

// Compares the whole key, ignoring ASCII case: "Path" matches, "rootPath" does not.
bool names_a_location(std::string_view key) {
  static constexpr std::string_view kLocationWords[] = {"dir",   "path",  "root",   "file",
                                                        "paths", "files", "folder", "directory"};
  std::string lowered(key);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(std::begin(kLocationWords), std::end(kLocationWords), lowered) != std::end(kLocationWords);
}

constexpr std::string_view kLibrarianHint =
    "librarian.search only queries what is already indexed. To reach a folder, first call librarian.index with "
    "{\"root\":\"<absolute path>\"}, then call librarian.search with {\"query\":\"<terms>\"}.";

std::string explain(std::string_view tool, const SchemaNames& schema, const json& args) {
  std::string message(tool);
  if (!schema.parsed) return message + " arguments failed strict validation";
  if (!args.is_object()) return message + " requires a JSON object of arguments";

  // These views point at keys held by args and schema, which both outlive the message being built.
  std::vector<std::string_view> unexpected;
  for (auto it = args.begin(); it != args.end(); ++it) {
    // The binary search relies on allowed being in byte order, as read_schema_names() leaves it.
    if (!std::binary_search(schema.allowed.begin(), schema.allowed.end(), it.key())) unexpected.push_back(it.key());
  }
  std::vector<std::string_view> missing;
  for (const auto& name : schema.required) {
    if (!args.contains(name)) missing.push_back(name);
  }

  // With "query" as the one allowed and required name, {"q":1} gives "unexpected argument 'q';
  // missing required argument 'query'. It accepts only 'query'."
  message += " rejected: ";
  if (!unexpected.empty()) {
    message += "unexpected argument ";
    append_name_list(message, unexpected);
  }
  if (!missing.empty()) {
    if (!unexpected.empty()) message += "; ";
    message += "missing required argument ";
    append_name_list(message, missing);
  }
  // The names are all in order, so what was refused must be a value.
  if (unexpected.empty() && missing.empty()) message += "an argument value was the wrong type or out of range";
  message += ". It accepts only ";
  append_name_list(message, schema.allowed);
  message += ".";

  if (tool == "librarian.search" && std::any_of(unexpected.begin(), unexpected.end(), names_a_location)) {
    message += ' ';
    message += kLibrarianHint;
  }
  return message;
}

}  // namespace

std::string check_args_against_schema(const ToolDefinition& definition, const json& args) {
  // The name alone is not enough: a definition that shares it but has another schema must be
  // explained from its own text.
  if (const ToolDefinition* entry = find_local_tool(definition.name);
      entry != nullptr && entry->input_schema == definition.input_schema) {
    // entry points into the catalogue's array, so the pointer difference is its position there.
    const auto index = static_cast<std::size_t>(entry - local_tool_catalogue().data());
    return explain(definition.name, catalogue_schema_names()[index], args);
  }
  return explain(definition.name, read_schema_names(definition.input_schema), args);
}

}  // namespace orrivel::tools
