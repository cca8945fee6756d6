#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/codec.h"
#include "bridge/documents.h"
#include "bridge/documents/xml.h"
#include "bridge/documents/zip.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "bridge/process.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::librarian {
namespace {

constexpr std::size_t kDocxPartMax = 500000;
constexpr std::size_t kPdftotextMax = 500000;
constexpr std::uint64_t kPdfCopyCap = 62914561;  // one byte over the 60 MiB a document may have
constexpr std::size_t kFirstReservation = 65536;

std::mutex g_programs_mutex;
std::vector<std::string> g_programs;  // empty: the two fixed paths
std::atomic<std::int64_t> g_pdftotext_timeout_ms{60000};

std::vector<std::string> pdftotext_programs() {
  std::lock_guard lock(g_programs_mutex);
  if (!g_programs.empty()) return g_programs;
  return {"/usr/bin/pdftotext", "/usr/local/bin/pdftotext"};
}

// Reads from offset 0 up to `limit` bytes; none on any failure.
std::optional<std::string> read_bounded(int fd, std::uint64_t limit) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> docx_text(int fd) {
  // The walk allows a document of 60 MiB; one byte more is not a package this reader takes.
  auto bytes = read_bounded(fd, kPdfCopyCap);
  if (!bytes || bytes->size() >= kPdfCopyCap) return std::nullopt;
  bool too_many = false;
  auto reader = documents::zip::Reader::open(*bytes, documents::kDocxMaxEntries, too_many);
  if (!reader || too_many) return std::nullopt;
  const documents::zip::Entry* entry = reader->find("word/document.xml");
  if (!entry || !documents::zip::openable(*reader, *entry)) return std::nullopt;
  auto part = reader->read(*entry, kDocxPartMax + 1);
  if (!part || !text::is_valid_utf8(*part) || part->size() > kDocxPartMax) return std::nullopt;
  // Every node takes at least one byte of the part, so this bound never refuses a part the size
  // check let through.
  auto doc = documents::xml::parse(*part, kDocxPartMax + 1);
  if (!doc) return std::nullopt;
  std::string joined;
  bool first = true;
  for (std::size_t i = 1; i < doc->nodes.size(); ++i) {
    const documents::xml::Node& node = doc->nodes[i];
    std::string_view piece;
    if (node.kind == documents::xml::NodeKind::text) {
      piece = node.text;
    } else if (node.kind == documents::xml::NodeKind::comment) {
      // "<!--" ... "-->"
      const std::size_t begin = node.source_start + 4;
      if (node.source_end < begin + 3) continue;
      piece = std::string_view(*part).substr(begin, node.source_end - 3 - begin);
    } else {
      continue;
    }
    if (text::trim(piece).empty()) continue;
    if (!first) joined += ' ';
    joined += piece;
    first = false;
  }
  if (text::trim(joined).empty()) return std::nullopt;
  return joined;
}

std::string temporary_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// Copies at most `cap` bytes from offset 0; the count copied, or none on a failure.
std::optional<std::uint64_t> copy_capped(int from, int to, std::uint64_t cap) {
  std::uint64_t copied = 0;
  bool in_kernel = true;
  while (copied < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - copied, 1 << 20));
    ssize_t n;
    if (in_kernel) {
      n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      char buf[65536];
      n = ::read(from, buf, std::min(want, sizeof buf));
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return std::nullopt;
          done += w;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

constexpr std::string_view kCopyPrefix = "lumivane-librarian-";
constexpr std::string_view kCopySuffix = ".pdf";

// The name `pdf_text` gives its copies: the prefix, a lower-case UUID and ".pdf".
bool is_pdf_copy_name(std::string_view name) {
  if (!name.starts_with(kCopyPrefix) || !name.ends_with(kCopySuffix)) return false;
  return is_lower_hyphenated_uuid(
      name.substr(kCopyPrefix.size(), name.size() - kCopyPrefix.size() - kCopySuffix.size()));
}

std::optional<std::string> pdf_text(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  const std::string copy = temporary_dir() + "/" + std::string(kCopyPrefix) + uuid_v4() + std::string(kCopySuffix);
  fs::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::nullopt;
  const auto copied = copy_capped(fd, out.get(), kPdfCopyCap);
  out.reset();
  std::optional<std::string> result;
  if (copied && *copied < kPdfCopyCap) {
    for (const std::string& program : pdftotext_programs()) {
      result = run_pdftotext(program, copy);
      if (result) break;
    }
  }
  ::unlink(copy.c_str());
  return result;
}

}  // namespace

std::size_t sweep_stale_pdf_copies(std::chrono::system_clock::time_point older_than) {
  const std::string dir = temporary_dir();
  fs::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return 0;
  const int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return 0;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return 0;
  }
  const uid_t me = ::geteuid();
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(older_than.time_since_epoch()).count();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_pdf_copy_name(entry->d_name)) continue;
    struct stat st{};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const std::int64_t written = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (written >= cutoff) continue;
    if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

void set_pdftotext_programs_for_testing(std::vector<std::string> programs) {
  std::lock_guard lock(g_programs_mutex);
  g_programs = std::move(programs);
}

void set_pdftotext_timeout_for_testing(std::chrono::milliseconds timeout) { g_pdftotext_timeout_ms = timeout.count(); }

Result<std::optional<std::string>> read_index_text(int fd, std::size_t max_bytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(io_failed_error("rewind file: " + errno_text(errno)));
  std::string out;
  out.reserve(std::min(max_bytes, kFirstReservation));
  const std::uint64_t limit = static_cast<std::uint64_t>(max_bytes) + 1;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_failed_error("read opened file: " + errno_text(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > max_bytes) return std::optional<std::string>{};
  if (!text::is_valid_utf8(out)) return fail(io_failed_error("opened file is not valid UTF-8 text"));
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> extract_document_text(int fd, std::string_view extension) {
  if (extension == "docx") return docx_text(fd);
  if (extension == "pdf") return pdf_text(fd);
  return std::nullopt;
}

std::optional<std::string> run_pdftotext(const std::string& program, const std::string& pdf_path) {
  // The emergency stop ends the child: a halt-bound lease fires the moment it is engaged.
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::nullopt;
  runtime::CancelSource stop;
  runtime::CancelSource done;
  const runtime::CancelToken done_token = done.token();
  auto watcher = runtime::spawn_named("librarian-pdf-halt", [&lease, &stop, done_token] {
    const auto fired = runtime::wait_any({&done_token, &lease->cancel_token()}, std::nullopt);
    if (fired && *fired == 1 && lease_cancel_reason(*lease)) stop.cancel();
  });
  if (!watcher) return std::nullopt;

  process::RunOptions options;
  options.argv = {program, "-q", pdf_path, "-"};
  options.stdout_capture.head = kPdftotextMax + 1;
  std::uint64_t seen = 0;
  // Past the cap the output is useless: kill the child now rather than after it wrote the rest.
  options.stdout_capture.on_chunk = [&seen, &stop](std::string_view chunk) {
    seen += chunk.size();
    if (seen > kPdftotextMax) stop.cancel();
  };
  options.stderr_capture.head = 0;
  options.timeout = std::chrono::milliseconds(g_pdftotext_timeout_ms.load());
  // The deadline and the copy's removal live in this process: a killed run must not leave the
  // child reading the user's document on its own.
  options.die_with_parent = true;
  const runtime::CancelToken stop_token = stop.token();
  options.cancel = &stop_token;
  options.drain_timeout = std::chrono::milliseconds(200);
  auto outcome = process::run(options);
  done.cancel();
  (void)watcher->join();

  if (!outcome || outcome->cancelled || outcome->timed_out) return std::nullopt;
  if (outcome->out.total_bytes > kPdftotextMax || outcome->out.reader_stopped) return std::nullopt;
  if (!outcome->exit_code || *outcome->exit_code != 0) return std::nullopt;
  std::string decoded = text::lossy_utf8(outcome->out.bytes);
  if (text::trim(decoded).empty()) return std::nullopt;
  return decoded;
}

}  // namespace orrivel::librarian
