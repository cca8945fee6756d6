/*
 * Exercises cancellation, watched values, the worker pool and named threads with real threads, so
 * the results come from actual blocking and waking. Latches, promises and joins order the threads:
 * a test brings its waiters to a known point, triggers the event, and joins or waits on a future
 * before it reads what they recorded. Long time limits of 5 to 30 seconds serve to end a wait
 * whose wake-up was lost, while bounds such as 500 ms check that waking was prompt. The thread
 * name tests compare the name the library reports with the one the kernel holds.
 */
#include "bridge/runtime.h"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace orrivel::runtime {
namespace {

using namespace std::chrono_literals;

// Reads the name of the calling thread, so it has to run on the thread under test; called from the
// test body it would give the test's own name. The kernel ends the entry with a newline, which is
// dropped to allow exact comparison.
std::string kernel_comm() {
  auto tid = static_cast<long>(::syscall(SYS_gettid));
  std::string comm = testing::read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

TEST(CancelTest, CancelWakesEveryKindOfWaiterAtOnce) {
  CancelSource source;
  CancelToken token = source.token();
  ASSERT_GE(token.fd(), 0);
  constexpr int kPerKind = 4;
  std::atomic<int> woken{0};
  std::latch started(3 * kPerKind);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kPerKind; ++i) {
    waiters.emplace_back([&] {
      started.count_down();
      if (token.wait_for(30s)) ++woken;
    });
    waiters.emplace_back([&] {
      started.count_down();
      pollfd p{token.fd(), POLLIN, 0};
      if (::poll(&p, 1, 30000) == 1 && token.is_cancelled()) ++woken;
    });
    waiters.emplace_back([&] {
      started.count_down();
      // The null entry is passed over but keeps its place, so the token at index 1 is reported as
      // 1.
      if (wait_any({nullptr, &token}, Clock::now() + 30s) == 1u) ++woken;
    });
  }
  started.wait();
  // The latch only proves that the 12 threads are about to wait, since each counts down before it
  // blocks. The pause gives them time to be really asleep, so the test covers waking and not just
  // the check made on entry.
  std::this_thread::sleep_for(50ms);
  const auto cancelled_at = Clock::now();
  source.cancel();
  for (auto& t : waiters) t.join();
  EXPECT_LT(Clock::now() - cancelled_at, 500ms);
  EXPECT_EQ(woken.load(), 3 * kPerKind);

  // Cancellation is sticky: a late waiter does not wait at all, and the fd stays readable.
  EXPECT_TRUE(token.wait_for(10s));
  // A zero poll timeout asks for the state right now: the earlier waiters must not have consumed
  // the readiness.
  pollfd p{token.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  source.cancel();  // idempotent
  EXPECT_TRUE(source.is_cancelled());
}

TEST(CancelTest, SleepRunsItsLengthUnlessCancelled) {
  // A token made without a source can't fire, so the sleep below has only its length to end it.
  CancelToken never;
  EXPECT_FALSE(never.can_be_cancelled());
  auto t0 = Clock::now();
  EXPECT_TRUE(sleep_for(40ms, never));
  EXPECT_GE(Clock::now() - t0, 40ms);

  CancelSource source;
  t0 = Clock::now();
  EXPECT_TRUE(sleep_for(40ms, source.token()));
  EXPECT_GE(Clock::now() - t0, 40ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.cancel();
  });
  t0 = Clock::now();
  // False means cut short by cancellation; the full sleeps above return true. The 2 s bound lies
  // far above the canceller's 50 ms and far below the 20 s asked for.
  EXPECT_FALSE(sleep_for(20s, source.token()));
  EXPECT_LT(Clock::now() - t0, 2s);
  canceller.join();
}

TEST(CancelTest, WaitAnyReportsTheFiredTokenOrTheDeadline) {
  CancelSource a, b;
  CancelToken ta = a.token(), tb = b.token();
  auto t0 = Clock::now();
  EXPECT_EQ(wait_any({&ta, &tb}, Clock::now() + 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 30ms);
  b.cancel();
  EXPECT_EQ(wait_any({&ta, &tb}, std::nullopt), 1u);
  a.cancel();
  // Both tokens have fired by now, b first, yet the answer is 0: the lowest index wins, not the
  // earliest cancellation.
  EXPECT_EQ(wait_any({&ta, &tb}, std::nullopt), 0u);
}

TEST(WatchTest, ChangeAfterSubscribeIsNeverMissed) {
  Watch<int> watch(7);
  auto sub = watch.subscribe();
  EXPECT_FALSE(sub.changed());
  watch.set(8);  // between subscribe and the first read
  EXPECT_TRUE(sub.changed());
  EXPECT_TRUE(sub.wait_changed(Clock::now() + 10s));
  // The initial 7 has version 0 and the set made version 1, so the pair is {8, 1}. Reading also
  // marks that version as seen, which is why no change is pending afterwards.
  EXPECT_EQ(sub.read(), (std::pair<int, std::uint64_t>{8, 1}));
  EXPECT_FALSE(sub.changed());
  EXPECT_FALSE(sub.wait_changed(Clock::now() + 30ms));

  // An update that declines to change publishes nothing.
  EXPECT_EQ(watch.update([](int&) { return false; }), 1u);
  EXPECT_FALSE(sub.changed());

  // A cancellation beside the watch ends the wait without a change.
  CancelSource stop;
  stop.cancel();
  auto stop_token = stop.token();
  EXPECT_FALSE(sub.wait_changed(std::nullopt, &stop_token));
}

TEST(WatchTest, OneChangeWakesEverySubscriberAtOnce) {
  Watch<std::string> watch("released");
  constexpr int kSubscribers = 6;
  // Counted down only after subscribing. A thread that subscribed after the set would take
  // "engaged" as its starting point and wait 30 s for a change that never comes.
  std::latch subscribed(kSubscribers);
  std::atomic<int> saw_engaged{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubscribers; ++i) {
    threads.emplace_back([&] {
      auto sub = watch.subscribe();
      subscribed.count_down();
      if (sub.wait_changed(Clock::now() + 30s) && sub.read().first == "engaged") ++saw_engaged;
    });
  }
  subscribed.wait();
  const auto t0 = Clock::now();
  watch.set("engaged");
  for (auto& t : threads) t.join();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(saw_engaged.load(), kSubscribers);
}

TEST(WatchTest, SubscriberFollowsEveryChangeToTheLast) {
  Watch<int> watch(0);
  constexpr int kChanges = 2000;
  auto sub = watch.subscribe();
  std::vector<std::pair<int, std::uint64_t>> seen;
  std::thread consumer([&] {
    for (;;) {
      // A failed ASSERT returns from this lambda only, so the consumer ends and the join below
      // still completes.
      ASSERT_TRUE(sub.wait_changed(Clock::now() + 30s));
      auto now = sub.read();
      seen.push_back(now);
      if (now.first == kChanges) return;
    }
  });
  // Starting from 0 at version 0, set(i) publishes value i as version i, which lets the loop below
  // compare the two directly. The consumer may skip values when it falls behind, so versions must
  // rise but may leave gaps; only the last, 2000, is certain to be seen.
  for (int i = 1; i <= kChanges; ++i) watch.set(i);
  consumer.join();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each value came with the version that published it, in order.
    EXPECT_EQ(static_cast<std::uint64_t>(seen[i].first), seen[i].second);
    if (i > 0) {
      EXPECT_GT(seen[i].second, seen[i - 1].second);
    }
  }
  EXPECT_EQ(seen.back().second, static_cast<std::uint64_t>(kChanges));
}

TEST(WorkerPoolTest, RunsTasksConcurrentlyAndDrainsOnShutdown) {
  WorkerPool pool(2, "test-pool");
  ASSERT_EQ(pool.size(), 2u);

  // Two tasks that each wait for the other finish only on two threads at once.
  std::latch both(2);
  auto a = pool.submit([&] {
    both.arrive_and_wait();
    return 1;
  });
  auto b = pool.submit([&] {
    both.arrive_and_wait();
    return 2;
  });
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a->get() + b->get(), 3);

  // The exception travels through the future and is rethrown by get(), unlike the posted task
  // below, which has no future to carry it.
  auto thrown = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thrown);
  EXPECT_THROW(thrown->get(), std::runtime_error);
  EXPECT_TRUE(pool.post([] { throw 1; }));  // swallowed; the worker survives

  std::atomic<int> count{0};
  for (int i = 0; i < 200; ++i) pool.post([&] { ++count; });
  // Shutdown returns after the queued tasks have run, so the count is final here. From then on
  // post returns false and submit gives an error.
  pool.shutdown();
  EXPECT_EQ(count.load(), 200);
  EXPECT_FALSE(pool.post([] {}));
  auto late = pool.submit([] { return 0; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, "runtime_failed");
}

TEST(WorkerPoolTest, BlockedTasksGiveUpTheirPlacesAndTheSurplusRetires) {
  WorkerPool pool(2, "test-pool");
  CancelSource release;
  std::latch waiting(4);
  std::vector<std::future<bool>> blocked;
  // Twice as many tasks waiting outside as the pool has places.
  for (int i = 0; i < 4; ++i) {
    // Without run_blocking the first two tasks would hold both places, the other two would never
    // start, and the wait on the latch below would not end.
    auto f = pool.submit([&] {
      return run_blocking([&] {
        waiting.count_down();
        return release.token().wait_for(30s);
      });
    });
    ASSERT_TRUE(f);
    blocked.push_back(std::move(*f));
  }
  waiting.wait();
  // Ordinary tasks still run, two at a time (each waits for the other).
  std::latch both(2);
  auto a = pool.submit([&] { both.arrive_and_wait(); });
  auto b = pool.submit([&] { both.arrive_and_wait(); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b->wait_for(5s), std::future_status::ready);
  // Four threads sit in blocking waits and two more serve the pair of ordinary tasks, hence at
  // least 6.
  EXPECT_GE(pool.threads(), 6u);

  release.cancel();
  for (auto& f : blocked) EXPECT_TRUE(f.get());
  // Once the waits are over the pool is back to its size.
  const auto until = Clock::now() + 5s;
  while (pool.threads() > 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 2u);
  std::atomic<int> count{0};
  for (int i = 0; i < 100; ++i) pool.post([&] { ++count; });
  pool.shutdown();
  EXPECT_EQ(count.load(), 100);

  // Outside a pool, and nested, the scope is harmless.
  BlockingScope outer;
  EXPECT_EQ(run_blocking([] { return 7; }), 7);
}

TEST(WorkerPoolTest, DefaultPoolHasNamedWorkers) {
  EXPECT_GE(default_pool().size(), 2u);
  auto name = default_pool().submit([] { return std::pair(current_thread_name(), kernel_comm()); });
  ASSERT_TRUE(name);
  auto [full, comm] = name->get();
  EXPECT_EQ(full.rfind("orrivel-pool-", 0), 0u) << full;
  // The kernel keeps 15 bytes of a thread name. The prefix takes 13, so just two characters after
  // it survive there, while the library keeps the full name.
  EXPECT_EQ(comm, full.substr(0, 15));
}

TEST(NamedThreadTest, KernelGetsTheNameCutOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string comm;
  };
  const Case cases[] = {
      {"short", "short"},
      {"exactly15-bytes", "exactly15-bytes"},
      {"orrivel-local-ipc", "orrivel-local-i"},
      {"self-healing-agents.run", "self-healing-ag"},
      // "é" is two bytes at 14..15: the cut backs off to 14 rather than split it.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
      // Three-byte characters: 15 bytes hold exactly five.
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D\xE5\x89\x8D",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D"},
  };
  for (const auto& c : cases) {
    std::string full, comm;
    auto thread = spawn_named(c.name, [&] {
      full = current_thread_name();
      comm = kernel_comm();
    });
    ASSERT_TRUE(thread) << thread.error().message;
    EXPECT_EQ(thread->name(), c.name);
    // The thread writes both strings through references, so they may be read only after this join.
    ASSERT_TRUE(thread->join());
    EXPECT_FALSE(thread->joinable());
    EXPECT_EQ(full, c.name);
    EXPECT_EQ(comm, c.comm) << c.name;
  }
}

TEST(NamedThreadTest, ADetachedThreadOutlivesItsHandle) {
  auto go = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<std::string>>();
  std::future<std::string> name = finished->get_future();
  {
    // The closure holds its own share of the promise it fulfils, and a shared future for the
    // signal, so neither depends on the handle's scope.
    auto thread = spawn_named("detached-one", [go_on = go->get_future().share(), finished] {
      go_on.wait();
      finished->set_value(current_thread_name());
    });
    ASSERT_TRUE(thread) << thread.error().message;
    ASSERT_TRUE(thread->detach());
    EXPECT_FALSE(thread->joinable());
    EXPECT_FALSE(thread->detach());
    EXPECT_FALSE(thread->join());
  }  // a joining destructor would wait here for ever
  // Signalled only after the handle is gone, so the name received below proves that the thread ran
  // on past it.
  go->set_value();
  ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name.get(), "detached-one");
}

TEST(NamedThreadTest, RunOnNamedThreadHandsBackTheResult) {
  auto value = run_on_named_thread("git.status", "lumivane-git-tool", [] { return current_thread_name(); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "lumivane-git-tool");

  // A callable that itself returns a Result is not wrapped twice: its error comes out as the outer
  // error, unchanged.
  auto inner = run_on_named_thread("op", "t", []() -> Result<int> { return fail("git_not_found", "none"); });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), (ErrorRecord{"git_not_found", "none"}));

  // The closure owns a unique_ptr and can't be copied, so this compiles only while the callable is
  // moved all the way to the thread.
  auto moved = run_on_named_thread("op", "t", [p = std::make_unique<int>(5)] { return *p; });
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 5);

  bool ran = false;
  auto done = run_on_named_thread("op", "t", [&] { ran = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(ran);

  auto died = run_on_named_thread("self-check", "t", []() -> int { throw std::runtime_error("x"); },
                                  "selfcheck_failed");
  ASSERT_FALSE(died);
  // The kind is the last argument of the call and the message is built from the operation name;
  // the exception's own text, "x", does not appear.
  EXPECT_EQ(died.error(), (ErrorRecord{"selfcheck_failed",
                                       "join temporary runtime for self-check: receiving on a closed channel"}));
}

}  // namespace
}  // namespace orrivel::runtime
