/*
 * Pins the exact bytes that grant records are signed over, checks signing and verification against
 * published vectors and non-canonical input, and tabulates the shape rules for ids and scope sets.
 * The expected messages are built here from length-prefixed items, apart from the encoders under
 * test, so a change in field order, number format or domain tag shows up as a byte difference. The
 * tamper test starts from a record that verifies, then alters its stored file, its message, its
 * signature and single fields. Errors are compared by kind and often by message as well, which
 * makes the wording part of the contract.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/codec.h"
#include "bridge/operator_authorization/publication.h"
#include "bridge/operator_authorization/request_grant.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "grant_fixture.h"

namespace orrivel {
namespace {

using grant_testing::GrantTest;
using grant_testing::kNow;

// Builds one expected item without calling the encoders under test: eight length bytes, most
// significant first, then the bytes themselves. Loop index i counts from the least significant
// byte, and 7 - i places it at the far end, so for "dev" the length 3 lands in out[7] and the
// other seven stay zero.
std::string item(std::string_view bytes) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
  return out + std::string(bytes);
}

// Dereferences the decoded result unchecked, so it may be given nothing but literals known to be
// valid hex.
std::vector<std::uint8_t> unhex(std::string_view h) { return *hex_decode(h); }

TEST(CanonicalEncoding, ItemFormsArePinned) {
  std::string b;
  encode_u64_item(b, 0);
  // The explicit count is needed because the literal begins with a NUL and would otherwise give an
  // empty string. The literal is split before the digit because a hex escape swallows the hex
  // digits that follow it. Integers are written as decimal text, so zero takes 8 length bytes plus
  // one digit, 9 in total.
  EXPECT_EQ(b, std::string("\0\0\0\0\0\0\0\x01" "0", 9));
  b.clear();
  encode_u64_item(b, 18446744073709551615ull);
  // The largest unsigned 64-bit value has 20 decimal digits, hence the length byte 0x14 and 8 + 20
  // = 28 bytes.
  EXPECT_EQ(b, std::string("\0\0\0\0\0\0\0\x14" "18446744073709551615", 28));
  b.clear();
  encode_text_list_item(b, {});
  // An empty list is just its count, which makes it byte-identical to the integer 0. What tells
  // the two apart in a message is the fixed position of the field.
  EXPECT_EQ(b, std::string("\0\0\0\0\0\0\0\x01" "0", 9));
  b.clear();
  encode_text_list_item(b, {"ab", ""});
  // The count comes first, then one item per entry. The empty string still gets its own zero
  // length, so {"ab", ""} cannot be confused with {"ab"}: 9 + 10 + 8 = 27 bytes.
  EXPECT_EQ(b, std::string("\0\0\0\0\0\0\0\x01" "2" "\0\0\0\0\0\0\0\x02" "ab" "\0\0\0\0\0\0\0\0", 27));
  b.clear();
  encode_optional_u64_item(b, std::nullopt);
  // An absent value is the single item "none", 8 + 4 = 12 bytes.
  EXPECT_EQ(b, std::string("\0\0\0\0\0\0\0\x04" "none", 12));
  b.clear();
  encode_optional_u64_item(b, 7);
  // A present value takes two items, the word "some" and then the number, 12 + 9 = 21 bytes.
  // Absent and zero therefore never encode alike.
  EXPECT_EQ(b, std::string("\0\0\0\0\0\0\0\x04" "some" "\0\0\0\0\0\0\0\x01" "7", 21));
  b.clear();
  encode_text_item(b, std::string(300, 'x'));
  // A length above 255 shows the byte order: 300 is 0x012c, so 0x01 comes before 0x2c in the last
  // two places.
  EXPECT_EQ(b.substr(0, 8), std::string("\0\0\0\0\0\0\x01\x2c", 8));

  // Each tag opens its message and keeps a signature for one record type from passing for another.
  // The sizes are pinned because the length prefix is signed as well.
  EXPECT_EQ(kStandingGrantDomainTag.size(), 49u);
  EXPECT_EQ(kRequestGrantDomainTag.size(), 48u);
  EXPECT_EQ(kGrantHighWaterDomainTag.size(), 45u);
}

TEST(CanonicalEncoding, HighWaterMessageIsPinnedByteForByte) {
  // The last value is the signature. It must not appear in the expected bytes, since a signature
  // cannot cover itself.
  GrantHighWaterRecord r{1, "t", "d", 3, 1700000000000, "ignored"};
  // The tag is 45 bytes long, hence the prefix 0x2d. The count for the rest adds five 8-byte
  // lengths, four one-character values and the 13 digits of the timestamp, 57 bytes in all.
  const std::string expected = std::string("\0\0\0\0\0\0\0\x2d", 8) + "orrivel.operator-authorization/high-water/v=1" +
                               std::string("\0\0\0\0\0\0\0\x01" "1" "\0\0\0\0\0\0\0\x01" "t"
                                           "\0\0\0\0\0\0\0\x01" "d" "\0\0\0\0\0\0\0\x01" "3"
                                           "\0\0\0\0\0\0\0\x0d" "1700000000000",
                                           8 * 5 + 4 + 13);
  EXPECT_EQ(grant_high_water_signing_message(r), expected);
}

TEST(CanonicalEncoding, GrantMessagesFollowTheirFieldOrder) {
  // The schema version is left at its default, which shows up as the item "2" straight after the
  // tag. Ids such as "gid" would fail the shape checks, but building a message does not validate
  // the record.
  StandingGrantRecord g;
  g.tenantId = "tenant";
  g.deviceId = "dev";
  g.grantId = "gid";
  g.generation = 2;
  g.tombstoneGeneration = 1;
  g.basis = GrantBasis::legacy_install_grant;
  g.scopes = {"routine.local"};
  g.issuedAtMs = 10;
  g.revokedAtMs = 12;
  g.signature = "not part of the message";
  EXPECT_EQ(standing_grant_signing_message(g),
            item("orrivel.operator-authorization/standing-grant/v=2") + item("2") + item("tenant") + item("dev") +
                item("gid") + item("2") + item("1") + item("legacy_install_grant") + item("1") +
                item("routine.local") + item("10") + item("some") + item("12"));

  // The turn id is followed by "none" for an optional field this test leaves unset. The empty
  // effect scopes give just "0", while the two targets give "2" and then both names.
  RequestGrant q;
  q.requestGrantId = "r";
  q.tenantId = "t";
  q.deviceId = "d";
  q.ownerPrincipalClaim = "o";
  q.bindingGeneration = "b";
  q.rootGrantId = "root";
  q.ingress = RequestIngress::paired_slack;
  q.turnId = "turn";
  q.standingGrantId = "s";
  q.sourceMessageSha256 = "h";
  q.allowedEffectScopes = {};
  q.authorizedTargets = {"action:x", "action:y"};
  q.issuedAtMs = 1;
  q.expiresAtMs = 2;
  q.useLimit = 3;
  EXPECT_EQ(request_grant_signing_message(q),
            item("orrivel.operator-authorization/request-grant/v=2") + item("2") + item("r") + item("t") + item("d") +
                item("o") + item("b") + item("root") + item("paired_slack") + item("turn") + item("none") + item("s") +
                item("h") + item("0") + item("2") + item("action:x") + item("action:y") + item("1") + item("2") +
                item("3"));
}

TEST(Signatures, MatchTheRfc8032VectorsAndVerifyStrictly) {
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
       "be24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
       "2aeeb00d291612bb0c00"},
  };
  // Ed25519 signing is deterministic, so the signature can be compared with the published one and
  // not merely verified. Checking the public key first tells a wrong key derivation from a wrong
  // signature.
  for (const auto& v : vectors) {
    auto seed = unhex(v.seed);
    auto key = signing_key_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(hex_encode(key.public_key()), v.public_key);
    auto message_bytes = unhex(v.message);
    std::string message(message_bytes.begin(), message_bytes.end());
    std::string sig = sign_with_device_key(key, message);
    // 64 bytes are 21 groups of three, giving 84 characters, plus one leftover byte that takes two
    // more: 86 without padding.
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(hex_encode(*base64url_decode(sig)), v.signature);
    EXPECT_TRUE(verify_grant_signature(key.public_key(), message, sig, "c"));
  }

  auto seed = unhex(vectors[0].seed);
  auto key = signing_key_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  const std::string sig = sign_with_device_key(key, "");
  auto raw = *base64url_decode(sig);
  // Success becomes an empty ErrorRecord, so a signature accepted against expectation fails the
  // comparison instead of reading an error that is not there. The kind "the_code" shows that the
  // caller's code is handed through.
  auto error_of = [&](const SigningKey::PublicKey& pk, std::string_view s) {
    auto r = verify_grant_signature(pk, "", s, "the_code");
    return r ? ErrorRecord{} : r.error();
  };
  const ErrorRecord not_base64{"the_code", "grant signature is not valid base64url"};
  // This and the next text stand for the same 64 bytes as sig. They are refused so that a
  // signature has a single accepted spelling.
  EXPECT_EQ(error_of(key.public_key(), sig + "=="), not_base64);
  EXPECT_EQ(error_of(key.public_key(), base64_encode(raw)), not_base64);
  // 63 bytes encode to well-formed base64url, so this input gets past decoding and reaches the
  // length check.
  EXPECT_EQ(error_of(key.public_key(), base64url_encode(std::span<const std::uint8_t>(raw.data(), 63))),
            (ErrorRecord{"the_code", "grant signature has the wrong length"}));

  // S + L (the group order) verifies under a lax check; the scalar must be canonical.
  const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto malleable = raw;
  unsigned carry = 0;
  // S is the second half of the signature, stored least significant byte first, so the carry runs
  // upwards. The first step adds 0x5f + 0xed = 0x14c, stores 0x4c and carries 1. The top byte
  // becomes 0x0b + 0x10 = 0x1b, so no carry is lost at the end.
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  const ErrorRecord failed{"the_code", "grant signature verification failed"};
  EXPECT_EQ(error_of(key.public_key(), base64url_encode(malleable)), failed);

  // The identity point as key and R with S = 0 "verifies" every message without the
  // small-order refusal.
  SigningKey::PublicKey identity_point{};
  // A point is encoded as its little-endian y coordinate. The identity has y = 1, hence a one
  // followed by 31 zeros, and the R half below gets the same form.
  identity_point[0] = 1;
  std::vector<std::uint8_t> trivial(64, 0);
  trivial[0] = 1;
  EXPECT_EQ(error_of(identity_point, base64url_encode(trivial)), failed);
}

class SignedGrant : public GrantTest {};

TEST_F(SignedGrant, AnyOneByteChangeFailsVerification) {
  // Verification weighs a grant against the high-water entry in the keyring, so a fake keyring
  // without a secret is set up before the first call.
  auto keyring = grant_testing::fake_keyring();
  auto record = grant_testing::signed_grant(identity, tenant, 4, 2);
  // The untouched record has to verify, or the refusals below would prove nothing.
  ASSERT_TRUE(verify_standing_grant(record, tenant, identity, kNow, false));

  // Every byte of the stored file, changed in its lowest bit.
  const std::string file = *serialize_standing_grant(record);
  // Some flips stay well-formed: the digit '4' turns into '5', another valid generation, and must
  // then fail on the signature. A change that breaks the parse counts as refused. Revoked grants
  // are allowed here so that revocation cannot be what hides an accepted change.
  for (std::size_t i = 0; i < file.size(); ++i) {
    std::string changed = file;
    changed[i] = static_cast<char>(changed[i] ^ 1);
    auto parsed = parse_standing_grant(changed);
    if (!parsed) continue;
    EXPECT_FALSE(verify_standing_grant(*parsed, tenant, identity, kNow, true)) << "byte " << i << " of\n" << changed;
  }

  // Every byte of the signing message and of the signature text.
  const std::string message = standing_grant_signing_message(record);
  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string changed = message;
    changed[i] = static_cast<char>(changed[i] ^ 1);
    EXPECT_FALSE(verify_grant_signature(identity, changed, record.signature, "c")) << "message byte " << i;
  }
  for (std::size_t i = 0; i < record.signature.size(); ++i) {
    std::string changed = record.signature;
    // The replacement stays inside the base64url alphabet. The final character carries four spare
    // bits, so if it is 'A', turning it into 'B' changes no signature byte, and refusal then
    // depends on the decoder rejecting non-zero spare bits.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_grant_signature(identity, message, changed, "c")) << "signature character " << i;
  }

  // Field edits that keep the file well-formed, each left with the old signature.
  std::function<void(StandingGrantRecord&)> edits[] = {
      [](auto& r) { r.tenantId += "x"; },
      [](auto& r) { r.grantId = uuid_v4(); },
      [](auto& r) { r.generation += 1; },
      [](auto& r) { r.tombstoneGeneration -= 1; },
      [](auto& r) { r.basis = GrantBasis::legacy_install_grant; },
      [](auto& r) { r.issuedAtMs -= 1; },
      [](auto& r) { r.revokedAtMs = r.issuedAtMs, r.tombstoneGeneration = r.generation; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    auto edited = record;
    edits[i](edited);
    // The edited tenant is also passed as the expected one, otherwise the first edit would stop at
    // the tenant check. The edits keep generation and tombstone consistent, 5/2 or 4/1 for
    // example, so the signature is what fails.
    auto verified = verify_standing_grant(edited, edited.tenantId, identity, kNow, true);
    ASSERT_FALSE(verified) << "edit " << i;
    EXPECT_EQ(verified.error(), (ErrorRecord{"grant_signature_invalid", "grant signature verification failed"}))
        << "edit " << i;
  }
  // List order is part of the message too.
  auto a = standing_grant_signing_message([&] {
    auto r = record;
    r.scopes = {"a", "b"};
    return r;
  }());
  auto b = standing_grant_signing_message([&] {
    auto r = record;
    r.scopes = {"b", "a"};
    return r;
  }());
  EXPECT_NE(a, b);
}

TEST(ShapeChecks, IdsAndScopeSets) {
  // Maps success to an empty string so that one column of the table can express both outcomes.
  auto code_of = [](const Status& s) { return s ? std::string() : s.error().kind; };
  struct Case {
    const char* name;
    Status result;
    const char* code;  // "" for success
  } cases[] = {
      {"tenant of 200 bytes", check_tenant_id(std::string(200, 't')), ""},
      {"tenant of 201 bytes", check_tenant_id(std::string(201, 't')), "tenant_invalid"},
      {"empty tenant", check_tenant_id(""), "tenant_invalid"},
      {"leading blank", check_tenant_id(" tenant"), "tenant_invalid"},
      {"trailing no-break space", check_tenant_id("tenant\u00a0"), "tenant_invalid"},
      {"tab inside", check_tenant_id("ten\tant"), "tenant_invalid"},
      {"DEL inside", check_tenant_id("ten\x7f" "ant"), "tenant_invalid"},
      {"C1 control inside", check_tenant_id("ten\u0085ant"), "tenant_invalid"},
      {"not UTF-8", check_tenant_id("ten\xff" "ant"), "tenant_invalid"},
      {"non-ASCII letters", check_tenant_id("t\u00e9nant"), ""},
      {"device id", check_device_id(std::string(64, 'a')), ""},
      {"device id upper case", check_device_id(std::string(64, 'A')), "grant_device_invalid"},
      {"device id of 63", check_device_id(std::string(63, 'a')), "grant_device_invalid"},
      {"hyphenated uuid", check_grant_id("67e55044-10b1-426f-9247-bb680e5fe0c8", "standing grant"), ""},
      {"simple uuid", check_grant_id("67e5504410b1426f9247bb680e5fe0c8", "standing grant"), ""},
      {"braced uuid", check_grant_id("{67e55044-10b1-426f-9247-bb680e5fe0c8}", "standing grant"), ""},
      {"urn uuid", check_grant_id("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "standing grant"), ""},
      {"not a uuid", check_grant_id("67e55044", "standing grant"), "grant_id_invalid"},
      {"context of 160", check_request_context_id(std::string(160, 'j'), "job"), ""},
      {"context of 161", check_request_context_id(std::string(161, 'j'), "job"), "request_context_invalid"},
      {"empty context", check_request_context_id("", "job"), "request_context_invalid"},
      {"empty scope set", check_scope_set({}), ""},
      {"empty standing scopes", check_standing_scopes({}), "grant_scope_invalid"},
      {"b, a", check_scope_set({"b", "a"}), "grant_scope_invalid"},
      {"a, a", check_scope_set({"a", "a"}), "grant_scope_invalid"},
      {"a, ab", check_scope_set({"a", "ab"}), ""},
      {"seven scopes", check_scope_set({"a", "b", "c", "d", "e", "f", "g"}), "grant_scope_invalid"},
      {"upper case", check_scope_set({"Routine"}), "request_scope_invalid"},
      {"81 bytes", check_scope_set({std::string(81, 'a')}), "request_scope_invalid"},
      {"80 bytes of every allowed kind", check_scope_set({"a-z.0:9_" + std::string(72, 'q')}), ""},
  };
  // Limits count bytes, with 200 against 201 for a tenant and 160 against 161 for a context. A
  // malformed scope name gives request_scope_invalid, while wrong order, duplicates or too many
  // scopes give grant_scope_invalid. "a" may precede "ab" because a prefix sorts first.
  for (const auto& c : cases) EXPECT_EQ(code_of(c.result), c.code) << c.name;

  // The noun passed by the caller becomes the start of the message.
  EXPECT_EQ(check_grant_id("x", "root request grant").error().message, "root request grant id is not a UUID");
  EXPECT_EQ(check_request_context_id("", "job").error().message, "job id has an invalid shape");
  EXPECT_EQ(check_scope_set({"b", "a"}).error().message, "grant scopes must be sorted and unique");
  // The seven names are sorted and unique, so size alone can refuse them. Several rules share the
  // kind grant_scope_invalid, and the message is what tells them apart.
  EXPECT_EQ(check_scope_set({"a", "b", "c", "d", "e", "f", "g"}).error().message,
            "grant scope set exceeds the bounded maximum");
  EXPECT_EQ(check_scope_set({"A"}).error().message, "effect scope has an invalid shape");
  EXPECT_EQ(check_standing_scopes({}).error().message, "standing grant scope set must be non-empty");
  EXPECT_EQ(check_tenant_id("").error().message, "tenant id has an invalid shape");
  EXPECT_EQ(check_device_id("").error().message, "device id must be a lowercase SHA-256 digest");
}

}  // namespace
}  // namespace orrivel
