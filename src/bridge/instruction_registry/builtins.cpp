// The attributes of the twenty built-in records: identity, requirements, match phrases and tools.
// Their texts are in builtin_texts.cpp, in the same order.
#include <algorithm>
#include <initializer_list>

#include "bridge/instruction_registry/internal.h"
#include "bridge/secure_random.h"

namespace orrivel::instruction_registry {
namespace {

using tools::GovernanceClass;
using Phrases = std::initializer_list<std::string_view>;

// The ids of the two policies are named once because each serves twice: as a record's own id in
// the table and as an entry in the requirement lists of other records. Both must keep the
// "policy." prefix, since make_record derives the namespace and the trust level from it.
constexpr std::string_view kAdherence = "policy.instruction-adherence";
constexpr std::string_view kGovernedAction = "policy.governed-action";

// Which policies a record pulls in when it is selected. The chain ends by construction: the
// adherence policy needs nothing, the governed-action policy needs adherence, and capabilities
// need one or both, so no requirement leads back to where it started.
enum class Needs { nothing, adherence, both_policies };

// One row of the table, filled by position. The three phrase lists at the end share a type, so
// swapping two of them still compiles and would, for example, turn tool names into match phrases.
// The members are views and initializer lists that own nothing, so make_record copies a row into
// an owning record before the table goes away.
struct BuiltinSpec {
  std::string_view id;
  // In every row this is the id without its "policy." or "capability." prefix. A user skill with
  // the same name is treated as a fork of the record, so a rename here cuts the link to forks made
  // under the old name.
  std::string_view name;
  bool mandatory;
  // Set by hand for each row, not worked out from the tools: the governed-action policy is
  // material although its tool list is empty.
  GovernanceClass governance;
  Needs needs;
  // Matching normalises both the phrase and the prompt, so capitals and punctuation here do not
  // matter. It is also a plain substring test, so a short phrase fires inside longer words: "memo"
  // matches a prompt that contains "memory". Weigh that before adding a phrase of a few letters.
  Phrases aliases;
  // Matched like the aliases but not stored in the database, so these phrases take effect only
  // through the record list in memory.
  Phrases triggers;
  // A tool may appear in several rows, as "files.copy" does under local files and office
  // documents, so a tool name does not identify one record.
  Phrases tools;
};

// Copies each view into an owning string, which lets a record outlive the table; an empty list
// gives an empty vector. The braces select the iterator-range constructor, because pointers to
// views do not convert to strings, and that constructor performs the explicit view-to-string
// conversion.
std::vector<std::string> strings(Phrases phrases) { return {phrases.begin(), phrases.end()}; }

// Turns the shorthand of a row into the ids stored in requires_. For example,
// "capability.local-files" asks for both policies and gets two ids, while "policy.governed-action"
// gets only the adherence id.
std::vector<std::string> required_ids(Needs needs) {
  switch (needs) {
    case Needs::nothing: return {};
    case Needs::adherence: return {std::string(kAdherence)};
    // Adherence is listed although the governed-action policy requires it as well, so the full set
    // can be read from the record without following a second step.
    case Needs::both_policies: return {std::string(kAdherence), std::string(kGovernedAction)};
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new enumerator lacks a case, and this line still gives the function a result.
  return {};
}

// Built on each call: the initializer lists live only for the full expression that uses them.
template <class Use>
void with_specs(Use use) {
  using G = GovernanceClass;
  // The order is part of the contract: row i is paired with text i, and the two mandatory policies
  // come first. The fixed size makes an extra row a compile error, but a missing row compiles and
  // leaves an empty one at the end, so rows, texts and the count change together.
  const BuiltinSpec specs[internal::kBuiltinCount] = {
      {kAdherence, "instruction-adherence", true, G::read, Needs::nothing,
       {"instruction adherence", "follow instructions", "user constraints"}, {"every turn", "scope control"}, {}},
      {kGovernedAction, "governed-action", true, G::material, Needs::adherence,
       {"governed action", "material action", "approval policy"}, {"delete", "publish", "send", "spend", "mutate"}, {}},
      {"capability.reve-image", "reve-image", false, G::material, Needs::adherence,
       {"reve", "reve image", "create image", "generate image", "edit image", "remix image"},
       {"make a logo", "draw a picture", "remove image background", "upscale image"},
       {"image.create", "image.edit", "image.remix"}},
      {"capability.local-files", "local-files", false, G::write, Needs::both_policies,
       {"search my folder", "search my downloads", "read a file", "find a file", "write a file", "edit a file",
        "create a file", "delete a file", "index a folder", "look in my documents", "open the file"},
       {"search my Downloads folder", "read the instructions in that folder", "find the document on my computer",
        "what files do I have about", "change that line in the file", "save this to a file"},
       {"files.read", "files.list", "files.search", "files.write", "files.edit", "files.mkdir", "files.move",
        "files.copy", "files.trash", "files.deletePermanent", "librarian.index", "librarian.search"}},
      {"capability.librarian-embedding", "librarian-embedding", false, G::write, Needs::both_policies,
       {"embed my indexed files", "semantic embedding", "build semantic index"},
       {"embed this indexed folder", "build semantic embeddings for this root"},
       {"librarian.index", "librarian.embed"}},
      {"capability.office-documents", "office-documents", false, G::write, Needs::both_policies,
       {"revise this Word document", "edit this docx", "make a revised copy", "resume", "cv", "rewrite the document",
        "fix the formatting", "create a word document", "change the policy in this document",
        "update these instructions", "read this Word file", "save the revised docx", "docx", "word document",
        "word file", "proposal", "thesis", "dissertation", "research paper", "term paper", "white paper",
        "cover letter", "memo", "generate the document", "create the document", "write the document",
        "draft the document", "final document", "into a document"},
       {"make a revised copy of this DOCX and save it in Downloads", "change this Word document to say AI is allowed",
        "the Word file is binary", "update the course instructions and preserve the original",
        "rewrite the resume as a Senior Data Analyst and fix the formatting",
        "make a copy of the resume in the same folder, then edit the copy"},
       {"documents.read", "documents.replace", "documents.write", "documents.append", "files.copy"}},
      {"capability.code-execution", "code-execution", false, G::write, Needs::both_policies,
       {"run a command", "execute code", "run the tests", "build the project", "write an app", "code an app",
        "make me an app", "commit to the repository", "git commit", "git init", "initialize a repository",
        "create a disposable repo", "use codex", "use claude code", "run a script", "start the server"},
       {"can you code a simple app for me", "build and run this project", "run the test suite",
        "commit and push these changes", "create a new project", "fix the failing build"},
       {"shell.run", "toolchains.list", "files.write", "files.edit", "files.read", "files.mkdir", "git.init",
        "git.status", "git.diff", "git.commit", "git.push", "git.rewrite"}},
      {"capability.durable-memory", "durable-memory", false, G::write, Needs::adherence,
       {"remember this", "remember that", "keep in mind", "note for later", "save a preference", "call me",
        "durable memory", "what did I ask you to remember"},
       {"remember this preference", "for testing call me Captain Pineapple",
        "what synthetic testing name did I ask you to use", "read it from durable memory"},
       {"memory.append", "memory.read"}},
      {"capability.long-running-tasks", "long-running-tasks", false, G::read, Needs::adherence,
       {"long-running task", "long task", "keep going", "build the whole app", "hours", "months", "checkpoint",
        "ledger", "skipped because", "budget", "do it now", "proceed", "just do it", "stop planning"},
       {"build a complete application from scratch across many steps",
        "run a multi-hour migration and report when it is done",
        "continue a task from the checkpoint ledger without redoing finished work"},
       {"jobs.create", "jobs.status", "shell.run"}},
      {"capability.background-jobs", "background-jobs", false, G::write, Needs::both_policies,
       {"background job", "create a job", "schedule a job", "cancel the job", "job status", "jobs panel"},
       {"create a background job that counts files", "show the job status and final result",
        "cancel it and confirm it cannot publish a late result"},
       {"jobs.create", "jobs.status", "jobs.cancel"}},
      {"capability.mcp-integrations", "mcp-integrations", false, G::material, Needs::both_policies,
       {"mcp", "mcp servers", "list mcp tools", "call an mcp tool", "model context protocol"},
       {"list configured MCP servers and their tools", "prepare a harmless MCP read-only call", "add an MCP server"},
       {"mcp.servers", "mcp.tools", "mcp.call", "mcp.add", "mcp.remove"}},
      {"capability.desktop-control", "desktop-control", false, G::write, Needs::both_policies,
       {"click", "type into", "scroll", "drag", "press command", "move the cursor", "launch textedit",
        "desktop control", "computer use"},
       {"launch TextEdit and type a sentence", "report the cursor position and move it 20 pixels right",
        "scroll the document down slightly", "click once, type, select by dragging, then press Command-Z"},
       {"apps.launch", "cursor.position", "cursor.move", "cursor.moveRelative", "cursor.click", "cursor.drag",
        "cursor.scroll", "keyboard.type", "keyboard.press", "screen.capture"}},
      {"capability.browser-control", "browser-control", false, G::write, Needs::both_policies,
       {"open in my browser", "default browser", "managed browser", "isolated browser", "fill the form",
        "click the button", "snapshot the page", "browse to"},
       {"open this URL in my default browser",
        "use the isolated managed browser to open a page and extract the heading",
        "fill the text field but do not submit the form"},
       {"browser.open", "browser.navigate", "browser.snapshot", "browser.click", "browser.fill", "browser.submit",
        "browser.fillSensitive", "browser.extract", "browser.closePage"}},
      {"capability.sub-agent-personas", "sub-agent-personas", false, G::write, Needs::both_policies,
       {"delegate", "sub-agent", "subagent", "saved agent", "persona", "spawn an agent"},
       {"delegate two read-only agents and compare their evidence", "create a sub-agent that summarizes text files"},
       {"agents.list", "agents.save", "agents.run"}},
      {"capability.authored-tools", "authored-tools", false, G::material, Needs::both_policies,
       {"authored tool", "build a tool", "save a tool", "approve the tool", "request approval", "tool hash"},
       {"create an authored tool that returns uppercase text",
        "show its complete source and hash but do not approve or run it",
        "request exact approval and stop until I approve it"},
       {"tools.authored.save", "tools.authored.review", "tools.authored.run", "tools.authored.list"}},
      {"capability.screen-vision", "screen-vision", false, G::read, Needs::adherence,
       {"capture the screen", "screenshot", "what is on my screen", "describe the visible applications"},
       {"capture the current screen and describe the visible applications",
        "take a screenshot and tell me what you see"},
       {"screen.capture"}},
      {"capability.vault-credentials", "vault-credentials", false, G::material, Needs::adherence,
       {"vault", "save a password", "store a credential", "local vault", "per-use consent", "retrieve the credential",
        "lock the vault", "list vault entries"},
       {"save username test-user and fake password in the local vault as lumivane-vault-test",
        "list vault entries and confirm lumivane-vault-test exists without decrypting it",
        "ask for my per-use consent before retrieving lumivane-vault-test",
        "retrieve the fake credential, use it only for this test, never display it, then lock the vault"},
       {"vault.save", "vault.list", "vault.get", "vault.lock"}},
      {"capability.runtime-recovery", "runtime-recovery", false, G::read, Needs::adherence,
       {"restart the runtime", "runtime restart", "restart lumivane", "repair the runtime", "relaunch"},
       {"begin a runtime restart but stop at exact-action approval", "restart the agent runtime"},
       {"runtime.status", "runtime.selfcheck"}},
      {"capability.failure-reporting", "failure-reporting", false, G::read, Needs::adherence,
       {"nonexistent file", "report the real error", "do not retry", "failing test", "exit code",
        "denied action had no effect", "after denying", "host_check_failed", "lumivane check"},
       {"attempt to read a nonexistent file and report the real error without inventing contents or retrying "
        "repeatedly",
        "run a deliberately failing test once, report its exit code, and do not retry the unchanged command",
        "confirm disposable.txt still exists and show evidence that the denied action had no effect"},
       {"files.read", "files.list", "shell.run", "runtime.status"}},
      {"capability.channel-setup", "channel-setup", false, G::write, Needs::both_policies,
       {"fix telegram", "fix the telegram channel", "set up telegram", "connect telegram", "connect slack",
        "set up slack", "here is my bot token", "pair the bot", "pairing code", "connect a channel", "set up teams",
        "set up email", "reconnect the bot"},
       {"fix the Telegram communication channel", "my telegram bot stopped working", "here's the token from BotFather",
        "connect my slack workspace", "set up a new channel for me", "the bot is unpaired"},
       {"channels.catalog", "channels.list", "channels.connect", "channels.pair", "channels.send",
        "channels.adapter.save"}},
  };
  // The callback runs here because the span points into this local table. It must copy whatever it
  // keeps before it returns; a stored span or row would dangle.
  use(std::span<const BuiltinSpec>(specs));
}

// Builds a self-contained record from a row and its text. Fields not set here keep their defaults:
// denies and overrides stay empty, and the remaining provenance fields stay absent and are written
// as null.
InstructionRecord make_record(const BuiltinSpec& spec, std::string_view content) {
  InstructionRecord r;
  r.instruction_id = spec.id;
  r.name = spec.name;
  r.content = content;
  // The hash decides whether a stored row is current. An upsert given no model skips a row whose
  // hash is unchanged, so editing only the aliases or tools of a built-in changes the list in
  // memory but not its existing row.
  r.content_hash = tool_content_sha256(content);
  r.version = "1.0.0";
  r.aliases = strings(spec.aliases);
  r.trigger_phrases = strings(spec.triggers);
  r.requires_ = required_ids(spec.needs);
  r.governance_class = spec.governance;
  r.tools = strings(spec.tools);
  r.provenance.source = "compiled_builtin";
  r.provenance.sourceVersion = "1.0.0";
  r.provenance.signer = "lumivane-release";
  // The same for every built-in, so this field cannot rank them against each other; the mandatory
  // flag is what sets the two policies apart.
  r.priority = 100;
  r.mandatory = spec.mandatory;
  // The id prefix alone settles two fields. "policy.governed-action" becomes Policy with
  // PlatformPolicy trust (6), while "capability.reve-image" becomes Capability with BuiltIn trust
  // (5). A new policy whose id lacks the prefix would be filed as a capability with the lower
  // trust.
  const bool policy = spec.id.starts_with("policy.");
  r.namespace_ = policy ? InstructionNamespace::Policy : InstructionNamespace::Capability;
  r.scope = InstructionScope::Global;
  r.trust = policy ? InstructionTrust::PlatformPolicy : InstructionTrust::BuiltIn;
  return r;
}

}  // namespace

// The language guarantees that the local static is initialised once even when threads make the
// first call together, and that a build ended by an exception is tried again on the next call.
// Callers may sort or extend the vector they get without touching the shared one.
std::vector<InstructionRecord> builtin_instruction_records() {
  // The records never change within a process; build them once and hand out copies.
  static const std::vector<InstructionRecord> kRecords = [] {
    std::vector<InstructionRecord> records;
    records.reserve(internal::kBuiltinCount);
    // The lambda can capture the vector by reference because with_specs calls it before returning
    // and does not keep it.
    with_specs([&](std::span<const BuiltinSpec> specs) {
      for (std::size_t i = 0; i < specs.size(); ++i) {
        // The two tables are kept in one order; a mismatch is a build mistake caught by the tests.
        const auto& text = internal::kBuiltinTexts[i];
        // The ids are compared before the text is used, so one record's text never ends up under
        // another's id. If row 2 is "capability.reve-image" and text 2 carries a different id, the
        // record is still added, with empty content and the hash of the empty string.
        records.push_back(make_record(specs[i], text.instruction_id == specs[i].id ? text.text : std::string_view{}));
      }
    });
    return records;
  }();
  return kRecords;
}

// Takes the bare skill name, not an instruction id: "reve-image" is found, "capability.reve-image"
// is not. Most built-in records have no skill text, so "local-files" also gives none. The returned
// view refers to compiled-in text and needs no copy.
std::optional<std::string_view> builtin_skill_text(std::string_view name) {
  for (const auto& skill : internal::kBuiltinSkills)
    if (skill.name == name) return skill.text;
  return std::nullopt;
}

// Unlike the record list, this is a view of the table itself, which lives as long as the program,
// so callers can hold the span but cannot change the entries.
std::span<const BuiltinSkill> builtin_skills() { return internal::kBuiltinSkills; }

}  // namespace orrivel::instruction_registry
