#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace fsys = std::filesystem;
using testing::read_file;
using testing::TempHomeTest;

mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> leftovers(const fsys::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name != "device-identity.json") out.push_back(name);
  }
  return out;
}

class Identity : public TempHomeTest {
 protected:
  fsys::path path() const { return home.state_dir() / "device-identity.json"; }

  // A valid identity document for a fixed seed, as the writer lays it out, to be edited.
  nlohmann::ordered_json valid_doc() const {
    SecretBytes seed(32);
    for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<std::uint8_t>(i + 1);
    auto key = signing_key_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["deviceId"] = device_id_for_key(key);
    doc["publicKey"] = public_key_text(key);
    doc["privateKey"] = base64url_encode(key.seed());
    doc["createdAtMs"] = 1700000000000ull;
    return doc;
  }

  void put(std::string_view text, mode_t mode = 0600) {
    fsys::create_directories(path().parent_path());
    testing::write_file(path(), text);
    ::chmod(path().c_str(), mode);
  }

  IdentityError strict_error() {
    auto loaded = load_device_identity();
    EXPECT_FALSE(loaded);
    return loaded ? IdentityError{} : loaded.error();
  }
};

TEST_F(Identity, EnsureCreatesAnOwnerOnlyFileAndLoadReturnsTheSameIdentity) {
  auto created = ensure_device_identity();
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(mode_of(path()), 0600);
  EXPECT_TRUE(leftovers(home.state_dir()).empty());

  auto doc = json::parse_strict_ordered(read_file(path()));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "deviceId", "publicKey", "privateKey", "createdAtMs"}));
  EXPECT_EQ(read_file(path()).substr(0, 17), "{\n  \"version\": 1,");

  auto public_key = base64url_decode((*doc)["publicKey"].get<std::string>());
  ASSERT_TRUE(public_key);
  ASSERT_EQ(public_key->size(), 32u);
  std::string pk_bytes(public_key->begin(), public_key->end());
  EXPECT_EQ(created->deviceId, sha256_hex(pk_bytes));
  EXPECT_EQ((*doc)["deviceId"], created->deviceId);
  EXPECT_EQ((*doc)["privateKey"].get<std::string>().size(), 43u);

  auto loaded = load_device_identity();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->deviceId, created->deviceId);
  EXPECT_EQ(loaded->publicKey, created->publicKey);
  EXPECT_EQ(loaded->signing_key.sign("m"), created->signing_key.sign("m"));

  // A second ensure keeps the identity it finds.
  const std::string before = read_file(path());
  auto again = ensure_device_identity();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deviceId, created->deviceId);
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(Identity, NoHomeIsAnEnvError) {
  setenv("HOME", "  ", 1);
  const IdentityError no_home{"env", "HOME / USERPROFILE not set"};
  EXPECT_EQ(load_device_identity().error(), no_home);
  EXPECT_EQ(ensure_device_identity().error(), no_home);
  EXPECT_EQ(device_identity_path().error(), no_home);
  EXPECT_EQ(device_identity_unavailable(IdentityError{"identity_key_shape", "detail"}),
            (ErrorRecord{"device_identity_unavailable", "strict device identity operation failed: identity_key_shape"}));
}

TEST_F(Identity, StrictReaderRefusesUntrustedFiles) {
  const std::string valid = json::dump_pretty(valid_doc());
  const std::string untrusted_shape = "device identity must be a bounded regular non-symlink file";
  const std::string untrusted_owner = "device identity must be owned by the current user with mode 0600";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    std::string message;
  } cases[] = {
      {"symlink to a valid file",
       [&] {
         put(valid);
         fsys::rename(path(), home.path() / "real.json");
         fsys::create_symlink(home.path() / "real.json", path());
       },
       "identity_path_untrusted", "device identity must not be a symbolic link"},
      {"hard link",
       [&] {
         put(valid);
         fsys::create_hard_link(path(), home.path() / "second-name.json");
       },
       "identity_path_untrusted", untrusted_shape},
      {"mode 0640", [&] { put(valid, 0640); }, "identity_permissions_untrusted", untrusted_owner},
      {"mode 0644", [&] { put(valid, 0644); }, "identity_permissions_untrusted", untrusted_owner},
      {"0600 with set-group-id", [&] { put(valid, 02600); }, "identity_permissions_untrusted", untrusted_owner},
      {"16,385 bytes", [&] { put(valid + std::string(16385 - valid.size(), ' ')); }, "identity_path_untrusted",
       untrusted_shape},
      {"a directory",
       [&] {
         fsys::create_directories(path());
         ::chmod(path().c_str(), 0600);
       },
       "identity_path_untrusted", untrusted_shape},
      {"a FIFO",
       [&] {
         fsys::create_directories(path().parent_path());
         ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
       },
       "identity_path_untrusted", untrusted_shape},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(home.state_dir());
    fsys::remove(home.path() / "real.json");
    fsys::remove(home.path() / "second-name.json");
    c.arrange();
    const bool regular = fsys::is_regular_file(fsys::symlink_status(path()));
    const std::string before = regular ? read_file(path()) : "";
    EXPECT_EQ(strict_error(), (IdentityError{c.code, c.message}));
    // ensure_device_identity never repairs or replaces what it finds.
    auto ensured = ensure_device_identity();
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().code, c.code);
    if (regular) {
      EXPECT_EQ(read_file(path()), before);
    }
  }
}

TEST_F(Identity, StrictReaderRefusesAForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  put(json::dump_pretty(valid_doc()));
  ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(strict_error().code, "identity_permissions_untrusted");
}

TEST_F(Identity, StrictReaderChecksEveryField) {
  auto edited = [&](std::function<void(nlohmann::ordered_json&)> edit) {
    auto doc = valid_doc();
    edit(doc);
    return json::dump_pretty(doc);
  };
  const auto doc = valid_doc();
  const std::string seed_text = doc["privateKey"];
  auto seed_bytes = *base64url_decode(seed_text);
  struct Case {
    const char* name;
    std::string text;
    std::string code;  // empty: accepted
    std::string message_start;
  } cases[] = {
      {"valid", json::dump_pretty(doc), "", ""},
      {"exactly 16,384 bytes", [&] {
         auto t = json::dump_pretty(doc);
         return t + std::string(16384 - t.size(), '\n');
       }(), "", ""},
      {"an unknown member is ignored", edited([](auto& d) { d["note"] = "x\\y"; }), "", ""},
      {"seed in padded standard base64", edited([&](auto& d) { d["privateKey"] = base64_encode(seed_bytes); }), "", ""},
      {"version 2", edited([](auto& d) { d["version"] = 2; }), "identity_schema_unknown",
       "strict device identity requires schema version 1"},
      {"createdAtMs missing", edited([](auto& d) { d.erase("createdAtMs"); }), "identity_parse_failed",
       "parse strict device identity: missing field `createdAtMs`"},
      {"duplicate member", "{\"version\":1,\"version\":1}", "identity_parse_failed",
       "parse strict device identity: duplicate field `version`"},
      {"not JSON", "{", "identity_parse_failed", "parse strict device identity: EOF while parsing"},
      {"escaped text value", [&] {
         std::string t = json::dump_pretty(doc);
         auto at = t.find(doc["deviceId"].get<std::string>());
         return t.replace(at, 1, "\\u00" + hex_encode(t.substr(at, 1)));
       }(), "identity_parse_failed", "parse strict device identity: invalid type: string \""},
      {"public key in standard base64",
       edited([&](auto& d) {
         auto pk = *base64url_decode(d["publicKey"].template get<std::string>());
         d["publicKey"] = base64_encode(pk);
       }),
       "identity_key_mismatch", "strict device identity metadata does not match its signing key"},
      {"device id of another key", edited([](auto& d) { d["deviceId"] = std::string(64, 'a'); }),
       "identity_key_mismatch", "strict device identity metadata does not match its signing key"},
      {"31-byte seed",
       edited([&](auto& d) {
         d["privateKey"] = base64url_encode(std::span<const std::uint8_t>(seed_bytes.data(), 31));
       }),
       "identity_key_shape", "strict device identity requires a 32-byte Ed25519 seed"},
      {"undecodable seed", edited([](auto& d) { d["privateKey"] = "not base64!"; }), "decode", "base64 decode: "},
      {"invalid UTF-8", edited([](auto& d) { d["note"] = "x"; }).replace(0, 1, "\xff"), "io",
       "read strict device identity: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto loaded = load_device_identity();
    if (c.code.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().code << ": " << loaded.error().message;
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, c.code);
    EXPECT_TRUE(loaded.error().message.starts_with(c.message_start)) << loaded.error().message;
  }
}

TEST_F(Identity, DecoderTriesTheThreeSpellingsAndRefusesTrailingBits) {
  std::vector<std::uint8_t> bytes(32, 0xfb);
  EXPECT_TRUE(decode_identity_key(base64url_encode(bytes)));
  EXPECT_TRUE(decode_identity_key(base64_encode(bytes)));
  std::string unpadded = base64_encode(bytes);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  EXPECT_TRUE(decode_identity_key(unpadded));
  // The last character carries bits beyond the 32 bytes: refused in every spelling.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string trailing = base64url_encode(bytes);
  trailing.back() = alphabet[alphabet.find(trailing.back()) | 1];
  auto refused = decode_identity_key(trailing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "decode");
}

TEST_F(Identity, WriterPublishesDurablyAndRefusesLinks) {
  fsys::create_directories(home.state_dir());
  auto first = generate_signing_key();
  auto written = write_device_identity(path(), first);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->deviceId, device_id_for_key(first));
  EXPECT_EQ(mode_of(path()), 0600);

  // Rewriting replaces the whole file through a rename: a reader sees the old or the new key.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  const ino_t before_inode = st.st_ino;
  auto second = generate_signing_key();
  ASSERT_TRUE(write_device_identity(path(), second));
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before_inode);
  EXPECT_EQ(load_device_identity()->deviceId, device_id_for_key(second));
  EXPECT_TRUE(leftovers(home.state_dir()).empty());

  // A link at the path is refused, never replaced or followed.
  fsys::remove(path());
  fsys::create_symlink(home.path() / "elsewhere.json", path());
  auto refused = write_device_identity(path(), second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "io");
  EXPECT_TRUE(refused.error().message.starts_with("open identity for write: ")) << refused.error().message;
  EXPECT_FALSE(fsys::exists(home.path() / "elsewhere.json"));
  EXPECT_TRUE(fsys::is_symlink(path()));
}

nlink_t links_of(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// An earlier build published with link() then unlink(); cut off between the two, it left the
// identity with a second, temporary name. Ensuring removes that name and keeps the identity; a
// second name of any other pattern still stops it.
TEST_F(Identity, EnsureRepairsAPublicationCutOffBeforeItsUnlink) {
  const std::string valid = json::dump_pretty(valid_doc());
  const std::string stray = ".device-identity.json.4242.0f1e2d3c-4b5a-4697-8877-665544332211.tmp";
  put(valid);
  fsys::create_hard_link(path(), home.state_dir() / stray);
  // A temporary name of the pattern that is another file is not ours to judge.
  const std::string unrelated = ".device-identity.json.77.aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.tmp";
  testing::write_file(home.state_dir() / unrelated, "other");
  EXPECT_EQ(strict_error().code, "identity_path_untrusted");

  auto ensured = ensure_device_identity();
  ASSERT_TRUE(ensured) << ensured.error().message;
  EXPECT_EQ(ensured->deviceId, valid_doc()["deviceId"]);
  EXPECT_EQ(read_file(path()), valid);
  EXPECT_EQ(links_of(path()), 1u);
  EXPECT_EQ(leftovers(home.state_dir()), std::vector<std::string>{unrelated});
  EXPECT_TRUE(load_device_identity());

  for (const std::string other : {".device-identity.json.backup.tmp",
                                  ".device-identity.json.4242.0F1E2D3C-4B5A-4697-8877-665544332211.tmp",
                                  ".other.json.4242.0f1e2d3c-4b5a-4697-8877-665544332211.tmp"}) {
    SCOPED_TRACE(other);
    fsys::create_hard_link(path(), home.state_dir() / other);
    auto refused = ensure_device_identity();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "identity_path_untrusted");
    EXPECT_TRUE(fsys::exists(home.state_dir() / other));
    fsys::remove(home.state_dir() / other);
  }
}

// A creator killed at any point leaves no identity, or one that ensuring reads and keeps.
TEST_F(Identity, ACreatorKilledAtAnyPointNeverStopsTheIdentityForGood) {
  fsys::create_directories(home.state_dir());
  const auto key = generate_signing_key();
  std::mt19937 rng(1313);
  for (int round = 0; round < 25; ++round) {
    fsys::remove(path());  // what the last round's ensure created
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        ::unlink(path().c_str());
        if (!write_device_identity(path(), key)) _exit(3);
      }
    }
    ::usleep(std::uniform_int_distribution<int>(1000, 40000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "creator failed on its own in round " << round;
    const bool existed = fsys::exists(fsys::symlink_status(path()));
    // Published under one name only: never caught with a second one.
    if (existed) {
      EXPECT_EQ(links_of(path()), 1u) << "round " << round;
    }
    auto ensured = ensure_device_identity();
    ASSERT_TRUE(ensured) << "round " << round << ": " << ensured.error().message;
    if (existed) {
      EXPECT_EQ(ensured->deviceId, device_id_for_key(key)) << "round " << round;
    }
    EXPECT_EQ(links_of(path()), 1u) << "round " << round;
  }
}

TEST_F(Identity, WriterCreatesMissingDirectories) {
  fsys::path nested = home.path() / "a" / "b" / "device-identity.json";
  ASSERT_TRUE(write_device_identity(nested, generate_signing_key()));
  EXPECT_TRUE(read_device_identity_strict(nested));
}

}  // namespace
}  // namespace orrivel
