// A FIFO at a path the code under test reads, with a watchdog that opens its far end if a reader
// is still stuck in the open after a few seconds, so a reader that waits on it fails its test
// instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace orrivel::testing {

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    std::filesystem::create_directories(fifo_.parent_path());
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
    watchdog_ = std::thread([this] {
      for (int i = 0; i < 100 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (done_) return;
      // Succeeds only when a reader has the FIFO open (or is waiting in its open).
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        fired_ = true;
        ::close(fd);
      }
    });
  }
  ~FifoWatchdog() {
    done_ = true;
    watchdog_.join();
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // Whether a reader had to be released.
  bool fired() const { return fired_; }

 private:
  std::filesystem::path fifo_;
  std::atomic<bool> done_{false}, fired_{false};
  std::thread watchdog_;
};

}  // namespace orrivel::testing
