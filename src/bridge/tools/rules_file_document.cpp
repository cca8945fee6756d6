/*
 * Holds the argument rules for the attachment, file and document tools as constant tables, one
 * ToolRule row per tool, handed out through a single span. A row names its tool and points at a
 * list of FieldRule entries, which in turn use value rules shared between tools, such as the path
 * and edit text rules. Nested objects are checked by the same engine: a small predicate calls
 * rule_holds on an inner ToolRule, and a custom value rule makes that predicate usable as the
 * element rule of an array. What a field list cannot express, the choice between two forms of an
 * edit, is left to a condition function. The tables hold no state that changes.
 */
#include <limits>
#include <string_view>

#include "bridge/tools/arg_rules.h"
#include "bridge/tools/rule_families.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;

// 1048576 is 1024 * 1024. The limit applies to each text by itself, and files.write uses it for
// content too, so a change here moves the edit tools and the write tool together.
constexpr std::uint64_t kEditTextBytes = 1048576;
constexpr std::uint64_t kBlockTextBytes = 80000;

constexpr ValueRule kPath = form::path();
// The lower bound is what sets the two texts apart: an empty newText expresses a deletion, while
// an empty oldText would name nothing to look for and is refused.
constexpr ValueRule kOldText = form::bytes(1, kEditTextBytes);
constexpr ValueRule kNewText = form::bytes(0, kEditTextBytes);

// Edit lists and block lists are arrays of small objects; each element is held by a rule of the
// same vocabulary, so an element's key set is as closed as a tool's.
constexpr FieldRule kEditKeys[] = {
    {.key = "oldText", .required = true, .value = kOldText},
    {.key = "newText", .required = true, .value = kNewText},
    {.key = "replaceAll", .value = form::boolean()},
};
// The tool name here is no entry of the table below; this rule is reached only through edit_holds.
constexpr ToolRule kEditShape{.tool = "edit", .key_rule = KeyRule::within_set, .fields = kEditKeys};
// form::custom takes a function of one JSON value, so this wrapper binds the inner rule to
// rule_holds and lets a whole object be judged as if it were a single value.
bool edit_holds(const json& value) { return rule_holds(value, kEditShape); }
constexpr ValueRule kEdit = form::custom(edit_holds);
// The list rule keeps the address of its element rule, so kEdit has to be a namespace-scope
// constant that outlives it. An empty list and one of 65 edits are both refused.
constexpr ValueRule kEditList = form::array_of(1, 64, &kEdit);

constexpr std::string_view kBlockTypes[] = {"title",   "subtitle", "heading", "paragraph",
                                            "bullets", "numbered", "spacer"};
constexpr std::string_view kAlignments[] = {"left", "center", "right"};
// Each entry of items needs at least one byte, although a block's own text may be empty: {"type":
// "bullets", "items": [""]} fails, {"type": "paragraph", "text": ""} passes.
constexpr ValueRule kItem = form::bytes(1, kBlockTextBytes);
// No key is tied to a type: an items list on a paragraph or a text on a spacer passes.
constexpr FieldRule kBlockKeys[] = {
    {.key = "type", .required = true, .value = form::one_of(kBlockTypes)},
    {.key = "text", .value = form::bytes(0, kBlockTextBytes)},
    {.key = "items", .value = form::array_of(0, 100, &kItem)},
    {.key = "level", .value = form::integer(1, 3)},
    {.key = "align", .value = form::one_of(kAlignments)},
};
constexpr ToolRule kBlockShape{.tool = "block", .key_rule = KeyRule::within_set, .fields = kBlockKeys};
bool block_holds(const json& value) { return rule_holds(value, kBlockShape); }
constexpr ValueRule kBlock = form::custom(block_holds);
// Shared by documents.write and documents.append, so neither accepts a call without blocks, and
// both stop at 400.
constexpr ValueRule kBlockList = form::array_of(1, 400, &kBlock);

// Exactly one edit form: the single form (oldText and newText, both present) or the list.
bool one_edit_form(const json& args) {
  // Only the presence of a key counts here, so "edits": null is still a use of the list form; the
  // types of the values are the business of kEditFields.
  const bool has_old = args.contains("oldText");
  const bool has_new = args.contains("newText");
  // One half of the pair is enough to count as the single form. With && instead, {"newText": "b",
  // "edits": [...]} would look like a pure list call and pass.
  const bool single = has_old || has_new;
  const bool list = args.contains("edits");
  // Equal flags mean both forms at once or neither. {"oldText": "a", "newText": "b", "edits":
  // [...]} gives true == true and is refused, as is a call with a path alone, which gives false ==
  // false.
  if (single == list) return false;
  // Exactly one form is left at this point. A lone oldText arrives with list false and fails on
  // the missing newText.
  return list || (has_old && has_new);
}

// attachments.read bounds its path in characters and leaves NUL bytes alone.
constexpr FieldRule kAttachmentPath[] = {{.key = "path", .required = true, .value = form::text(4096)}};
constexpr FieldRule kReadFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "offset", .value = form::positive_integer()},
    {.key = "limit", .value = form::positive_integer()},
};
constexpr FieldRule kListFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "depth", .value = form::integer(1, 12)},
};
constexpr FieldRule kSearchFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "query", .required = true, .value = form::text_bytes(1024)},
    {.key = "suffix", .value = form::bytes(0, 64)},
    {.key = "maxResults", .value = form::integer(1, 500)},
    {.key = "caseSensitive", .value = form::boolean()},
    {.key = "includeIgnored", .value = form::boolean()},
};
constexpr FieldRule kWriteFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "content", .required = true, .value = form::bytes(0, kEditTextBytes)},
    kUserConfirmedField,
};
// Both edit forms are optional here because a field entry can only say whether its own key is
// required; one_edit_form settles which of them must be there.
constexpr FieldRule kEditFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "edits", .value = kEditList},
    {.key = "oldText", .value = kOldText},
    {.key = "newText", .value = kNewText},
    {.key = "replaceAll", .value = form::boolean()},
    kUserConfirmedField,
};
// offsetChars starts at 0 and its upper end is the largest 64-bit value, so in effect only
// negative numbers and non-integers are refused; maxChars is what limits one read.
constexpr FieldRule kDocumentReadFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "offsetChars", .value = form::integer(0, std::numeric_limits<std::uint64_t>::max())},
    {.key = "maxChars", .value = form::integer(1, 40000)},
};
// Only the list form exists for documents, so edits is simply required and the row needs no
// condition.
constexpr FieldRule kDocumentReplaceFields[] = {
    {.key = "edits", .required = true, .value = kEditList},
    {.key = "sourcePath", .required = true, .value = kPath},
    {.key = "outputPath", .required = true, .value = kPath},
    kUserConfirmedField,
};
constexpr FieldRule kDocumentWriteFields[] = {
    {.key = "outputPath", .required = true, .value = kPath},
    {.key = "blocks", .required = true, .value = kBlockList},
    kUserConfirmedField,
};
constexpr FieldRule kDocumentAppendFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "blocks", .required = true, .value = kBlockList},
    kUserConfirmedField,
};
constexpr FieldRule kCopyFields[] = {
    {.key = "from", .required = true, .value = kPath},
    {.key = "to", .required = true, .value = kPath},
    kUserConfirmedField,
};
// Serves both files.mkdir and files.trash; a key added here is accepted by both.
constexpr FieldRule kPathFields[] = {
    {.key = "path", .required = true, .value = kPath},
    kUserConfirmedField,
};
constexpr FieldRule kMoveFields[] = {
    {.key = "from", .required = true, .value = kPath},
    {.key = "to", .required = true, .value = kPath},
    {.key = "overwrite", .value = form::boolean()},
    kUserConfirmedField,
};
// files.delete and files.deletePermanent share this list, so their arguments cannot drift apart.
constexpr FieldRule kDeleteFields[] = {
    {.key = "path", .required = true, .value = kPath},
    {.key = "recursive", .value = form::boolean()},
    kUserConfirmedField,
};

// files.edit is the one row with a condition; for the others the field list says everything. The
// unnamed namespace keeps this kRules apart from the arrays of the same name in the sibling rule
// files.
constexpr ToolRule kRules[] = {
    {.tool = "attachments.read", .key_rule = KeyRule::only_named, .fields = kAttachmentPath},
    {.tool = "files.read", .key_rule = KeyRule::within_set, .fields = kReadFields},
    {.tool = "files.list", .key_rule = KeyRule::within_set, .fields = kListFields},
    {.tool = "files.search", .key_rule = KeyRule::within_set, .fields = kSearchFields},
    {.tool = "files.write", .key_rule = KeyRule::within_set, .fields = kWriteFields},
    {.tool = "files.edit", .key_rule = KeyRule::within_set, .fields = kEditFields, .conditions = one_edit_form},
    {.tool = "documents.read", .key_rule = KeyRule::within_set, .fields = kDocumentReadFields},
    {.tool = "documents.replace", .key_rule = KeyRule::within_set, .fields = kDocumentReplaceFields},
    {.tool = "documents.write", .key_rule = KeyRule::within_set, .fields = kDocumentWriteFields},
    {.tool = "documents.append", .key_rule = KeyRule::within_set, .fields = kDocumentAppendFields},
    {.tool = "files.copy", .key_rule = KeyRule::within_set, .fields = kCopyFields},
    {.tool = "files.mkdir", .key_rule = KeyRule::within_set, .fields = kPathFields},
    {.tool = "files.move", .key_rule = KeyRule::within_set, .fields = kMoveFields},
    {.tool = "files.trash", .key_rule = KeyRule::within_set, .fields = kPathFields},
    {.tool = "files.delete", .key_rule = KeyRule::within_set, .fields = kDeleteFields},
    {.tool = "files.deletePermanent", .key_rule = KeyRule::within_set, .fields = kDeleteFields},
};

}  // namespace

// The span refers to a constant array with static storage, so it copies nothing and stays valid
// for the life of the program.
std::span<const ToolRule> file_document_rules() { return kRules; }

}  // namespace orrivel::tools
