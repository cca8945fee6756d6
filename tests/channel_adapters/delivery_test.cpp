// Adapter delivery where the agent's tool cannot take it: an empty text (the tool refuses one), a
// POST or PUT request without a body (every send fills one), and which errors of the lease and
// the pinned client keep their kind. The delivery paths the tool does take are tested through
// `dispatch channels.send` (tests/channels/send_test.cpp).
#include "channel_adapters/adapter_endpoint.h"

namespace orrivel::channel_adapters::endpoint_testing {
namespace {

using Delivery = AdapterEndpoint;

TEST_F(Delivery, AnEmptyTextIsSentEmptyNotAsThePlaceholder) {
  seed_adapter(spec_of("delivery-empty"), "room-1");
  ASSERT_TRUE(send_via_adapter("delivery-empty", ""));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"chat":"room-1","text":""})");
}

TEST_F(Delivery, APostOrPutWithoutABodyIsRefusedBeforeAnythingIsSent) {
  auto lease = acquire_outbound_lease();
  ASSERT_TRUE(lease);
  for (const AdapterMethod method : {AdapterMethod::POST, AdapterMethod::PUT}) {
    auto sent = adapter_http_request({.method = method, .url = url("/send/x"), .headers = {}, .body = std::nullopt},
                                     *lease);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), (ErrorRecord{"invalid_spec", "POST/PUT adapter request requires a body"}));
  }
  // A GET needs none and sends none.
  auto got = adapter_http_request({.method = AdapterMethod::GET, .url = url("/poll"), .headers = {}, .body = "{}"},
                                  *lease);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, R"({"ok":true})");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].body, "");
}

TEST_F(Delivery, OnlyTheLeaseKindsPassUnmapped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"halted", "halted"},     {"lease_expired", "lease_expired"}, {"approval_pending", "approval_pending"},
      {"timeout", "upstream"},  {"dns_forbidden", "upstream"},       {"redirect_forbidden", "upstream"},
      {"input_halted", "upstream"},
  };
  for (const auto& [kind, mapped] : cases)
    EXPECT_EQ(adapter_upstream_error({kind, "the words"}), (ErrorRecord{mapped, "the words"})) << kind;
}

}  // namespace
}  // namespace orrivel::channel_adapters::endpoint_testing
