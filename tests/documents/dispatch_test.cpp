// documents.read through the whole dispatcher: the producer's governed call, validated by the
// broker, admitted and handed to the executor with the dispatcher's own argument reading, then
// recorded. The routing's executor maps the admitted arguments as the dispatcher's glue does.
#include "bridge/local_tool_broker/documents_tools.h"
#include "dispatcher/dispatcher_support.h"
#include "documents/docx_fixture.h"

namespace orrivel::dispatch_testing {
namespace {

std::uint64_t non_negative_or(const nlohmann::json& args, const char* key, std::uint64_t fallback) {
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

class DocumentsDispatch : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    routing->executor = [](const ExecutorCall& call) -> Result<nlohmann::json> {
      if (call.envelope.toolName != "documents.read") return closed_routing()->execute(call);
      const auto out = TRY(documents_read_tool(call.ctx.hostPin, call.args.value("path", std::string()),
                                               non_negative_or(call.args, "offsetChars", 0),
                                               non_negative_or(call.args, "maxChars", 40000)));
      return nlohmann::json::parse(out.dump());
    };
  }
};

TEST_F(DocumentsDispatch, ReadCompletesAndBrokenPackagesFailWithTheirKinds) {
  testing::write_file(home.path() / "table.docx",
                      testing::make_docx_body("<w:p><w:r><w:t>first</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>"
                                              "cell \xF0\x9F\x98\x80</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"));
  auto call = prepare("documents.read", {{"path", "~/table.docx"}, {"maxChars", 8}});
  const auto outcome = DispatchProducer::run(call);
  ASSERT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  const auto& output = std::get<CompletedToolCall>(outcome).output;
  EXPECT_EQ(output["content"], "first\nce");
  EXPECT_EQ(output["totalChars"], 12);
  EXPECT_EQ(output["truncated"], true);
  EXPECT_EQ(rows(call).back().outcome, "completed");

  // The broker refuses what the schema does not allow before anything is read.
  auto too_many = prepare("documents.read", {{"path", "~/table.docx"}, {"maxChars", 40001}});
  EXPECT_EQ(kind_of(DispatchProducer::run(too_many)), "invalid_args");

  const std::string w(testing::kW);
  const struct {
    std::string name, bytes, kind;
  } broken[] = {
      {"laughs.docx", testing::make_docx({{"word/document.xml", "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><d>&a;</d>"}}), "invalid_docx"},
      {"notzip.docx", "plain text", "invalid_docx"},
      {"old.doc", "x", "unsupported_document"},
  };
  for (const auto& b : broken) {
    testing::write_file(home.path() / b.name, b.bytes);
    auto bad = prepare("documents.read", {{"path", "~/" + b.name}});
    const auto failed = DispatchProducer::run(bad);
    EXPECT_EQ(kind_of(failed), b.kind) << b.name << ": " << message_of(failed);
    EXPECT_EQ(rows(bad).back().outcome, "failed") << b.name;
  }
}

}  // namespace
}  // namespace orrivel::dispatch_testing
