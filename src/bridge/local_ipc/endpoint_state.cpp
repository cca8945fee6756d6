/*
 * Publishes the small JSON record that gives local clients a port and a token, and reads it back
 * under strict checks on the directory and the file. Publishing makes a fresh token, writes it to
 * a temporary file, renames that into place and then runs the same check a reader uses. The first
 * failed step ends the call with an error. Buffers that held the token are zeroed before such a
 * return, so new exits must not bypass the wipes.
 */
#include "bridge/local_ipc/endpoint_state.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"

namespace orrivel::local_ipc {
namespace {

// Names the comparison and its version; fixed for the system, since both sides derive from it.
constexpr std::string_view kTokenCompareLabel = "orrivel-local-ipc-compare-1";
// Stops the build if an edit changes the label's length, which the description of the comparison
// states.
static_assert(kTokenCompareLabel.size() == 27);

std::unexpected<ErrorRecord> denied(std::string message) { return fail("permission_denied", std::move(message)); }
std::unexpected<ErrorRecord> bad_data(std::string message) { return fail("invalid_data", std::move(message)); }
std::unexpected<ErrorRecord> malformed() { return bad_data("local IPC endpoint state is malformed"); }

ErrorRecord os_error(int err) {
  if (err == ENOENT) return error_of_kind("not_found", errno_text(err));
  if (err == EACCES || err == EPERM) return error_of_kind("permission_denied", errno_text(err));
  return error_of_kind("io_failed", errno_text(err));
}

Result<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent; it is refused rather than taken as relative to the
  // current directory.
  if (parent.empty()) return fail("invalid_input", "local IPC endpoint state has no parent directory");
  return parent;
}

bool is_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Zeroes the token member of a parsed tree so the copy inside it does not outlive the read.
void wipe_token_member(nlohmann::json& tree) {
  if (!tree.is_object()) return;
  auto it = tree.find("token");
  if (it != tree.end() && it->is_string()) {
    auto& s = it->get_ref<std::string&>();
    secure_zero(s.data(), s.size());
  }
}

// The descriptor's bytes, at most limit + 1 of them.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  // The extra byte tells a file at the limit from a larger one: with a limit of 1024, getting 1025
  // bytes proves it is too long.
  std::string buf(limit + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // A signal before any data arrived is no failure, so the read is repeated. Short reads are
      // also handled by going round the loop.
      if (errno == EINTR) continue;
      // errno is saved first because later calls may change it; the buffer may already hold part
      // of the token, so it is wiped on this exit too.
      int e = errno;
      secure_zero(buf.data(), buf.size());
      return fail(os_error(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

Status ensure_endpoint_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(os_error(errno));
    // EEXIST is accepted because another process may create the directory after the lstat; the
    // check below then judges whatever is there. A missing parent directory is still an error,
    // since mkdir makes one level only.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  }
  return check_local_ipc_endpoint_dir(dir);
}

Status check_replaceable(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link is refused even when it points to a regular
  // file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return denied("local IPC endpoint state must be a regular non-symlink file");
  return {};
}

// Creates, fills and flushes the temporary file; once `created` is set it is the caller's to
// rename or remove (a file that was there before is never touched).
Status write_temp(const std::filesystem::path& temp, std::string_view bytes, bool& created) {
  // O_EXCL makes the open fail if the name is taken. `created` then stays false, and the caller
  // does not remove a file it did not make.
  fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(os_error(errno));
  created = true;
  // The umask can take bits away from the mode given to open, while the reader demands exactly
  // 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
  if (int e = fs::write_all(fd.get(), bytes)) return fail(os_error(e));
  // The content is flushed before the rename, so that a crash does not leave the final name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  // release() hands the descriptor over, so it is closed once and an error from close can still be
  // reported.
  if (::close(fd.release()) != 0) return fail(os_error(errno));
  return {};
}

Status publish_bytes(const std::filesystem::path& path, const std::filesystem::path& dir, std::string_view bytes) {
  // The temporary file sits beside its target because rename cannot cross file systems. The
  // process id and random part keep concurrent publishers apart.
  const std::filesystem::path temp =
      dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), random_hex(8));
  bool created = false;
  Status written = write_temp(temp, bytes, created);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error(errno));
  if (created && !written) ::unlink(temp.c_str());  // a removal error is ignored
  TRY(written);
  // The rename is a change to the directory, so the directory needs its own flush to make the new
  // name last through a crash.
  if (std::error_code ec = sync_path(dir)) return fail(os_error(ec.value()));
  return {};
}

}  // namespace

EndpointState::~EndpointState() { secure_zero(token.data(), token.size()); }

Result<std::filesystem::path> local_ipc_endpoint_path() {
  auto dir = state_dir();
  if (!dir) return fail("not_found", "neither HOME nor USERPROFILE is set");
  return *dir / kEndpointFileName;
}

Status validate_endpoint_state(const EndpointState& state) {
  if (!is_token(state.token) || state.port == 0) return malformed();
  return {};
}

// The token is inserted without escaping, so the record should pass validate_endpoint_state first,
// as it does in publish_endpoint_state.
std::string serialize_endpoint_state(const EndpointState& state) {
  return fmt::format("{{\"port\":{},\"token\":\"{}\"}}\n", state.port, state.token);
}

Result<EndpointState> parse_endpoint_state(std::string_view text) {
  auto tree = json::parse_strict(text);
  // The reader's own message is dropped, since such text can quote its input and this input holds
  // a token.
  if (!tree) return malformed();
  EndpointState state;
  // The lambda brings its early returns to one place, so the tree's token is wiped whether or not
  // the fields could be read.
  bool read = [&] {
    if (!tree->is_object() || !json::reject_unknown_keys(*tree, {"port", "token"})) return false;
    auto port = json::read_field<std::uint16_t>(*tree, "port");
    auto token = json::read_field<std::string>(*tree, "token");
    if (!port || !token) return false;
    state = EndpointState(*port, std::move(*token));
    return true;
  }();
  wipe_token_member(*tree);
  if (!read) return malformed();
  // Port 0 fits the 16-bit read above and is refused only here.
  TRY(validate_endpoint_state(state));
  return state;
}

Result<SendRequest> parse_send_request(std::string_view body) {
  auto tree = TRY(json::parse_strict(body));
  if (!tree.is_object()) return fail(json::invalid_type_error(tree, "struct SendRequest"));
  auto text = TRY(json::read_field<std::string>(tree, "text"));
  return SendRequest{std::move(text)};
}

Status check_local_ipc_endpoint_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return denied("local IPC endpoint directory must be a real directory");
  // The mask 022 picks the write bits of group and others: 0755 passes, 0775 leaves 020 and is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return denied("local IPC endpoint directory is not owner-controlled");
  return {};
}

Result<EndpointState> check_local_ipc_endpoint_state(const std::filesystem::path& path) {
  const std::filesystem::path dir = TRY(parent_of(path));
  // The directory comes first, because anyone able to write to it could replace the file whatever
  // the file's own mode is.
  TRY(check_local_ipc_endpoint_dir(dir));
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return denied("local IPC endpoint state must not be a symbolic link");
    return fail(os_error(errno));
  }
  struct stat st {};
  // The checks use the open descriptor, so they hold for the very file that is read, even if the
  // path is given to another one meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  // The mask 07777 includes the set-id and sticky bits, so 0640, 0400 and 04600 all fail. One link
  // means that no second name leads to the same file.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return denied("local IPC endpoint state must be an owner-only regular file");
  if (st.st_size > static_cast<off_t>(kEndpointMaxBytes)) return bad_data("local IPC endpoint state exceeds its size limit");
  std::string bytes = TRY(read_up_to(fd.get(), kEndpointMaxBytes));
  // The size is tested again on the bytes read, because the file may have grown since fstat.
  Result<EndpointState> state = bytes.size() > kEndpointMaxBytes
                                    ? Result<EndpointState>(bad_data("local IPC endpoint state exceeds its size limit"))
                                    : parse_endpoint_state(bytes);
  secure_zero(bytes.data(), bytes.size());
  return state;
}

Result<EndpointState> publish_endpoint_state(const std::filesystem::path& path, std::uint16_t port) {
  // 32 random bytes become the 64 hexadecimal digits that the validation asks for. A port of 0 is
  // refused before anything on disk is touched.
  EndpointState state(port, random_hex(32));
  TRY(validate_endpoint_state(state));
  std::string bytes = serialize_endpoint_state(state);
  // Inside the lambda a failing TRY leaves only the lambda, so the serialised token is wiped
  // before the error is passed on.
  Status published = [&]() -> Status {
    const std::filesystem::path dir = TRY(parent_of(path));
    TRY(ensure_endpoint_dir(dir));
    TRY(check_replaceable(path));
    return publish_bytes(path, dir, bytes);
  }();
  secure_zero(bytes.data(), bytes.size());
  TRY(published);
  // Reading back through the reader's own checks confirms owner, mode and link count as well as
  // the content.
  EndpointState back = TRY(check_local_ipc_endpoint_state(path));
  if (back.port != state.port || !ipc_token_matches(state.token, back.token))
    return bad_data("published local IPC endpoint state did not verify");
  return state;
}

std::error_code sync_path(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {errno, std::generic_category()};
  // EINVAL means that this kind of file does not support fsync, which counts as success here.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return {errno, std::generic_category()};
  return {};
}

bool ipc_token_matches(std::string_view expected, std::string_view presented) {
  // The digests are 32 bytes each whatever the length of the presented token, so the comparison
  // covers the same number of bytes for a short, long or empty one.
  Sha256 a = hmac_sha256(expected, kTokenCompareLabel);
  Sha256 b = hmac_sha256(presented, kTokenCompareLabel);
  bool same = ct_equal(std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b));
  secure_zero(a.data(), a.size());
  secure_zero(b.data(), b.size());
  return same;
}

}  // namespace orrivel::local_ipc
