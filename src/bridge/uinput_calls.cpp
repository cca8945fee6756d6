#include "bridge/uinput_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "bridge/codec.h"
#include "bridge/runtime.h"

namespace orrivel::uinput {
namespace {

struct SeamState {
  TestSeam seam;
  std::uint64_t calls = 0;
};

// Guards g_seam and the log writes, so lines appear in the order of their numbers.
std::mutex g_mutex;
std::optional<SeamState> g_seam;

// Counts and logs one call under the stand-in; true when this call is the one that fails, with
// errno set to its error.
bool stand_in_call(SeamState& state, const std::string& what) {
  // Numbering starts at 1, which is why a fail_call of 0 matches no call.
  const std::uint64_t number = ++state.calls;
  const bool fails = state.seam.fail_call == number;
  if (state.seam.log) {
    std::string line = fmt::format("{} {}", number, what);
    if (fails) {
      // Null for a number without a known name; the decimal number is logged instead.
      const char* name = strerrorname_np(state.seam.fail_errno);
      line += fmt::format(" -> {}", name ? name : std::to_string(state.seam.fail_errno));
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    line += fmt::format("\t{}\t{}\n", runtime::current_thread_name(),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // Opened and closed for each line, so the lines so far can be read while the process runs. A
    // log that cannot be opened is ignored.
    if (std::FILE* f = std::fopen(state.seam.log->c_str(), "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  // Set last, because the file calls above may change errno.
  if (fails) errno = state.seam.fail_errno;
  return fails;
}

// One call under the stand-in, when there is one: none without it, else whether the call fails
// (errno set to its error). The seam's after_call runs once the lock is released, so it may take
// its time or make calls of its own.
template <class Describe>
std::optional<bool> stand_in(Describe describe) {
  std::function<void(std::uint64_t)> after;
  std::uint64_t number = 0;
  bool fails = false;
  {
    std::lock_guard lock(g_mutex);
    // Returns before describe runs, so real calls do not pay for the hex text.
    if (!g_seam) return std::nullopt;
    fails = stand_in_call(*g_seam, describe());
    number = g_seam->calls;
    // Copied out, so the callback stays valid even if it replaces the seam itself.
    after = g_seam->seam.after_call;
  }
  if (after) {
    // The callback may change errno, which the wrapper's caller reads after a -1.
    const int saved = errno;
    after(number);
    errno = saved;
  }
  return fails;
}

}  // namespace

bool device_writable() {
  if (auto fails = stand_in([] { return fmt::format("access {} W_OK", kDevicePath); })) return !*fails;
  return ::access(kDevicePath, W_OK) == 0;
}

int open_device(int flags) {
  if (auto fails = stand_in([] { return fmt::format("open {}", kDevicePath); }))
    return *fails ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return ::open(kDevicePath, flags);
}

int ioctl_int(int fd, unsigned long request, int argument) {
  if (auto fails = stand_in([&] { return fmt::format("ioctl {:#x} {}", request, argument); })) return *fails ? -1 : 0;
  return ::ioctl(fd, request, argument);
}

int ioctl_record(int fd, unsigned long request, const void* record, std::size_t size) {
  auto fails = stand_in([&] {
    std::string what = fmt::format("ioctl {:#x}", request);
    // A request without a record is logged by its number alone. The size serves only this text and
    // is not passed to ioctl.
    if (record && size > 0) what += " " + hex_encode({static_cast<const std::uint8_t*>(record), size});
    return what;
  });
  if (fails) return *fails ? -1 : 0;
  return ::ioctl(fd, request, record);
}

ssize_t write_record(int fd, std::span<const std::uint8_t> record) {
  std::function<void(std::span<const std::uint8_t>)> before_write;
  {
    std::lock_guard lock(g_mutex);
    if (g_seam) before_write = g_seam->seam.before_write;
  }
  // Runs before the write gets its number, so a writer held here has not yet been counted or
  // logged.
  if (before_write) before_write(record);
  if (auto fails = stand_in([&] { return "write " + hex_encode(record); }))
    return *fails ? -1 : static_cast<ssize_t>(record.size());
  return ::write(fd, record.data(), record.size());
}

void set_test_seam(std::optional<TestSeam> seam) {
  std::lock_guard lock(g_mutex);
  if (!seam) {
    g_seam.reset();
    return;
  }
  if (seam->log)
    if (std::FILE* f = std::fopen(seam->log->c_str(), "w")) std::fclose(f);
  // A new seam starts counting from zero again, whatever the previous one had reached.
  g_seam = SeamState{std::move(*seam), 0};
}

}  // namespace orrivel::uinput
