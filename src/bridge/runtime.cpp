#include "bridge/runtime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orrivel::runtime {

namespace detail {

struct CancelState {
  std::atomic<bool> cancelled{false};
  int fd = -1;
  std::mutex mutex;
  std::condition_variable cv;

  CancelState() { fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~CancelState() {
    if (fd >= 0) ::close(fd);
  }
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
};

}  // namespace detail

namespace {

// How often a waiter re-checks a token that has no eventfd to poll.
constexpr std::chrono::milliseconds kFallbackSlice{10};

constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string t_thread_name;

std::string kernel_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kKernelNameBytes) return std::string(name);
  std::size_t cut = kKernelNameBytes;
  // Never end inside a multi-byte character: back off continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void name_current_thread(std::string name) {
  ::pthread_setname_np(::pthread_self(), kernel_name(name).c_str());
  t_thread_name = std::move(name);
}


struct ThreadStart {
  std::string name;
  std::function<void()> fn;
};

void* thread_trampoline(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_current_thread(std::move(start->name));
  try {
    start->fn();
  } catch (...) {
    // The thread's owner sees a missing result; nothing may unwind past the thread's start.
  }
  return nullptr;
}

}  // namespace

// ---- CancelToken / CancelSource ----

bool CancelToken::is_cancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

int CancelToken::fd() const noexcept { return state_ ? state_->fd : -1; }

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  return wait_until(Clock::now() + timeout);
}

bool CancelToken::wait_until(Clock::time_point deadline) const {
  if (!state_) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_until(lock, deadline,
                               [&] { return state_->cancelled.load(std::memory_order_acquire); });
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

void CancelSource::cancel() noexcept {
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  {
    // Taking the lock orders the flag before a waiter's predicate check, so no waiter sleeps
    // through the notification.
    std::lock_guard lock(state_->mutex);
  }
  state_->cv.notify_all();
  if (state_->fd >= 0) {
    // Never read back: the counter stays non-zero and the fd readable for every poller.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->fd, &one, sizeof one);
  }
}

bool CancelSource::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

std::optional<std::size_t> wait_any(std::initializer_list<const CancelToken*> tokens,
                                    std::optional<Clock::time_point> deadline) {
  std::vector<pollfd> fds;
  bool needs_slices = false;
  for (const CancelToken* t : tokens) {
    if (!t || !t->can_be_cancelled()) continue;
    if (t->fd() >= 0)
      fds.push_back(pollfd{t->fd(), POLLIN, 0});
    else
      needs_slices = true;
  }
  for (;;) {
    std::size_t index = 0;
    for (const CancelToken* t : tokens) {
      if (t && t->is_cancelled()) return index;
      ++index;
    }
    std::optional<Clock::duration> wait;
    if (deadline) {
      auto now = Clock::now();
      if (now >= *deadline) return std::nullopt;
      wait = *deadline - now;
    }
    if (needs_slices && (!wait || *wait > kFallbackSlice)) wait = kFallbackSlice;
    timespec ts{};
    if (wait) ts = to_timespec(*wait);
    int rc = ::ppoll(fds.data(), fds.size(), wait ? &ts : nullptr, nullptr);
    if (rc < 0 && errno != EINTR) {
      // ppoll cannot fail on valid fds short of ENOMEM; fall back to sleeping in slices.
      needs_slices = true;
      fds.clear();
    }
  }
}

bool sleep_for(std::chrono::milliseconds duration, const CancelToken& cancel) {
  return !cancel.wait_for(duration);
}

// ---- WorkerPool ----

namespace {
thread_local WorkerPool* t_pool = nullptr;
thread_local int t_blocking_depth = 0;
}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  core_ = threads;
  std::lock_guard lock(mutex_);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    std::size_t before = live_;
    grow_locked();
    // Out of threads: run with those that started; post() refuses when there are none.
    if (live_ == before) break;
  }
  if (live_ == 0) stopping_ = true;
}

WorkerPool::~WorkerPool() { shutdown(); }

// Starts one more worker; the caller holds the mutex. Threads that retired are joined here, so
// the list stays as long as the threads alive.
void WorkerPool::grow_locked() {
  for (auto id : retired_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();  // it holds no lock any more: it is returning
      threads_.erase(it);
    }
  }
  retired_.clear();
  try {
    threads_.emplace_back([this, thread_name = fmt::format("{}-{}", name_, ++started_)]() mutable {
      name_current_thread(std::move(thread_name));
      t_pool = this;
      work();
    });
    ++live_;
  } catch (const std::system_error&) {
    // No thread to spare: the queued work waits for a worker to come free.
  }
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && live_ - blocked_ < core_) grow_locked();
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::enter_blocking() {
  std::lock_guard lock(mutex_);
  ++blocked_;
  if (!stopping_ && queue_.size() > idle_ && live_ - blocked_ < core_) grow_locked();
}

void WorkerPool::leave_blocking() {
  bool surplus;
  {
    std::lock_guard lock(mutex_);
    --blocked_;
    surplus = live_ - blocked_ > core_;
  }
  if (surplus) ready_.notify_all();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) break;
      t = std::move(threads_.back());
      threads_.pop_back();
    }
    if (t.joinable()) t.join();
  }
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      auto surplus = [&] { return live_ - blocked_ > core_; };
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty() || surplus(); });
      --idle_;
      if (surplus() || queue_.empty()) {  // more runnable workers than places, or stopping and drained
        --live_;
        if (!stopping_) retired_.push_back(std::this_thread::get_id());
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A posted task has nobody to report to; the worker must outlive it.
    }
  }
}

BlockingScope::BlockingScope() {
  if (t_blocking_depth++ > 0 || t_pool == nullptr) return;
  pool_ = t_pool;
  pool_->enter_blocking();
}

BlockingScope::~BlockingScope() {
  --t_blocking_depth;
  if (pool_) pool_->leave_blocking();
}

bool on_pool_worker() noexcept { return t_pool != nullptr; }

WorkerPool& default_pool() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

namespace {

struct DetachedTasks {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

// Never destroyed, like the pool whose tasks use it.
DetachedTasks& detached_tasks() {
  static DetachedTasks* tasks = new DetachedTasks();
  return *tasks;
}

void detached_task_ended() {
  auto& tasks = detached_tasks();
  std::lock_guard lock(tasks.mutex);
  if (--tasks.running == 0) tasks.idle.notify_all();
}

}  // namespace

void spawn_detached(std::function<void()> task) {
  auto& tasks = detached_tasks();
  {
    std::lock_guard lock(tasks.mutex);
    ++tasks.running;
  }
  // The count drops whether the task returns or throws, and also when the pool refuses it.
  struct EndGuard {
    ~EndGuard() { detached_task_ended(); }
  };
  bool posted = default_pool().post([task = std::move(task)] {
    EndGuard guard;
    task();
  });
  if (!posted) detached_task_ended();
}

bool wait_detached_tasks(std::chrono::milliseconds timeout) {
  auto& tasks = detached_tasks();
  std::unique_lock lock(tasks.mutex);
  return tasks.idle.wait_for(lock, timeout, [&] { return tasks.running == 0; });
}

// ---- named threads ----

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)),
      name_(std::move(other.name_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) ::pthread_join(handle_, nullptr);
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable_) ::pthread_join(handle_, nullptr);
}

Status NamedThread::join() {
  if (!joinable_) return fail("runtime_failed", errno_text(EINVAL));
  joinable_ = false;
  if (int rc = ::pthread_join(handle_, nullptr); rc != 0) return fail("runtime_failed", errno_text(rc));
  return {};
}

Status NamedThread::detach() {
  if (!joinable_) return fail("runtime_failed", errno_text(EINVAL));
  joinable_ = false;
  if (int rc = ::pthread_detach(handle_); rc != 0) return fail("runtime_failed", errno_text(rc));
  return {};
}

Result<NamedThread> spawn_named(std::string name, std::function<void()> fn) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(fn)});
  NamedThread thread;
  if (int rc = ::pthread_create(&thread.handle_, nullptr, thread_trampoline, start.get()); rc != 0)
    return fail("runtime_failed", errno_text(rc));
  start.release();  // the thread owns it now
  thread.joinable_ = true;
  thread.name_ = std::move(name);
  return thread;
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  char buf[kKernelNameBytes + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

timespec to_timespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::min<std::chrono::seconds::rep>(secs.count(), INT_MAX));
  ts.tv_nsec = static_cast<long>(nanos.count());
  return ts;
}

}  // namespace orrivel::runtime
