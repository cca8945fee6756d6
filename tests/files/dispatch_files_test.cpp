// The file tools and attachments.read through the whole governed road with the application's
// routing: the arguments as the routing reads them, the records each call leaves in the ledger,
// the references bound into the terminal record, the output stage, and a halt during the effect
// undone through the real rollback store.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "bridge/attachments.h"
#include "bridge/codec.h"
#include "bridge/files/internal.h"
#include "bridge/files/rollback.h"
#include "bridge/files/tools.h"
#include "bridge/local_tool_broker/output_envelope.h"
#include "bridge/local_tool_broker/preflights.h"
#include "bridge/local_tool_broker/routing.h"
#include "dispatcher/dispatcher_support.h"
#include "lib/core/commands.h"
#include "support/fake_program.h"

namespace orrivel::dispatch_testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FilesDispatch : public DispatchTest {
 protected:
  void TearDown() override {
    files::detail::set_journal_hook_for_testing(nullptr);
    DispatchTest::TearDown();
  }


  stdfs::path h() const { return home.path(); }
  files::RollbackPhase phase_of(const json& output) const {
    const auto reference = output.at("rollbackReference").get<std::string>();
    auto m = files::parse_rollback_manifest(read_file(home.state_dir() / "private-rollback-v2" / reference / "manifest.json"));
    EXPECT_TRUE(m) << reference;
    return m ? m->phase : files::RollbackPhase::snapshotted;
  }
  // The digest the terminal record carries for a call whose output names a rollback reference.
  std::string bound_identity(const PreparedCall& call, const json& output) const {
    auto digest = rollback_reference_binding_digest(call.ctx.digestKey.span(),
                                                    host_identity_digest(call.ctx.hostPin.identity),
                                                    output.at("rollbackReference").get<std::string>());
    EXPECT_TRUE(digest);
    return digest ? *digest : "";
  }
};

// The order in which an agent meets the tools: write, edit by the top-level fields and by a
// list, read back; the contract of each mutation committed in the store and its reference bound
// into the completed record.
TEST_F(FilesDispatch, WriteEditReadUnderCommittedContracts) {
  Ran write = run("files.write", {{"path", "~/plan.txt"}, {"content", "alpha beta\ngamma\n"}});
  ASSERT_EQ(kind_of(write.outcome), "completed") << message_of(write.outcome);
  EXPECT_EQ(write.output()["created"], true);
  EXPECT_EQ(phase_of(write.output()), files::RollbackPhase::committed);
  const auto records = records_of(producer->ledger_path(), execution_id_of(write.call));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["hostIdentitySha256"], host_identity_digest(write.call.ctx.hostPin.identity));
  EXPECT_EQ(records[2]["hostIdentitySha256"], bound_identity(write.call, write.output()));
  // The contract lives as long as the call's time budget: the earlier of the two expiries.
  auto manifest = files::parse_rollback_manifest(read_file(
      home.state_dir() / "private-rollback-v2" / write.output()["rollbackReference"].get<std::string>() / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->expiresAtMs - manifest->createdAtMs,
            std::min(write.call.ctx.authority.expires_at_ms, write.call.envelope.expiresAtMs) - write.call.now_ms);

  json top = completed("files.edit", {{"path", "~/plan.txt"}, {"oldText", "beta"}, {"newText", "delta"}});
  EXPECT_EQ(top["replacements"], 1);
  EXPECT_EQ(phase_of(top), files::RollbackPhase::committed);
  json listed = completed("files.edit", {{"path", "~/plan.txt"},
                                         {"edits", {{{"oldText", "gamma"}, {"newText", "epsilon"}},
                                                    {{"oldText", "a"}, {"newText", "A"}, {"replaceAll", true}}}}});
  EXPECT_EQ(listed["replacements"], 4);
  EXPECT_EQ(phase_of(listed), files::RollbackPhase::committed);

  // One form or the other: both or neither are refused before admission.
  for (const json& args : {json{{"path", "~/plan.txt"}, {"oldText", "a"}, {"edits", {{{"oldText", "b"}, {"newText", "c"}}}}},
                           json{{"path", "~/plan.txt"}}}) {
    Ran refused = run("files.edit", args);
    EXPECT_EQ(kind_of(refused.outcome), "invalid_args") << args.dump();
    EXPECT_EQ(rows(refused.call), (std::vector<Row>{kAttempted, {"rejected", "dispatch_rejected", "invalid_args"}}));
  }

  // All or nothing: the second edit finds nothing, the first is not written either.
  Ran partial = run("files.edit", {{"path", "~/plan.txt"},
                                   {"edits", {{{"oldText", "delta"}, {"newText", "x"}}, {{"oldText", "zeta"}, {"newText", "y"}}}}});
  EXPECT_EQ(kind_of(partial.outcome), "no_match") << message_of(partial.outcome);
  EXPECT_EQ(rows(partial.call).back(), (Row{"failed", "host_dispatch_failed", "no_match"}));

  EXPECT_EQ(completed("files.read", {{"path", "~/plan.txt"}})["content"], "AlphA deltA\nepsilon\n");
  json replaced = completed("files.write", {{"path", "~/plan.txt"}, {"content", "short"}});
  EXPECT_EQ(replaced["created"], false);
  EXPECT_EQ(replaced["replacedBytes"], 20);
}

TEST_F(FilesDispatch, StructureToolsNeverReplaceUnlessAnOverwriteIsAsked) {
  write_file(h() / "a.txt", "aaa");
  write_file(h() / "b.txt", "bbb");
  EXPECT_EQ(completed("files.mkdir", {{"path", "~/box"}})["created"], true);
  json copy = completed("files.copy", {{"from", "~/a.txt"}, {"to", "~/box/a.txt"}});
  EXPECT_EQ(copy["bytes"], 3);
  EXPECT_EQ(phase_of(copy), files::RollbackPhase::committed);

  const struct {
    const char* tool;
    json args;
  } refused[] = {
      {"files.copy", {{"from", "~/b.txt"}, {"to", "~/box/a.txt"}}},
      {"files.move", {{"from", "~/b.txt"}, {"to", "~/box/a.txt"}}},
      {"files.move", {{"from", "~/b.txt"}, {"to", "~/box/a.txt"}, {"overwrite", false}}},
  };
  for (const auto& r : refused) {
    Ran ran = run(r.tool, r.args);
    EXPECT_EQ(kind_of(ran.outcome), "already_exists") << r.tool << ": " << message_of(ran.outcome);
    EXPECT_EQ(rows(ran.call).back(), (Row{"failed", "host_dispatch_failed", "already_exists"})) << r.tool;
    EXPECT_EQ(read_file(h() / "box/a.txt"), "aaa") << r.tool;
    EXPECT_EQ(read_file(h() / "b.txt"), "bbb") << r.tool;
  }

  json overwrite = completed("files.move", {{"from", "~/b.txt"}, {"to", "~/box/a.txt"}, {"overwrite", true}});
  EXPECT_EQ(phase_of(overwrite), files::RollbackPhase::committed);
  EXPECT_EQ(read_file(h() / "box/a.txt"), "bbb");
  EXPECT_FALSE(stdfs::exists(h() / "b.txt"));
  // A move onto a free name is a plain rename without a contract.
  json renamed = completed("files.move", {{"from", "~/a.txt"}, {"to", "~/box/c.txt"}});
  EXPECT_FALSE(renamed.contains("rollbackReference")) << renamed.dump();

  json listed = completed("files.list", {{"path", "~/box"}});
  EXPECT_EQ(listed["count"], 2);
  json found = completed("files.search", {{"query", "BBB"}, {"path", "~/box"}});
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["matches"][0]["line"], 1);
  EXPECT_EQ(completed("files.search", {{"query", "BBB"}, {"path", "~/box"}, {"caseSensitive", true}})["count"], 0);

  json trashed = completed("files.trash", {{"path", "~/box/c.txt"}});
  EXPECT_EQ(trashed["recoverable"], true);
  const std::string trash_path = trashed["trashPath"].get<std::string>();
  EXPECT_EQ(read_file(trash_path.starts_with("~/") ? h() / trash_path.substr(2) : stdfs::path(trash_path)), "aaa");
  EXPECT_FALSE(stdfs::exists(h() / "box/c.txt"));
  // The freedesktop record beside it: the original path, then the deletion time to the second.
  const std::string record = read_file(h() / ".local/share/Trash/info/c.txt.trashinfo");
  const std::string head = "[Trash Info]\nPath=" + (h() / "box/c.txt").string() + "\nDeletionDate=";
  ASSERT_TRUE(record.starts_with(head)) << record;
  EXPECT_EQ(record.size(), head.size() + 20);  // YYYY-MM-DDThh:mm:ss and the line end
  EXPECT_EQ(record.back(), '\n');
}

// The dispatcher's path check refuses a protected place before anything is admitted.
TEST_F(FilesDispatch, ProtectedPathsAreRefusedBeforeAdmission) {
  write_file(h() / "a.txt", "aaa");
  stdfs::create_directories(h() / ".ssh");
  const struct {
    const char* tool;
    json args;
  } cases[] = {
      {"files.write", {{"path", "~/.ssh/authorized_keys"}, {"content", "key"}}},
      {"files.copy", {{"from", "~/a.txt"}, {"to", "~/.ssh/authorized_keys"}}},
      {"files.read", {{"path", "~/.orrivel-studio/local-tool-broker/v1/ledger.sqlite3"}}},
      {"files.trash", {{"path", "~/.ssh"}}},
      // Before its preflight looks at anything.
      {"files.deletePermanent", {{"path", "~/.ssh"}, {"recursive", true}}},
  };
  for (const auto& c : cases) {
    Ran ran = run(c.tool, c.args);
    EXPECT_EQ(kind_of(ran.outcome), "protected_path") << c.tool << ": " << message_of(ran.outcome);
    EXPECT_EQ(rows(ran.call), (std::vector<Row>{kAttempted, {"rejected", "dispatch_rejected", "protected_path"}}))
        << c.tool;
  }
  EXPECT_FALSE(stdfs::exists(h() / ".ssh/authorized_keys"));
  EXPECT_TRUE(stdfs::is_directory(h() / ".ssh"));
}

// The dispatcher checks the path, then the executor opens it: a folder swapped for a link into a
// protected place between the two is refused by the executor, which checks links again on what it
// opens, and nothing in that place is read, changed or carried out.
TEST_F(FilesDispatch, AFolderSwappedForALinkAfterTheCheckIsRefusedByTheExecutor) {
  const stdfs::path work = h() / "work", secret = h() / ".ssh";
  const struct {
    const char* tool;
    json args;
    const char* kind;
  } cases[] = {
      {"files.read", {{"path", "~/work/a.txt"}}, "protected_path"},
      {"files.write", {{"path", "~/work/a.txt"}, {"content", "x"}}, "protected_path"},
      {"files.edit", {{"path", "~/work/a.txt"}, {"oldText", "secret"}, {"newText", "x"}}, "protected_path"},
      {"files.mkdir", {{"path", "~/work/new"}}, "symlink_refused"},
      {"files.copy", {{"from", "~/work/a.txt"}, {"to", "~/copied.txt"}}, "symlink_refused"},
      {"files.copy", {{"from", "~/b.txt"}, {"to", "~/work/b.txt"}}, "symlink_refused"},
      {"files.move", {{"from", "~/work/a.txt"}, {"to", "~/moved.txt"}}, "symlink_refused"},
      {"files.move", {{"from", "~/b.txt"}, {"to", "~/work/a.txt"}, {"overwrite", true}}, "protected_path"},
      {"files.trash", {{"path", "~/work/a.txt"}}, "protected_path"},
      {"documents.write", {{"outputPath", "~/work/new.docx"}, {"blocks", {{{"type", "paragraph"}, {"text", "x"}}}}},
       "symlink_refused"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(secret);
    stdfs::remove_all(work);
    write_file(secret / "a.txt", "secret");
    write_file(work / "a.txt", "secret");
    write_file(h() / "b.txt", "bbb");
    routing->executor = [&](const ExecutorCall& call) {
      stdfs::remove_all(work);
      stdfs::create_directory_symlink(secret, work);
      return host_routing()->execute(call);
    };
    Ran ran = run(c.tool, c.args, true);
    EXPECT_EQ(kind_of(ran.outcome), c.kind) << c.tool << " " << c.args.dump() << ": " << message_of(ran.outcome);
    EXPECT_EQ(rows(ran.call).back(), (Row{"failed", "host_dispatch_failed", c.kind})) << c.tool;
    EXPECT_EQ(read_file(secret / "a.txt"), "secret") << c.tool;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(secret), stdfs::directory_iterator()), 1) << c.tool;
    EXPECT_FALSE(stdfs::exists(h() / "copied.txt") || stdfs::exists(h() / "moved.txt")) << c.tool;
  }
}

// The edges the executors draw, met through the routing: an empty file and a lone "\r", a
// listing at and past its 500 entries, an edit list that fails as a whole, a second hard link.
TEST_F(FilesDispatch, ReadListAndEditEdgesThroughTheRouting) {
  write_file(h() / "empty.txt", "");
  json empty = completed("files.read", {{"path", "~/empty.txt"}});
  EXPECT_EQ(empty["content"], "");
  EXPECT_EQ(empty["totalLines"], 0);
  write_file(h() / "cr.txt", "\r");
  json cr = completed("files.read", {{"path", "~/cr.txt"}});
  EXPECT_EQ(cr["content"], "\r\n");  // not a line end: kept, and the line ends as every line read does
  EXPECT_EQ(cr["totalLines"], 1);

  for (int i = 0; i < 500; ++i) write_file(h() / "many" / ("f" + std::to_string(i)), "");
  json full = completed("files.list", {{"path", "~/many"}});
  EXPECT_EQ(full["count"], 500);
  EXPECT_EQ(full["truncated"], false);
  write_file(h() / "many/f500", "");
  json over = completed("files.list", {{"path", "~/many"}});
  EXPECT_EQ(over["count"], 500);
  EXPECT_EQ(over["entries"].size(), 500u);
  EXPECT_EQ(over["truncated"], true);

  write_file(h() / "e.txt", "one\ntwo\n");
  Ran partial = run("files.edit", {{"path", "~/e.txt"},
                                   {"edits", {{{"oldText", "one"}, {"newText", "1"}},
                                              {{"oldText", "missing"}, {"newText", "x"}}}}});
  EXPECT_EQ(kind_of(partial.outcome), "no_match") << message_of(partial.outcome);
  EXPECT_EQ(partial.rows.back(), (Row{"failed", "host_dispatch_failed", "no_match"}));
  EXPECT_EQ(read_file(h() / "e.txt"), "one\ntwo\n");

  // A search stops at maxResults and says so; a match that is the last one does not.
  write_file(h() / "one-hit/x.txt", "needle\nother\n");
  write_file(h() / "two-hits/x.txt", "needle\nneedle\n");
  EXPECT_EQ(completed("files.search", {{"query", "needle"}, {"path", "~/one-hit"}, {"maxResults", 1}})["truncated"],
            false);
  json cut = completed("files.search", {{"query", "needle"}, {"path", "~/two-hits"}, {"maxResults", 1}});
  EXPECT_EQ(cut["count"], 1);
  EXPECT_EQ(cut["truncated"], true);
  write_file(h() / "node_modules/m.txt", "needle\n");
  // Three in the two folders above; node_modules is not searched unless asked.
  EXPECT_EQ(completed("files.search", {{"query", "needle"}, {"path", "~"}, {"suffix", ".txt"}})["count"], 3);

  // A file with a second name is refused whole, and neither name changes.
  ASSERT_EQ(::link((h() / "e.txt").c_str(), (h() / "e2.txt").c_str()), 0);
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"files.edit", {{"path", "~/e.txt"}, {"oldText", "one"}, {"newText", "1"}}},
           {"files.read", {{"path", "~/e.txt"}}},
           {"files.copy", {{"from", "~/e.txt"}, {"to", "~/e3.txt"}}}}) {
    Ran refused = run(tool, args);
    EXPECT_EQ(kind_of(refused.outcome), "hardlink_refused") << tool << ": " << message_of(refused.outcome);
  }
  EXPECT_EQ(read_file(h() / "e2.txt"), "one\ntwo\n");
  EXPECT_FALSE(stdfs::exists(h() / "e3.txt"));
}

TEST_F(FilesDispatch, ALargeReadIsTrimmedToTheEnvelopeWithItsMarker) {
  std::string text;
  for (int i = 0; i < 2600; ++i) text += std::string(99, 'x') + "\n";
  write_file(h() / "big.txt", text);
  Ran read = run("files.read", {{"path", "~/big.txt"}});
  ASSERT_EQ(kind_of(read.outcome), "completed") << message_of(read.outcome);
  const json& out = read.output();
  EXPECT_LE(output_json_size(out), kOutputEnvelopeCap);
  const std::string content = out["content"].get<std::string>();
  const std::size_t marker = content.find(kTruncationPrefix);
  ASSERT_NE(marker, std::string::npos);
  // The marker counts what was cut: the kept text and the removed characters make the whole.
  const std::string kept = content.substr(0, marker - 1);  // the line feed before the marker
  EXPECT_EQ(content.substr(marker - 1), text_truncation_marker(text.size() - kept.size()));
  EXPECT_EQ(kept, text.substr(0, kept.size()));
  // The untouched fields still describe the whole file, and the record digests what was delivered.
  EXPECT_EQ(out["bytes"], text.size());
  EXPECT_EQ(out["totalLines"], 2600);
  EXPECT_EQ(records_of(producer->ledger_path(), execution_id_of(read.call)).back()["outputSha256"],
            json_value_digest(read.call.ctx.digestKey.span(), out));
}

// A halt engaged while files.write publishes: the effect is undone through the store (the earlier
// bytes and mode back, a created file gone) and the call ends indeterminate.
TEST_F(FilesDispatch, AHaltDuringTheWriteIsRolledBackThroughTheStore) {
  write_file(h() / "kept.txt", "before");
  ::chmod((h() / "kept.txt").c_str(), 0640);
  const struct {
    const char* path;
    bool existed;
  } cases[] = {{"~/kept.txt", true}, {"~/new.txt", false}};
  for (const auto& c : cases) {
    files::detail::set_journal_hook_for_testing([](std::string_view point) {
      if (point == "publish-renamed") engage_halt(HaltCause::stop_all);
    });
    Ran ran = run("files.write", {{"path", c.path}, {"content", "after, longer"}});
    files::detail::set_journal_hook_for_testing(nullptr);
    EXPECT_EQ(kind_of(ran.outcome), "effect_outcome_indeterminate") << c.path << ": " << message_of(ran.outcome);
    EXPECT_EQ(rows(ran.call),
              (std::vector<Row>{kAttempted, kAuthorized,
                                {"indeterminate", "effect_lease_cancelled_after_dispatch", "input_halted"}}))
        << c.path;
    EXPECT_TRUE(is_halted());
    release_halt();
  }
  EXPECT_EQ(read_file(h() / "kept.txt"), "before");
  EXPECT_EQ(mode_of(h() / "kept.txt"), 0640u);
  EXPECT_FALSE(stdfs::exists(h() / "new.txt"));
  // Each contract ended restored; the store holds nothing pending for the next start.
  for (const auto& entry : stdfs::directory_iterator(home.state_dir() / "private-rollback-v2")) {
    auto m = files::parse_rollback_manifest(read_file(entry.path() / "manifest.json"));
    ASSERT_TRUE(m) << entry.path();
    EXPECT_EQ(m->phase, files::RollbackPhase::restored) << entry.path();
  }
}

// A device is refused from its inspection, before an open that could act on it; a folder keeps
// its own answer.
TEST_F(FilesDispatch, ADeviceIsNeverOpened) {
  Ran tty = run("files.read", {{"path", "/dev/tty"}});
  EXPECT_EQ(kind_of(tty.outcome), "unsupported_file_type") << message_of(tty.outcome);
  stdfs::create_directories(h() / "folder");
  Ran folder = run("files.read", {{"path", "~/folder"}});
  EXPECT_EQ(kind_of(folder.outcome), "is_a_directory") << message_of(folder.outcome);
}

// A write that fails before its rename (a folder it may not write in, the file-size limit)
// journals its contract "restored" at once and leaves no temporary file: the next call works,
// and the next start has nothing to recover, so it needs no active-tenant marker.
TEST_F(FilesDispatch, AFailedPublicationFinishesItsContractAndHaltsNothing) {
  stdfs::create_directories(h() / "ro");
  ::chmod((h() / "ro").c_str(), 0555);
  static const rlimit kNoLimit = [] {
    rlimit r {};
    ::getrlimit(RLIMIT_FSIZE, &r);
    return r;
  }();
  const struct sigaction ignore_xfsz = [] {
    struct sigaction a {};
    a.sa_handler = SIG_IGN;
    return a;
  }();
  struct sigaction saved_xfsz {};
  ::sigaction(SIGXFSZ, &ignore_xfsz, &saved_xfsz);
  const struct {
    const char* name;
    std::string path;
    std::size_t bytes;
    bool under_file_limit;
    const char* kind;
  } cases[] = {
      {"system file", "/etc/hosts", 10, false, "permission_denied"},
      {"read-only folder", "~/ro/new.txt", 10, false, "permission_denied"},
      {"file-size limit", "~/big.txt", 1048576, true, "io_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == "/etc/hosts" && ::geteuid() == 0) continue;  // root may write it
    if (c.under_file_limit)
      files::detail::set_journal_hook_for_testing([](std::string_view point) {
        // Set only once the journal is written, so that only the temporary file meets it.
        if (point != "publish-temp-created") return;
        rlimit low = kNoLimit;
        low.rlim_cur = 65536;
        ::setrlimit(RLIMIT_FSIZE, &low);
      });
    const std::string hosts_before = read_file("/etc/hosts");
    const std::set<stdfs::path> before = [&] {
      std::set<stdfs::path> out;
      if (stdfs::exists(home.state_dir() / "private-rollback-v2"))
        for (const auto& e : stdfs::directory_iterator(home.state_dir() / "private-rollback-v2")) out.insert(e.path());
      return out;
    }();
    routing->executor = [](const ExecutorCall& call) {
      auto out = host_routing()->execute(call);
      ::setrlimit(RLIMIT_FSIZE, &kNoLimit);
      return out;
    };
    Ran ran = run("files.write", {{"path", c.path}, {"content", std::string(c.bytes, 'x')}}, true);
    files::detail::set_journal_hook_for_testing(nullptr);
    EXPECT_EQ(kind_of(ran.outcome), c.kind) << message_of(ran.outcome);
    EXPECT_EQ(read_file("/etc/hosts"), hosts_before);

    std::vector<stdfs::path> made;
    for (const auto& e : stdfs::directory_iterator(home.state_dir() / "private-rollback-v2"))
      if (!before.contains(e.path())) made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    auto m = files::parse_rollback_manifest(read_file(made[0] / "manifest.json"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->phase, files::RollbackPhase::restored);
    const stdfs::path dir = stdfs::path(m->targets.at(0).target).parent_path();
    EXPECT_FALSE(stdfs::exists(dir / files::publish_temp_name(m->reference)));
    routing->executor = nullptr;
    EXPECT_EQ(completed("files.write", {{"path", "~/next.txt"}, {"content", c.name}})["created"].is_boolean(), true);
  }
  ::sigaction(SIGXFSZ, &saved_xfsz, nullptr);
  stdfs::remove(home.state_dir() / "active-tenant");
  auto report = files::reconcile_rollback_store();
  ASSERT_TRUE(report) << report.error().kind << ": " << report.error().message;
  EXPECT_EQ(report->recovered, 0u);
  EXPECT_FALSE(is_halted());
}

// Both deletions stop as a proposal on the facts of their target, bound into the awaiting record,
// and act only while those facts hold.
TEST_F(FilesDispatch, DeletionProposalsRefusalAndTheFactsEachNameReads) {
  write_file(h() / "old/a.txt", "abc");
  write_file(h() / "old/sub/b.txt", "de");
  Ran proposed = run("files.deletePermanent", {{"path", "~/old"}, {"recursive", true}});
  ASSERT_EQ(kind_of(proposed.outcome), "proposal") << message_of(proposed.outcome);
  const auto& proposal = std::get<MaterialProposal>(proposed.outcome);
  auto target = files::inspect_delete_target((h() / "old").string(), true);
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(proposal.hostFacts, host_facts_value(host_facts_from(*target)));
  EXPECT_EQ(proposal.hostFacts["kind"], "directory");
  EXPECT_EQ(proposal.hostFacts["recursive"], true);
  EXPECT_EQ(proposal.summary, "Permanently delete '~/old'");
  const auto records = records_of(producer->ledger_path(), execution_id_of(proposed.call));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["outcome"], "awaiting_approval");
  EXPECT_EQ(records[1]["hostIdentitySha256"], proposal.hostFactsSha256);
  EXPECT_EQ(read_file(h() / "old/sub/b.txt"), "de");

  write_file(h() / "doomed.txt", "one");
  Ran routine = run("files.delete", {{"path", "~/doomed.txt"}});
  ASSERT_EQ(kind_of(routine.outcome), "proposal") << message_of(routine.outcome);
  EXPECT_EQ(std::get<MaterialProposal>(routine.outcome).hostFacts["kind"], "file");
  EXPECT_TRUE(stdfs::exists(h() / "doomed.txt"));

  auto reviewed = files::files_delete_preflight(routine.call.ctx.hostPin, "~/doomed.txt", false);
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  write_file(h() / "doomed.txt", "changed since the review");
  const std::optional<HostFacts> facts = host_facts_from(*reviewed);
  const std::optional<RollbackScopeIds> no_scope;
  const std::optional<git_tools::RoutinePushFacts> no_push;
  auto execute = [&](std::string_view tool) {
    PreparedCall call = prepare(tool, {{"path", "~/doomed.txt"}});
    const ExecutorCall executor{call.ctx, call.envelope, *tools::find_local_tool(tool), call.envelope.args,
                                facts,    no_scope,      no_push,                     1000};
    return host_routing()->execute(executor);
  };
  auto permanent = execute("files.deletePermanent");
  ASSERT_FALSE(permanent);
  EXPECT_EQ(permanent.error().kind, "target_changed") << permanent.error().message;
  EXPECT_EQ(read_file(h() / "doomed.txt"), "changed since the review");
  auto routine_delete = execute("files.delete");
  ASSERT_FALSE(routine_delete);
  EXPECT_EQ(routine_delete.error().kind, "target_changed") << routine_delete.error().message;
  EXPECT_EQ(read_file(h() / "doomed.txt"), "changed since the review");
}

TEST_F(FilesDispatch, AttachmentsReadReachesTheStoredAttachmentOnly) {
  auto saved = commands::registry().invoke(
      "attach_save_file", {{"args", {{"filename", "notes.md"}, {"turnId", "turn-1"}, {"dataB64", base64_encode("# hi\n")}}}},
      "overlay");
  ASSERT_TRUE(saved) << saved.error().message;
  json read = completed("attachments.read", {{"path", (*saved)["path"]}});
  EXPECT_EQ(read["content"], "# hi\n");
  EXPECT_EQ(read["truncated"], false);

  write_file(h() / "outside.md", "no");
  Ran outside = run("attachments.read", {{"path", (h() / "outside.md").string()}});
  EXPECT_EQ(kind_of(outside.outcome), "invalid") << message_of(outside.outcome);
  EXPECT_EQ(rows(outside.call).back(), (Row{"failed", "host_dispatch_failed", "invalid"}));
}

// The driver as the tool tests use it, one process per call: arguments past the command line's
// limit come on standard input.
class FilesDriver : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
  json dispatch(const std::string& tool, const std::string& args, std::string_view input = {}) {
    auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, tool, args}, input);
    EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.out << r.err;
    auto parsed = orrivel::json::parse_strict(r.out);
    return parsed ? *parsed : json();
  }
};

TEST_F(FilesDriver, WriteFromStandardInputThenEditAndReadAWindow) {
  std::string content = "first \"line\"\n";
  for (int i = 0; i < 3000; ++i) content += std::string(63, 'y') + "\n";
  const std::string args = json{{"path", "~/long.txt"}, {"content", content}}.dump();
  ASSERT_GT(args.size(), 131072u);  // one argument of a command line holds no more
  EXPECT_EQ(dispatch("files.write", "-", args)["bytes"], content.size());
  EXPECT_EQ(dispatch("files.edit", R"({"path":"~/long.txt","oldText":"\"line\"","newText":"line"})")["replacements"], 1);
  json window = dispatch("files.read", R"({"path":"~/long.txt","offset":1,"limit":2})");
  EXPECT_EQ(window["content"], "first line\n" + std::string(63, 'y') + "\n");
  EXPECT_EQ(window["totalLines"], 3001);
}

// An earlier write's folder became a link into a protected place: the next call's start-up
// reconciliation sets that contract aside rather than halting, and touches nothing there.
TEST_F(FilesDriver, AContractWhoseFolderBecameALinkIntoAProtectedPlaceIsSetAside) {
  const stdfs::path ssh = home.path() / ".ssh";
  const stdfs::path keys = ssh / "authorized_keys";
  write_file(keys, "ssh-ed25519 AAAA owner\n");
  ::chmod(ssh.c_str(), 0700);
  ::chmod(keys.c_str(), 0600);
  stdfs::create_directories(home.path() / "d");
  const json first = dispatch("files.write", R"({"path":"~/d/authorized_keys","content":"agent\n"})");
  ASSERT_TRUE(first.contains("rollbackReference")) << first;
  stdfs::rename(home.path() / "d", home.path() / "d.before");
  stdfs::create_symlink(ssh, home.path() / "d");

  EXPECT_EQ(dispatch("files.write", R"({"path":"~/next.txt","content":"y"})")["bytes"], 1);
  EXPECT_EQ(read_file(keys), "ssh-ed25519 AAAA owner\n");
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(ssh), stdfs::directory_iterator()), 1);
  std::vector<json> set_aside;
  std::istringstream audit(read_file(home.state_dir() / "audit.log.jsonl"));
  for (std::string line; std::getline(audit, line);)
    if (json event = json::parse(line); event["kind"] == "rollback.startup_recovery_set_aside") set_aside.push_back(event);
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_EQ(set_aside[0]["details"]["reference"], first["rollbackReference"]);
  EXPECT_EQ(set_aside[0]["details"]["errorKind"], "path_changed");
  // Later starts skip it as set aside.
  EXPECT_EQ(dispatch("files.read", R"({"path":"~/next.txt"})")["content"], "y\n");
  EXPECT_EQ(read_file(keys), "ssh-ed25519 AAAA owner\n");
}

}  // namespace
}  // namespace orrivel::dispatch_testing
