// The system calls behind the virtual input device, in one place: the access check, the open of
// /dev/uinput, its set-up requests and the event writes. The device code makes no other call on
// it, so tests of whole processes can stand in for the kernel here (no machine they run on has
// /dev/uinput); without a stand-in the real calls run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace orrivel::uinput {

inline constexpr const char* kDevicePath = "/dev/uinput";

// access(W_OK) on /dev/uinput, which judges the real user and group: true when writable.
bool device_writable();
// open(2) of /dev/uinput: a descriptor, or -1 with errno set.
int open_device(int flags);
// ioctl(2) with an integer argument (the UI_SET_*BIT requests) or a record (UI_ABS_SETUP,
// UI_DEV_SETUP) or none (UI_DEV_CREATE, UI_DEV_DESTROY): 0, or -1 with errno set.
int ioctl_int(int fd, unsigned long request, int argument);
int ioctl_record(int fd, unsigned long request, const void* record, std::size_t size);
// write(2) of one event record: the count written, or -1 with errno set.
ssize_t write_record(int fd, std::span<const std::uint8_t> record);

// The stand-in: the device is present and writable (the open gives a descriptor of /dev/null),
// every call is numbered from 1 and, with a log, written there one line a call ("3 ioctl
// 0x40045564 1", "4 ioctl 0x405c5503 " and a set-up record in hex, "5 write " and the event record
// in hex), and the call numbered fail_call fails with fail_errno (" -> " and the errno's name follow
// the call). Each line then carries, after a tab, the full name of the calling thread and, after
// another tab, the monotonic clock in nanoseconds. The log is emptied when it is set.
struct TestSeam {
  std::optional<std::filesystem::path> log;
  std::uint64_t fail_call = 0;  // 0: no call fails
  int fail_errno = 0;
  // Called with each event record before the stand-in takes it, outside the stand-in's lock: a
  // test can hold the writer there (a drag keeps the device for as long as it is held).
  std::function<void(std::span<const std::uint8_t>)> before_write{};
  // Called with each call's number once the stand-in has taken it, outside its lock: a test can
  // act at a known point of an operation (after the device's creation, at a drag's point).
  std::function<void(std::uint64_t)> after_call{};
};
// Only the test tree sets it; setting none brings the real calls back.
void set_test_seam(std::optional<TestSeam> seam);

}  // namespace orrivel::uinput
