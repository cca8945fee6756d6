/*
 * Identifies an executable by its bytes, path, size and modification time, and later tests whether
 * that identity still holds. An attestation keeps one descriptor open from start to end and
 * compares its first stamp with fresh ones, taken both from that descriptor and from the path
 * opened again, before and after the hashing. A pin stores the resulting identity beside the
 * attestor that produced it. Verification runs that same attestor again, so both sides come from
 * the same procedure. The pin functions pass on only the kind of an attestation error, dropping
 * its detailed message.
 */
#include "bridge/local_tool_host.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/secure_random.h"

namespace orrivel::local_tool_host {
namespace {

// The descriptor facts that must not move while one attestation runs.
struct ExecutableStamp {
  unsigned __int128 modified_ns = 0;
  std::uint64_t file_size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The change time also moves when a file's modification time is set back by hand, so it reveals
  // a write that modified_ns alone would miss.
  std::int64_t changed_secs = 0;
  std::int64_t changed_nanos = 0;
  bool operator==(const ExecutableStamp&) const = default;
};

// The error number arrives as an argument, so it is read before the string building here can alter
// errno.
ErrorRecord unavailable(std::string_view what, int err) {
  return error_of_kind(kHostIdentityUnavailable, std::string(what) + errno_text(err));
}
ErrorRecord invalid(std::string message) { return error_of_kind(kHostIdentityInvalid, std::move(message)); }
ErrorRecord changed(std::string message) { return error_of_kind(kHostIdentityChanged, std::move(message)); }

// Only the last path component is refused as a link; links among the parent directories are still
// followed.
Result<fs::UniqueFd> open_no_follow(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(unavailable("open current executable without symlink following: ", errno));
  return fs::UniqueFd(fd);
}

Result<ExecutableStamp> stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(unavailable("inspect current executable descriptor: ", errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid("current executable descriptor is not a regular file"));
  // Must precede the unsigned cast below, where a negative second count would wrap to a huge
  // value.
  if (st.st_mtim.tv_sec < 0)
    return fail(invalid("current executable modification time predates the Unix epoch"));
  ExecutableStamp s;
  // Widening comes before the multiplication, so the product is 128 bits wide: 1,700,000,000 s and
  // 5 ns give 1,700,000,000,000,000,005.
  s.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                  static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  s.file_size = static_cast<std::uint64_t>(st.st_size);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.changed_secs = st.st_ctim.tv_sec;
  s.changed_nanos = st.st_ctim.tv_nsec;
  return s;
}

// The path must still name the very file the first descriptor holds.
Status check_path(const std::filesystem::path& path, const ExecutableStamp& expected) {
  // A rename over the path leaves the first descriptor on the old file, so only a new open can
  // notice it. If the path is gone, this open fails and the kind is unavailable, not changed.
  fs::UniqueFd again = TRY(open_no_follow(path));
  ExecutableStamp now = TRY(stamp(again.get()));
  if (now != expected) return fail(changed("current executable path no longer names the attested descriptor"));
  return {};
}

Status check_stamp(int fd, const ExecutableStamp& expected, std::string_view message) {
  ExecutableStamp now = TRY(stamp(fd));
  if (now != expected) return fail(changed(std::string(message)));
  return {};
}

// Code signatures are not evaluated on this platform; the text is evaluated twice so that a
// platform that does evaluate one sees a change in between.
std::string_view attestation_text() { return kAttestationUnattested; }

}  // namespace

Result<HostIdentity> attest_executable_at(const std::filesystem::path& path) {
  fs::UniqueFd fd = TRY(open_no_follow(path));
  const ExecutableStamp a = TRY(stamp(fd.get()));
  // An empty file is refused, while one of exactly kMaxExecutableBytes passes.
  if (a.file_size < 1 || a.file_size > kMaxExecutableBytes)
    return fail(invalid("current executable must be a bounded regular file"));
  const std::string_view attestation = attestation_text();

  TRY(check_path(path, a));
  TRY(check_stamp(fd.get(), a, "current executable changed during signature validation"));

  // The limit applies again here because the file may grow after its size was stamped.
  auto digest = sha256_hex_of_descriptor(fd.get(), kMaxExecutableBytes);
  if (!digest) {
    if (digest.error().too_large) return fail(invalid("current executable exceeded the hash size limit"));
    return fail(unavailable("hash current executable: ", digest.error().err));
  }
  ExecutableStamp after = TRY(stamp(fd.get()));
  // The byte count ties the digest to the stamped size, so a short or long read is refused even if
  // both stamps agree.
  if (digest->bytes != a.file_size || after != a) return fail(changed("current executable changed while hashing"));

  TRY(check_path(path, a));
  if (attestation_text() != attestation)
    return fail(changed("current executable changed during final signature validation"));
  TRY(check_stamp(fd.get(), a, "current executable changed during final signature validation"));
  TRY(check_path(path, a));

  HostIdentity identity;
  identity.content_sha256 = std::move(digest->hex);
  // The path is hashed as given, without normalising, so two spellings of one file yield different
  // identities.
  identity.path_sha256 = sha256_hex(path.native());
  identity.file_size = a.file_size;
  identity.modified_ns = a.modified_ns;
  identity.attestation = std::string(attestation);
  return identity;
}

Result<HostIdentity> attest_host_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(error_of_kind(kHostIdentityUnavailable, "resolve current executable: " + ec.message()));
  // A replaced binary reads back as "<path> (deleted)", which names no file (or another one), so
  // the open or the path checks below refuse it.
  return attest_executable_at(exe);
}

AttestorHandle host_attestor() {
  return std::make_shared<const Attestor>([] { return attest_host_executable(); });
}

AttestorHandle path_attestor(std::filesystem::path path) {
  // The lambda owns its copy of the path, so the attestor can outlive the caller's argument.
  return std::make_shared<const Attestor>([path = std::move(path)] { return attest_executable_at(path); });
}

Result<HostPin> pin_host_read_only(AttestorHandle attestor) {
  // Covers both a null handle and an empty function, which would throw when called.
  if (!attestor || !*attestor)
    return fail(error_of_kind(kHostIntegrityFailed, "establish read-only host pin: " + std::string(kHostIdentityUnavailable)));
  Result<HostIdentity> identity = (*attestor)();
  if (!identity)
    return fail(error_of_kind(kHostIntegrityFailed, "establish read-only host pin: " + identity.error().kind));
  return HostPin{std::move(*identity), std::move(attestor)};
}

Status verify_host_pin(const HostPin& pin) {
  if (!pin.attestor || !*pin.attestor)
    return fail(error_of_kind(kHostIntegrityFailed, "verify read-only host pin: " + std::string(kHostIdentityUnavailable)));
  Result<HostIdentity> now = (*pin.attestor)();
  if (!now) return fail(error_of_kind(kHostIntegrityFailed, "verify read-only host pin: " + now.error().kind));
  const HostIdentity& was = pin.identity;
  // Equal bytes are not enough: a new modification time alone fails the pin. Device, inode and
  // change time are not in the identity, so they are compared only within a single attestation.
  if (now->file_size != was.file_size || now->modified_ns != was.modified_ns ||
      now->content_sha256 != was.content_sha256 || now->path_sha256 != was.path_sha256 ||
      now->attestation != was.attestation)
    return fail(error_of_kind(kHostIntegrityFailed, "read-only host executable identity changed"));
  return {};
}

}  // namespace orrivel::local_tool_host
