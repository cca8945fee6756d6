// The one virtual input device that every synthetic pointer and keyboard event goes through: a
// uinput device ("Lumivane Virtual Input") with a wheel, three buttons, an absolute axis pair and
// the keyboard keys 1 to 127, created on first use and kept for the life of the process. One lock
// guards the slot, the creation and every write, so batches never interleave and the device is
// created once. It carries no policy: the surface guard decides before a caller comes here.
//
// Errors of the layer are message texts; the operations wrap them with uinput_error (kind
// "uinput"):
// - the permission hint (kNoPermissionHint) for EACCES and EPERM on the open; "open /dev/uinput: ";
// - "ioctl <request in hex> bit <n>: ", "UI_ABS_SETUP axis <n>: ", "UI_DEV_SETUP: ",
//   "UI_DEV_CREATE: ", "write input_event: ",
// each followed by the system's text of the error and " (os error <n>)".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"

namespace orrivel::uinput {

inline constexpr std::string_view kDeviceName = "Lumivane Virtual Input";
inline constexpr std::string_view kNoPermissionHint =
    "No permission to open /dev/uinput. Install the udev rule from packaging/linux/99-lumivane-uinput.rules and "
    "add yourself to the `input` group, then log out and back in.";

inline constexpr std::uint16_t kEvSyn = 0, kEvKey = 1, kEvRel = 2, kEvAbs = 3;
inline constexpr std::uint16_t kRelHWheel = 6, kRelWheel = 8;
inline constexpr std::uint16_t kAbsX = 0, kAbsY = 1;
inline constexpr std::int32_t kAbsMax = 32767;

struct InputEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool operator==(const InputEvent&) const = default;
};
using Batch = std::vector<InputEvent>;

// The report that closes every batch.
inline constexpr InputEvent kSynReport{kEvSyn, 0, 0};

using Outcome = std::expected<void, std::string>;

// "<description> (os error <n>)" of the calling thread's errno.
std::string last_os_error_text();

ErrorRecord uinput_error(std::string message);

// The kernel's input_event record on 64-bit Linux: zero time stamp, type, code, value.
std::array<std::uint8_t, 24> event_record(const InputEvent& event);

// Opens and sets up a new device; on failure nothing stays open.
std::expected<int, std::string> open_virtual_input_device();
// One record a write call, in order; the first failed call ends the batch.
Outcome write_input_events(int descriptor, std::span<const InputEvent> events);
// UI_DEV_DESTROY and close, for a descriptor that is not -1.
void destroy_virtual_input_device(int descriptor);

// The device lock held, with the device created. For callers that write several batches, pause
// between them or check something at the last moment while excluding every other input.
class DeviceHold {
 public:
  // Waits for the lock without a time limit, then creates the device when the slot is empty
  // (the creation's text when it fails; the slot stays empty and the next hold tries again).
  static std::expected<DeviceHold, std::string> acquire();
  Outcome write(std::span<const InputEvent> events) const { return write_input_events(descriptor_, events); }

 private:
  DeviceHold(std::unique_lock<std::mutex> lock, int descriptor) : lock_(std::move(lock)), descriptor_(descriptor) {}
  std::unique_lock<std::mutex> lock_;
  int descriptor_ = -1;
};

// How many callers wait for the device lock at this moment: for tests that must know a call is
// queued behind another.
std::size_t device_waiters();

// Test seam: destroys and closes the device, when there is one, and empties the slot, so that the
// next hold creates it again. Its calls go through the stand-in like any other, so a test calls it
// before it sets the stand-in whose log should begin with the creation. Only the test tree calls
// it.
void close_device_for_testing();

// One batch, or several back to back, under one hold of the lock; the first failure ends them.
Outcome uinput_send(std::span<const InputEvent> events);
Outcome uinput_send_batches(std::span<const Batch> batches);

// Writes batches under `hold`, one record at a time. When a write fails after keys or buttons
// were pressed and not yet released, one batch releasing them (in reverse order of their press)
// follows, whatever its own outcome, so that nothing stays held on the person's desktop; the
// first failure is the answer, and nothing more is written after it.
class ReleasingWriter {
 public:
  explicit ReleasingWriter(const DeviceHold& hold) : hold_(hold) {}
  Outcome write(std::span<const InputEvent> batch);

 private:
  const DeviceHold& hold_;
  std::vector<std::uint16_t> held_;  // in order of press
  bool failed_ = false;
};

// The batches in order through one ReleasingWriter, stopping at the first failure.
Outcome write_releasing_on_failure(const DeviceHold& hold, std::span<const Batch> batches);

}  // namespace orrivel::uinput
