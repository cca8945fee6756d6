// The document tools through the whole governed road with the application's routing: the
// producer's call validated, admitted, handed to the executor with the routing's argument
// reading and defaults, recorded; the mutations under contracts committed in the rollback store,
// and a halt during one undone through it.
#include <sys/stat.h>

#include "bridge/files.h"
#include "bridge/files/internal.h"
#include "bridge/files/rollback.h"
#include "bridge/local_tool_broker/output_envelope.h"
#include "dispatcher/dispatcher_support.h"
#include "documents/docx_fixture.h"

namespace orrivel::dispatch_testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class DocumentsDispatch : public DispatchTest {
 protected:
  void TearDown() override {
    files::detail::set_journal_hook_for_testing(nullptr);
    DispatchTest::TearDown();
  }
  std::string text_of(std::string_view path) {
    const json out = completed("documents.read", {{"path", path}});
    return out.is_object() ? out["content"].get<std::string>() : "";
  }
  files::RollbackPhase phase_of(const json& output) const {
    const auto reference = output.at("rollbackReference").get<std::string>();
    auto m = files::parse_rollback_manifest(
        testing::read_file(home.state_dir() / "private-rollback-v2" / reference / "manifest.json"));
    EXPECT_TRUE(m) << reference;
    return m ? m->phase : files::RollbackPhase::snapshotted;
  }
};

TEST_F(DocumentsDispatch, ReadTakesTheRoutingsDefaultsAndBrokenPackagesFailWithTheirKinds) {
  testing::write_file(home.path() / "table.docx",
                      testing::make_docx_body("<w:p><w:r><w:t>first</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>"
                                              "cell \xF0\x9F\x98\x80</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"));
  json window = completed("documents.read", {{"path", "~/table.docx"}, {"maxChars", 8}});
  EXPECT_EQ(window["content"], "first\nce");
  EXPECT_EQ(window["totalChars"], 12);
  EXPECT_EQ(window["truncated"], true);

  // Without offsetChars and maxChars the window starts at 0 and holds 40,000 characters.
  testing::write_file(home.path() / "long.docx", testing::make_docx_body(testing::paragraphs_xml({std::string(40005, 'x')})));
  json whole = completed("documents.read", {{"path", "~/long.docx"}});
  EXPECT_EQ(whole["contentStartChars"], 0);
  EXPECT_EQ(whole["contentEndChars"], 40000);
  EXPECT_EQ(whole["content"], std::string(40000, 'x'));
  EXPECT_EQ(whole["truncated"], true);
  EXPECT_EQ(completed("documents.read", {{"path", "~/long.docx"}, {"offsetChars", 40000}})["content"], "xxxxx");

  // The broker refuses what the schema does not allow before anything is read.
  Ran too_many = run("documents.read", {{"path", "~/table.docx"}, {"maxChars", 40001}});
  EXPECT_EQ(kind_of(too_many.outcome), "invalid_args");
  EXPECT_EQ(rows(too_many.call), (std::vector<Row>{kAttempted, {"rejected", "dispatch_rejected", "invalid_args"}}));

  const struct {
    std::string name, bytes, kind;
  } broken[] = {
      {"laughs.docx", testing::make_docx({{"word/document.xml", "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><d>&a;</d>"}}), "invalid_docx"},
      {"notzip.docx", "plain text", "invalid_docx"},
      {"old.doc", "x", "unsupported_document"},
  };
  for (const auto& b : broken) {
    testing::write_file(home.path() / b.name, b.bytes);
    Ran bad = run("documents.read", {{"path", "~/" + b.name}});
    EXPECT_EQ(kind_of(bad.outcome), b.kind) << b.name << ": " << message_of(bad.outcome);
    EXPECT_EQ(rows(bad.call).back(), (Row{"failed", "host_dispatch_failed", b.kind})) << b.name;
  }
}

// Write, append and replace as an agent chains them, each contract committed and its reference
// bound into the completed record.
TEST_F(DocumentsDispatch, WriteAppendReplaceAndReadBack) {
  Ran write = run("documents.write", {{"outputPath", "~/plan.docx"},
                                      {"blocks", {{{"type", "title"}, {"text", "Plan"}},
                                                  {{"type", "paragraph"}, {"text", "Ship **soon**."}}}}});
  ASSERT_EQ(kind_of(write.outcome), "completed") << message_of(write.outcome);
  EXPECT_EQ(phase_of(write.output()), files::RollbackPhase::committed);
  const auto key = write.call.ctx.digestKey.span();
  auto bound = rollback_reference_binding_digest(key, host_identity_digest(write.call.ctx.hostPin.identity),
                                                 write.output()["rollbackReference"].get<std::string>());
  ASSERT_TRUE(bound);
  EXPECT_EQ(records_of(producer->ledger_path(), execution_id_of(write.call)).back()["hostIdentitySha256"], *bound);
  EXPECT_EQ(text_of("~/plan.docx"), "Plan\nShip soon.");

  json appended = completed("documents.append", {{"path", "~/plan.docx"}, {"blocks", {{{"type", "paragraph"}, {"text", "Later."}}}}});
  EXPECT_EQ(appended["paragraphsAdded"], 1);
  EXPECT_EQ(phase_of(appended), files::RollbackPhase::committed);

  json replaced = completed("documents.replace", {{"sourcePath", "~/plan.docx"},
                                                  {"outputPath", "~/plan-v2.docx"},
                                                  {"edits", {{{"oldText", "soon"}, {"newText", "now"}}}}});
  EXPECT_EQ(replaced["replacements"], 1);
  EXPECT_EQ(phase_of(replaced), files::RollbackPhase::committed);
  EXPECT_EQ(text_of("~/plan-v2.docx"), "Plan\nShip now.\nLater.");
  EXPECT_EQ(text_of("~/plan.docx"), "Plan\nShip soon.\nLater.");

  // The refusals as callers meet them: the source is never the output, a protected place is
  // refused before admission.
  Ran onto_source = run("documents.replace", {{"sourcePath", "~/plan.docx"},
                                              {"outputPath", "~/plan.docx"},
                                              {"edits", {{{"oldText", "soon"}, {"newText", "now"}}}}});
  EXPECT_EQ(kind_of(onto_source.outcome), "source_overwrite_refused");
  EXPECT_EQ(rows(onto_source.call).back(), (Row{"failed", "host_dispatch_failed", "source_overwrite_refused"}));
  Ran protected_place = run("documents.write", {{"outputPath", "~/.ssh/keys.docx"},
                                                {"blocks", {{{"type", "paragraph"}, {"text", "x"}}}}});
  EXPECT_EQ(kind_of(protected_place.outcome), "protected_path") << message_of(protected_place.outcome);
  EXPECT_EQ(rows(protected_place.call),
            (std::vector<Row>{kAttempted, {"rejected", "dispatch_rejected", "protected_path"}}));
  EXPECT_FALSE(stdfs::exists(home.path() / ".ssh/keys.docx"));
}

// A halt engaged while documents.append publishes: the document holds its earlier bytes again.
TEST_F(DocumentsDispatch, AHaltDuringAnAppendIsRolledBackThroughTheStore) {
  const std::string before = testing::make_docx_body(testing::paragraphs_xml({"one"}));
  testing::write_file(home.path() / "notes.docx", before);
  files::detail::set_journal_hook_for_testing([](std::string_view point) {
    if (point == "publish-renamed") engage_halt(HaltCause::stop_all);
  });
  Ran ran = run("documents.append", {{"path", "~/notes.docx"}, {"blocks", {{{"type", "paragraph"}, {"text", "two"}}}}});
  files::detail::set_journal_hook_for_testing(nullptr);
  EXPECT_EQ(kind_of(ran.outcome), "effect_outcome_indeterminate") << message_of(ran.outcome);
  EXPECT_EQ(rows(ran.call), (std::vector<Row>{kAttempted, kAuthorized,
                                              {"indeterminate", "effect_lease_cancelled_after_dispatch", "input_halted"}}));
  EXPECT_EQ(testing::read_file(home.path() / "notes.docx"), before);
  for (const auto& entry : stdfs::directory_iterator(home.state_dir() / "private-rollback-v2")) {
    auto m = files::parse_rollback_manifest(testing::read_file(entry.path() / "manifest.json"));
    ASSERT_TRUE(m) << entry.path();
    EXPECT_EQ(m->phase, files::RollbackPhase::restored);
  }
}

// Every home protected place, named or reached through a link from an innocent name, is refused
// before the file is opened (each is left unreadable, so an open would answer otherwise), and
// replace copies nothing out of one. 58 reads stay within the tool's rate of 60 a minute.
TEST_F(DocumentsDispatch, ProtectedPlacesAreRefusedBeforeTheDocumentIsOpened) {
  const std::string doc = testing::make_docx_body(testing::paragraphs_xml({"token ghp_secret"}));
  for (std::string_view place : files::home_protected_places()) {
    const stdfs::path file = home.path() / place / "t.docx";
    testing::write_file(file, doc);
    ::chmod(file.c_str(), 0);
    Ran read = run("documents.read", {{"path", "~/" + std::string(place) + "/t.docx"}});
    EXPECT_EQ(kind_of(read.outcome), "protected_path") << place << ": " << message_of(read.outcome);
  }
  const stdfs::path profile = home.path() / ".mozilla/firefox/t.docx";
  stdfs::create_symlink(profile, home.path() / "innocent.docx");
  Ran linked = run("documents.read", {{"path", "~/innocent.docx"}});
  EXPECT_EQ(kind_of(linked.outcome), "protected_path") << message_of(linked.outcome);
  ::chmod(profile.c_str(), 0600);
  Ran copied = run("documents.replace", {{"sourcePath", "~/innocent.docx"},
                                         {"outputPath", "~/out.docx"},
                                         {"edits", {{{"oldText", "token"}, {"newText", "x"}}}}});
  EXPECT_EQ(kind_of(copied.outcome), "protected_path") << message_of(copied.outcome);
  EXPECT_FALSE(stdfs::exists(home.path() / "out.docx"));
}

// The person replaces the document after documents.append read it and before its undo point is
// taken: the append is refused and their version stays, untouched.
TEST_F(DocumentsDispatch, AReplacementDuringAnAppendIsRefusedAndKept) {
  testing::write_file(home.path() / "notes.docx", testing::make_docx_body(testing::paragraphs_xml({"one"})));
  static std::string theirs;
  static stdfs::path target;
  theirs = testing::make_docx_body(testing::paragraphs_xml({"their own"}));
  target = home.path() / "notes.docx";
  files::detail::set_journal_hook_for_testing([](std::string_view point) {
    if (point != "mint-started") return;
    testing::write_file(target.string() + ".new", theirs);
    stdfs::rename(target.string() + ".new", target);
  });
  Ran ran = run("documents.append", {{"path", "~/notes.docx"}, {"blocks", {{{"type", "paragraph"}, {"text", "two"}}}}});
  files::detail::set_journal_hook_for_testing(nullptr);
  EXPECT_EQ(kind_of(ran.outcome), "rollback_prestate_mismatch") << message_of(ran.outcome);
  EXPECT_EQ(message_of(ran.outcome), target.string() + " changed while it was being read; nothing was written");
  EXPECT_EQ(testing::read_file(target), theirs);
  EXPECT_EQ(text_of("~/notes.docx"), "their own");
}

// A package naming its main part twice is refused by every tool that reads it, the reason naming
// the entry; a device behind a document name is never opened.
TEST_F(DocumentsDispatch, DuplicateEntriesAndDevicesAreRefused) {
  testing::write_file(home.path() / "twice.docx",
                      testing::make_docx({{"word/document.xml", testing::body_xml(testing::paragraphs_xml({"first"}))},
                                          {"word/document.xml", testing::body_xml(testing::paragraphs_xml({"second"}))}}));
  const std::string before = testing::read_file(home.path() / "twice.docx");
  const json blocks = {{{"type", "paragraph"}, {"text", "more"}}};
  const std::pair<const char*, json> calls[] = {
      {"documents.read", {{"path", "~/twice.docx"}}},
      {"documents.append", {{"path", "~/twice.docx"}, {"blocks", blocks}}},
      {"documents.replace",
       {{"sourcePath", "~/twice.docx"}, {"outputPath", "~/out.docx"}, {"edits", {{{"oldText", "first"}, {"newText", "x"}}}}}},
  };
  for (const auto& [tool, args] : calls) {
    Ran ran = run(tool, args);
    EXPECT_EQ(kind_of(ran.outcome), "invalid_docx") << tool;
    EXPECT_NE(message_of(ran.outcome).find("duplicate entry word/document.xml"), std::string::npos) << message_of(ran.outcome);
  }
  EXPECT_EQ(testing::read_file(home.path() / "twice.docx"), before);
  EXPECT_FALSE(stdfs::exists(home.path() / "out.docx"));

  stdfs::create_symlink("/dev/tty", home.path() / "t.docx");
  Ran tty = run("documents.read", {{"path", "~/t.docx"}});
  EXPECT_EQ(kind_of(tty.outcome), "not_a_file") << message_of(tty.outcome);
}

}  // namespace
}  // namespace orrivel::dispatch_testing
