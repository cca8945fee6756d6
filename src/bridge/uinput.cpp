/*
 * Creates one virtual input device through the uinput calls and writes pointer and keyboard events
 * to it as raw kernel records. A send first takes a DeviceHold, which owns the mutex and creates
 * the device if the slot is empty; the events then pass through write_input_events, event_record
 * and write_record. ReleasingWriter works on a hold that its caller already has and remembers what
 * is pressed. Since std::mutex is not recursive, a thread with a hold must not call a function
 * that acquires another.
 */
#include "bridge/uinput.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bridge/uinput_calls.h"

namespace orrivel::uinput {
namespace {

// Made up of 8 bytes of id, 80 of name and 4 of ff_effects_max. The size is also encoded in the
// request number: 92 is the 5c in 0x405c5503.
static_assert(sizeof(uinput_setup) == 92, "the set-up record is 92 bytes");

// The slot: -1 until a creation succeeds, then the device's descriptor for the rest of the process.
std::mutex g_device_mutex;
int g_descriptor = -1;
// Raised before the lock is requested and lowered once it is owned, so the current holder is not
// counted.
std::atomic<std::size_t> g_waiters{0};

constexpr std::uint16_t kKeyCodes[] = {272, 273, 274};  // after 1..127: BTN_LEFT, BTN_RIGHT, BTN_MIDDLE

// Closes the descriptor on every early return of the creation.
struct OpenDescriptor {
  int fd = -1;
  ~OpenDescriptor() {
    if (fd >= 0) {
      // close may overwrite errno, so the value left by the failed call is put back.
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
  // Leaves -1 behind, which makes the destructor do nothing; ownership passes to the caller.
  int release() { return std::exchange(fd, -1); }
};

Outcome set_bit(int fd, unsigned long request, int bit) {
  if (ioctl_int(fd, request, bit) < 0)
    return std::unexpected(fmt::format("ioctl {:#x} bit {}: {}", request, bit, last_os_error_text()));
  return {};
}

}  // namespace

std::string last_os_error_text() {
  // Read first, before the formatting can change it.
  const int err = errno;
  return fmt::format("{} (os error {})", errno_text(err), err);
}

ErrorRecord uinput_error(std::string message) { return {"uinput", std::move(message)}; }

// Bytes 0 to 15 stay zero for the time stamp and the rest is little-endian. Press of code 272
// (0x0110): byte 16 is 1, bytes 18 and 19 are 10 and 01 in hex, byte 20 is 1.
std::array<std::uint8_t, 24> event_record(const InputEvent& event) {
  std::array<std::uint8_t, 24> record{};
  record[16] = static_cast<std::uint8_t>(event.type);
  record[17] = static_cast<std::uint8_t>(event.type >> 8);
  record[18] = static_cast<std::uint8_t>(event.code);
  record[19] = static_cast<std::uint8_t>(event.code >> 8);
  // As unsigned, a negative value keeps its two's complement bits: -1 becomes four FF bytes.
  const auto value = static_cast<std::uint32_t>(event.value);
  for (int i = 0; i < 4; ++i) record[20 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return record;
}

std::expected<int, std::string> open_virtual_input_device() {
  OpenDescriptor device{open_device(O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
  if (device.fd < 0) {
    if (errno == EACCES || errno == EPERM) return std::unexpected(std::string(kNoPermissionHint));
    return std::unexpected("open " + std::string(kDevicePath) + ": " + last_os_error_text());
  }
  const int fd = device.fd;
  // The kernel accepts capability bits only before UI_DEV_CREATE, so a new kind of event or key
  // must be declared in this block.
  for (int type : {kEvKey, kEvAbs, kEvRel, kEvSyn}) TRY(set_bit(fd, UI_SET_EVBIT, type));
  for (int code = 1; code <= 127; ++code) TRY(set_bit(fd, UI_SET_KEYBIT, code));
  for (int code : kKeyCodes) TRY(set_bit(fd, UI_SET_KEYBIT, code));
  for (int axis : {kRelWheel, kRelHWheel}) TRY(set_bit(fd, UI_SET_RELBIT, axis));
  for (int axis : {kAbsX, kAbsY}) TRY(set_bit(fd, UI_SET_ABSBIT, axis));
  for (std::uint16_t axis : {kAbsX, kAbsY}) {
    uinput_abs_setup setup{};
    setup.code = axis;
    setup.absinfo.minimum = 0;
    // Absolute positions are therefore in device units from 0 to 32767, not in pixels.
    setup.absinfo.maximum = kAbsMax;
    if (ioctl_record(fd, UI_ABS_SETUP, &setup, sizeof setup) < 0)
      return std::unexpected(fmt::format("UI_ABS_SETUP axis {}: {}", axis, last_os_error_text()));
  }
  uinput_setup identity{};
  identity.id.bustype = BUS_VIRTUAL;
  identity.id.vendor = 0x1209;
  identity.id.product = 0xE71D;
  identity.id.version = 1;
  // The 22 characters are copied without a terminator; the zeroed 80-byte field supplies it.
  std::memcpy(identity.name, kDeviceName.data(), kDeviceName.size());
  identity.ff_effects_max = 0;
  if (ioctl_record(fd, UI_DEV_SETUP, &identity, sizeof identity) < 0)
    return std::unexpected("UI_DEV_SETUP: " + last_os_error_text());
  if (ioctl_record(fd, UI_DEV_CREATE, nullptr, 0) < 0) return std::unexpected("UI_DEV_CREATE: " + last_os_error_text());
  // The display server needs a moment to take the new device before its first events.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  return device.release();
}

Outcome write_input_events(int descriptor, std::span<const InputEvent> events) {
  for (const InputEvent& event : events) {
    const auto record = event_record(event);
    // Records written before the failure have already reached the device and are not taken back.
    if (write_record(descriptor, record) < 0) return std::unexpected("write input_event: " + last_os_error_text());
  }
  return {};
}

void destroy_virtual_input_device(int descriptor) {
  if (descriptor == -1) return;
  ioctl_record(descriptor, UI_DEV_DESTROY, nullptr, 0);
  ::close(descriptor);
}

std::expected<DeviceHold, std::string> DeviceHold::acquire() {
  ++g_waiters;
  std::unique_lock lock(g_device_mutex);
  --g_waiters;
  // On failure TRY returns before the assignment, so the slot keeps -1, and the local lock is
  // released on the way out.
  if (g_descriptor == -1) g_descriptor = TRY(open_virtual_input_device());
  // The lock moves into the hold, so the device stays reserved until the hold is destroyed.
  return DeviceHold(std::move(lock), g_descriptor);
}

std::size_t device_waiters() { return g_waiters.load(); }

void close_device_for_testing() {
  std::lock_guard lock(g_device_mutex);
  destroy_virtual_input_device(std::exchange(g_descriptor, -1));
}

Outcome uinput_send(std::span<const InputEvent> events) {
  const DeviceHold hold = TRY(DeviceHold::acquire());
  return hold.write(events);
}

Outcome uinput_send_batches(std::span<const Batch> batches) {
  const DeviceHold hold = TRY(DeviceHold::acquire());
  // Keys pressed by earlier batches are not released on a failure here; write_releasing_on_failure
  // does that.
  for (const Batch& batch : batches) TRY(hold.write(batch));
  return {};
}

Outcome ReleasingWriter::write(std::span<const InputEvent> batch) {
  if (failed_) return std::unexpected("write input_event: an earlier write of this sequence failed");
  for (const InputEvent& event : batch) {
    // Writing single events shows exactly which presses got through, so held_ matches what the
    // device was sent.
    if (auto written = hold_.write({&event, 1}); !written) {
      failed_ = true;
      if (!held_.empty()) {
        Batch release;
        // If 29 and then 46 are down, this writes 46 up, 29 up and the closing report.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) release.push_back({kEvKey, *it, 0});
        release.push_back(kSynReport);
        (void)hold_.write(release);
      }
      return written;
    }
    if (event.type != kEvKey) continue;
    // Erasing first keeps one entry per code when a press is repeated; a value of 0 then simply
    // leaves the code out.
    std::erase(held_, event.code);
    if (event.value != 0) held_.push_back(event.code);
  }
  return {};
}

Outcome write_releasing_on_failure(const DeviceHold& hold, std::span<const Batch> batches) {
  ReleasingWriter writer(hold);
  for (const Batch& batch : batches) TRY(writer.write(batch));
  return {};
}

}  // namespace orrivel::uinput
