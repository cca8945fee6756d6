// The small runtime every module shares: cancellation and change broadcast backed by an eventfd,
// interruptible sleeps, a worker pool that stands in for blocked workers, and named threads.
#pragma once

#include <ctime>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

#include "bridge/error.h"

namespace orrivel::runtime {

using Clock = std::chrono::steady_clock;

namespace detail {
struct CancelState;
}

// The waiting side of a cancellation. Copies share one state; a default-constructed token never
// fires. Once cancelled it stays cancelled and its fd stays readable, so any number of waiters
// (threads in wait_for, ppoll, curl_multi_poll extra fds) wake at once and none can miss it.
class CancelToken {
 public:
  CancelToken() = default;

  bool is_cancelled() const noexcept;
  // False for a token that can never fire.
  bool can_be_cancelled() const noexcept { return state_ != nullptr; }
  // Readable (POLLIN) once cancelled. -1 for a token that never fires, and also when no eventfd
  // could be made: pollers must then also re-check is_cancelled() at short intervals.
  int fd() const noexcept;
  // True when cancelled before the time ran out.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool wait_until(Clock::time_point deadline) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// The owning side: cancel() is one-way and idempotent.
class CancelSource {
 public:
  CancelSource();
  void cancel() noexcept;
  bool is_cancelled() const noexcept;
  CancelToken token() const { return CancelToken(state_); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// Waits until one of the tokens fires or the deadline passes (none: no deadline). Gives the index
// of a fired token (the lowest when several have), or none on the deadline. Null entries and
// tokens that never fire are skipped.
std::optional<std::size_t> wait_any(std::initializer_list<const CancelToken*> tokens,
                                    std::optional<Clock::time_point> deadline);

// True when the whole time passed; false when the token fired first.
bool sleep_for(std::chrono::milliseconds duration, const CancelToken& cancel);

// A duration as the timespec of ppoll and friends; negative durations become zero.
timespec to_timespec(Clock::duration d);

// A value with a version counter that many threads watch. Each set() bumps the version and wakes
// every subscriber at once. A subscriber only learns that the value moved on and reads the latest
// one: intermediate values may be skipped, but the version tells how many changes there were and a
// change published after subscribe() (or after the last read()) is never missed.
template <class T>
class Watch {
  struct State {
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    // Fires when `version` is superseded; replaced on every set().
    CancelSource superseded;
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  class Subscription {
   public:
    // The latest value and its version; changed() is about versions after this one from now on.
    std::pair<T, std::uint64_t> read() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      change_ = state_->superseded.token();
      return {state_->value, seen_};
    }
    std::uint64_t seen_version() const noexcept { return seen_; }
    bool changed() const noexcept { return change_.is_cancelled(); }
    // Fires once a version after the seen one is published: usable wherever a CancelToken is
    // taken (a child-process run, an interruptible sleep, a ppoll set).
    const CancelToken& change_token() const noexcept { return change_; }
    // True when a newer version exists; false when the deadline (none: no deadline) passed or
    // `also` fired first.
    bool wait_changed(std::optional<Clock::time_point> deadline,
                      const CancelToken* also = nullptr) const {
      if (changed()) return true;
      auto fired = wait_any({&change_, also}, deadline);
      return fired && *fired == 0;
    }

   private:
    friend class Watch;
    explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      change_ = state_->superseded.token();
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
    CancelToken change_;
  };

  // Subscribe first, then read: the version seen at subscription is the one changes are
  // measured against, so a change between the two is not lost.
  Subscription subscribe() const { return Subscription(state_); }

  std::pair<T, std::uint64_t> current() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }

  // Publishes a new value; gives its version.
  std::uint64_t set(T value) {
    return update([&](T& v) {
      v = std::move(value);
      return true;
    });
  }

  // Runs `f(T&)` under the lock; when it returns true the change is published. Gives the version
  // after the call. The wake-up happens after the lock is dropped so that woken readers do not
  // immediately contend on it.
  template <class F>
  std::uint64_t update(F&& f) {
    CancelSource next;  // made outside the lock: it opens an eventfd
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      if (!std::forward<F>(f)(state_->value)) return state_->version;
      version = ++state_->version;
      std::swap(state_->superseded, next);
    }
    next.cancel();  // now the superseded source
    return version;
  }

 private:
  std::shared_ptr<State> state_;
};

// A set of threads running queued tasks in order of submission, `size()` of them runnable at a
// time. A task that waits on something outside the process (a child, a transfer) says so with
// BlockingScope or run_blocking: while it waits it does not count, and the pool starts another
// thread when queued work would otherwise stand still; the surplus retires once the wait is over.
// Tasks must still not wait on other tasks of the same pool without such a scope.
class WorkerPool {
 public:
  // threads == 0: the hardware concurrency, at least 2.
  explicit WorkerPool(std::size_t threads = 0, std::string name = "orrivel-pool");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once shut down (the task is dropped unrun). An exception escaping the task is
  // swallowed so the worker survives.
  bool post(std::function<void()> task);

  // The task's result (or its exception) through a future; an error once shut down.
  template <class F>
  Result<std::future<std::invoke_result_t<std::decay_t<F>>>> submit(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    if (!post([task] { (*task)(); }))
      return fail("runtime_failed", "worker pool is shut down");
    return future;
  }

  // Stops taking tasks, runs those already queued, joins every thread. Idempotent; must not be
  // called from one of the pool's own threads.
  void shutdown();
  // How many workers run at a time.
  std::size_t size() const noexcept { return core_; }
  // Threads alive now, blocked ones included.
  std::size_t threads() const;

 private:
  friend class BlockingScope;
  void work();
  void grow_locked();
  void enter_blocking();
  void leave_blocking();
  std::size_t core_ = 0;
  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t live_ = 0;     // threads inside work()
  std::size_t idle_ = 0;     // of them, waiting for a task
  std::size_t blocked_ = 0;  // of them, inside a BlockingScope
  std::size_t started_ = 0;  // for thread names
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;  // finished, not yet joined
};

// Marks the calling thread as waiting on something outside the process for its lifetime. On a
// worker of a WorkerPool it frees the worker's place (see WorkerPool); anywhere else, and when
// nested, it does nothing. process::run holds one for every child; hold one around any other
// wait of a command body that may last (a transfer, a lock held across such a wait).
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  WorkerPool* pool_ = nullptr;
};

// True on a thread of a WorkerPool.
bool on_pool_worker() noexcept;

// Runs `fn` on the calling thread inside a BlockingScope and gives its result.
template <class F>
decltype(auto) run_blocking(F&& fn) {
  BlockingScope scope;
  return std::forward<F>(fn)();
}

// The process-wide pool for app-command and background tasks. Never destroyed: joining at
// static-destruction time could wait on tasks that use objects already destroyed.
WorkerPool& default_pool();

// Runs `task` on the default pool and does not wait for it: for follow-up work a command leaves
// behind (an audit line), whose failure the command ignores. A process that ends on purpose rather
// than with its main loop (the `invoke` test driver) waits for these first, as the running
// application lets them finish.
void spawn_detached(std::function<void()> task);
// Waits until every task given to spawn_detached has ended, tasks spawned by those included, or
// the time runs out; true when none is left.
bool wait_detached_tasks(std::chrono::milliseconds timeout);

// A joinable handle to a thread started by spawn_named; joins on destruction if not joined.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const noexcept { return joinable_; }
  const std::string& name() const noexcept { return name_; }
  // Error: kind "runtime_failed", the operating system's text as the message.
  Status join();
  // Lets the thread run on without a handle: nobody joins it, and it releases its own resources
  // when it ends. For a thread that outlives whoever started it (a one-shot listener). Error as
  // join's.
  Status detach();

 private:
  friend Result<NamedThread> spawn_named(std::string name, std::function<void()> fn);
  pthread_t handle_{};
  bool joinable_ = false;
  std::string name_;
};

// Runs `fn` on a new thread. The kernel gets the name cut to 15 bytes on a UTF-8 boundary (the
// Linux limit); current_thread_name() on that thread gives the full name. An exception escaping
// `fn` ends only that thread. Error: kind "runtime_failed", the operating system's text as the
// message.
Result<NamedThread> spawn_named(std::string name, std::function<void()> fn);

// The full name given to spawn_named or a pool, else the kernel's name of the calling thread.
std::string current_thread_name();

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class U>
struct is_result<Result<U>> : std::true_type {};
}  // namespace detail

// Runs blocking work for operation `op` on its own named thread and waits for its result. A
// function that returns a Result is flattened into it. Failures carry `kind`:
// spawn_prefix + <error> when the thread cannot start, and join_prefix + <error> when it ends
// without a result (an escaped exception gives "receiving on a closed channel"). The prefixes
// default to "spawn temporary runtime for <op>: " and "join temporary runtime for <op>: ".
template <class F>
auto run_on_named_thread(std::string_view op, std::string name, F&& fn,
                         std::string_view kind = "runtime_failed",
                         std::optional<std::string> spawn_prefix = std::nullopt,
                         std::optional<std::string> join_prefix = std::nullopt) {
  using R = std::invoke_result_t<std::decay_t<F>>;
  using Out = std::conditional_t<detail::is_result<R>::value, R, Result<R>>;
  auto slot = std::make_shared<std::optional<Out>>();
  // Shared so that a move-only function still fits in the std::function of spawn_named.
  auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  auto body = [slot, work] {
    if constexpr (std::is_void_v<R>) {
      (*work)();
      slot->emplace();
    } else {
      slot->emplace((*work)());
    }
  };
  auto thread = spawn_named(std::move(name), std::move(body));
  if (!thread)
    return Out(fail(std::string(kind),
                    spawn_prefix.value_or("spawn temporary runtime for " + std::string(op) + ": ") +
                        thread.error().message));
  const std::string join_text = join_prefix.value_or("join temporary runtime for " + std::string(op) + ": ");
  auto joined = thread->join();
  if (!joined) return Out(fail(std::string(kind), join_text + joined.error().message));
  if (!slot->has_value()) return Out(fail(std::string(kind), join_text + "receiving on a closed channel"));
  return std::move(**slot);
}

}  // namespace orrivel::runtime
