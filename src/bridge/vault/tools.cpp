// The four vault tool executors.
#include <array>

#include <fmt/format.h>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/vault.h"

namespace orrivel::vault {
namespace {

using nlohmann::json;
namespace sj = orrivel::json;

constexpr std::string_view kNextStep =
    "The secret was decrypted and verified inside Lumivane and is not available to the agent; call vault.lock "
    "when the task is finished.";

// Position in this array is meaningful twice: read_save_field switches on the index, and the array
// form of the arguments is read in this order. Reordering or inserting a field means changing that
// switch as well.
constexpr std::array<std::string_view, 8> kSaveFields = {
    "name", "label", "url", "username", "password", "totpSecretBase32", "notes", "tags"};

// Only the message survives; the incoming record's kind is replaced by whatever invalid_args_error
// assigns.
ErrorRecord as_invalid_args(ErrorRecord e) { return invalid_args_error(std::move(e.message)); }

// A null leaves out unset, so an explicit null and an absent key end up the same. A value that
// cannot be read as a string returns early through TRY.
Status read_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  out = TRY(sj::read_value<std::string>(v));
  return {};
}

// Read straight from the argument value into wiping storage: no intermediate string copy.
Status read_secret(const json& v, std::optional<SecretBytes>& out) {
  if (v.is_null()) return {};
  // get_ptr yields a pointer to the string held inside the JSON value, or nullptr when the value
  // has another type, so the secret reaches SecretBytes through a view. An empty string still
  // produces an engaged optional, which is why non_empty exists.
  const auto* text = v.get_ptr<const json::string_t*>();
  if (text == nullptr) return fail(sj::invalid_type_error(v, "a string"));
  out.emplace(std::string_view(*text));
  return {};
}

// The index is a position in kSaveFields. Index 0, the name, has no null shortcut like the
// optional fields, and the default branch serves index 7, the tags.
Status read_save_field(std::size_t index, const json& v, VaultSaveArgs& out) {
  switch (index) {
    case 0: out.name = TRY(sj::read_value<std::string>(v)); return {};
    case 1: return read_text(v, out.label);
    case 2: return read_text(v, out.url);
    case 3: return read_text(v, out.username);
    case 4: return read_secret(v, out.password);
    case 5: return read_secret(v, out.totpSecretBase32);
    case 6: return read_secret(v, out.notes);
    default:
      if (!v.is_null()) out.tags = TRY(sj::read_value<std::vector<std::string>>(v));
      return {};
  }
}

// Arguments may arrive as an object keyed by field name or as an array in kSaveFields order; other
// JSON types are a type error.
Result<VaultSaveArgs> read_save_args(const json& args) {
  VaultSaveArgs out;
  const std::size_t n = kSaveFields.size();
  if (args.is_object()) {
    for (std::size_t i = 0; i < n; ++i) {
      // Lookup goes from the known fields to the object, so keys outside kSaveFields are never
      // looked at. Only a missing name is an error; other absent fields stay unset.
      auto it = args.find(std::string(kSaveFields[i]));
      if (it == args.end()) {
        if (i == 0) return fail(sj::missing_field_error("name"));
        continue;
      }
      TRY(read_save_field(i, *it, out));
    }
    return out;
  }
  if (args.is_array()) {
    // The array form must have exactly eight elements, with null standing for an optional field
    // left out. Seven elements fail here and nine fail on the next check.
    if (args.size() < n)
      return fail(sj::invalid_length_error(args.size(), fmt::format("struct VaultSaveArgs with {} elements", n)));
    if (args.size() > n) return fail(sj::invalid_length_error(args.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < n; ++i) TRY(read_save_field(i, args[i], out));
    return out;
  }
  return fail(sj::invalid_type_error(args, "struct VaultSaveArgs"));
}

bool non_empty(const std::optional<SecretBytes>& s) { return s && !s->empty(); }

// Collects field names, never values, for the audit record. A present but empty string still
// counts as set, while an empty tag list does not.
std::vector<std::string> fields_set(const VaultSaveArgs& a) {
  std::vector<std::string> out;
  if (a.label) out.emplace_back("label");
  if (a.url) out.emplace_back("url");
  if (a.username) out.emplace_back("username");
  if (a.password) out.emplace_back("password");
  if (a.totpSecretBase32) out.emplace_back("totp");
  if (a.notes) out.emplace_back("notes");
  if (a.tags && !a.tags->empty()) out.emplace_back("tags");
  return out;
}

// An unset value becomes an explicit null, so the key stays present in the reply.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The insert of step 11; a taken name is the caller's conflict, not a database failure.
Status insert_entry(sqlite::Connection& db, const VaultSaveArgs& a, const SecretBytes& key, std::int64_t created_at) {
  auto blob_or_null = [](std::optional<std::vector<std::uint8_t>> v) {
    return v ? sqlite::Value{std::move(*v)} : sqlite::Value{};
  };
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? sqlite::Value{*v} : sqlite::Value{}; };
  // All three envelopes are sealed before the statement runs, so a sealing failure returns without
  // writing a row.
  sqlite::Value password = blob_or_null(TRY(seal_vault_envelope(a.password, key)));
  sqlite::Value totp = blob_or_null(TRY(seal_vault_envelope(a.totpSecretBase32, key)));
  sqlite::Value notes = blob_or_null(TRY(seal_vault_envelope(a.notes, key)));
  const std::string tags = a.tags ? join_vault_tags(*a.tags) : std::string();
  // Values bind by position, so the list below must keep the order of ?1 to ?9. last_used_at
  // starts as NULL and takes no parameter.
  auto r = db.execute(
      "INSERT INTO entries (name, label, url, username, password_cipher, totp_cipher, notes_cipher, tags, "
      "created_at, last_used_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)",
      {sqlite::Value{a.name}, text_or_null(a.label), text_or_null(a.url), text_or_null(a.username),
       std::move(password), std::move(totp), std::move(notes), sqlite::Value{tags}, sqlite::Value{created_at}});
  if (r) return {};
  // The test is on the primary code, so a further constraint added to the table would also be
  // reported as a taken name.
  if (r.error().primary() == SQLITE_CONSTRAINT)
    return fail(error_of_kind("vault_entry_exists",
                              "a vault entry named " + a.name +
                                  " already exists; choose a distinct name \u2014 replacing a stored credential is "
                                  "not an agent action"));
  return fail(db_failed_error("insert entry: " + r.error().text));
}

}  // namespace

Result<VaultSaveArgs> read_vault_save_args(const json& args) {
  auto r = read_save_args(args);
  if (!r) return fail(as_invalid_args(std::move(r).error()));
  return r;
}

// Cheap refusals come first: pin, argument shape, effect gate, name, then content. The master key
// is requested only after all of them pass, and the database is opened only once the key is in
// hand.
Result<json> vault_save_tool(const local_tool_host::HostPin& pin, const json& args) {
  TRY(local_tool_host::verify_host_pin(pin));
  const VaultSaveArgs a = TRY(read_vault_save_args(args));
  TRY(effect_gate());
  TRY(validate_vault_name(a.name));
  // Emptiness is tested, not mere presence: a password of "" with no TOTP secret or notes is
  // refused here.
  if (!non_empty(a.password) && !non_empty(a.totpSecretBase32) && !non_empty(a.notes))
    return fail(invalid_request_error("a vault entry needs a password, TOTP secret, or notes to store"));
  const SecretBytes key = TRY(vault_master_key());

  // Declared outside the block so that it outlives the database connection, which is destroyed
  // before the audit call.
  VaultEntrySummary summary;
  {
    sqlite::Connection db = TRY(open_vault_db());
    TRY(init_vault_schema(db));
    const auto created_at = static_cast<std::int64_t>(now_secs());
    TRY(insert_entry(db, a, key, created_at));
    // The reply is built from the stored row, not from the arguments.
    summary = TRY(load_vault_summary(db, a.name));
  }
  // Reached only after the insert and the read-back have succeeded.
  vault_audit("vault.write", a.name, {{"fields_set", fields_set(a)}, {"insertOnly", true}});

  json out = json(vault_summary_json(summary));
  out["assetId"] = "vault-entry:" + a.name;
  out["secretStoredEncrypted"] = true;
  return out;
}

Result<json> vault_list_tool(const local_tool_host::HostPin& pin, const std::optional<std::string>& tag) {
  TRY(local_tool_host::verify_host_pin(pin));
  const auto entries = TRY(list_vault_entries(tag));
  json list = json::array();
  for (const auto& e : entries) list.push_back(json(vault_summary_json(e)));
  return json{{"assetId", "vault:entries"}, {"count", entries.size()}, {"entries", std::move(list)}, {"decrypted", false}};
}

// The cached state must be read before lock_vault runs, since wasUnlocked reports the state before
// the call.
Result<json> vault_lock_tool(const local_tool_host::HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  const bool was_unlocked = vault_key_cached();
  lock_vault();
  return json{{"assetId", "vault:master-key"}, {"locked", true}, {"wasUnlocked", was_unlocked}};
}

// The identity captured earlier is compared with the entry's present one before the entry is
// opened, so consent given for one state is not applied to another.
Result<json> vault_get_tool(const local_tool_host::HostPin& pin, const VaultEntryIdentity& captured) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(effect_gate());
  const VaultEntryIdentity current = TRY(vault_entry_identity(captured.name));
  if (!(current == captured))
    return fail(error_of_kind("vault_entry_drifted",
                              "vault entry " + captured.name + " changed after review; ask again for consent"));
  json retrieved;
  {
    // The opened secrets live only in this scope; their storage is wiped when it ends.
    const VaultEntry entry = TRY(vault_get_entry(captured.name));
    // Each secret is reduced to a flag. An entry with a password, no TOTP secret and empty notes
    // gives password true, totp false and notes false.
    auto opened = [](const std::optional<SecretBytes>& s) { return s && !s->empty(); };
    retrieved = {{"password", opened(entry.password)}, {"totp", opened(entry.totpSecret)}, {"notes", opened(entry.notes)}};
  }
  return json{{"assetId", "vault-entry:" + captured.name},
              {"name", captured.name},
              {"label", optional_json(captured.label)},
              {"username", optional_json(captured.username)},
              {"url", optional_json(captured.url)},
              {"consented", true},
              {"retrieved", std::move(retrieved)},
              {"secretDisplayed", false},
              {"secretHeldHostSideOnly", true},
              {"retrievedAtUnix", now_secs()},
              {"nextStep", kNextStep}};
}

}  // namespace orrivel::vault
