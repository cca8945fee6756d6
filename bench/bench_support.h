// What several benchmarks set up alike: the guard that keeps them off a developer's own keyring,
// the git repository the status benchmarks list, the trees the file benchmarks read, and the
// `bash -c true` baseline of the shell benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/process.h"

namespace bench_support {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Never against a developer's own keyring: only inside the session that promised a throwaway one.
inline bool throwaway_keyring() {
  return env("ORRIVEL_TEST_KEYRING") == "1" && !env("DBUS_SESSION_BUS_ADDRESS").empty() &&
         env("DBUS_SESSION_BUS_ADDRESS") == env("ORRIVEL_TEST_KEYRING_BUS");
}
inline constexpr const char* kNeedsThrowawayKeyring =
    "needs the throwaway keyring session (ORRIVEL_TEST_KEYRING=1 on its own bus): "
    "run it with scripts/bench.sh";

inline void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  orrivel::process::RunOptions options;
  options.argv = {"/usr/bin/git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  options.stdout_capture.head = 4096;
  auto run = orrivel::process::run(options);
  if (!run || run->exit_code != 0) throw std::runtime_error("fixture git failed");
}

// A repository at `repo` with `files` committed files, a hundred to a directory, and a new
// untracked file in each of the first hundred directories, so that the listing is not empty.
inline void make_listing_repo(const std::filesystem::path& repo, int files) {
  std::filesystem::create_directories(repo);
  git(repo, {"init", "-q", "--initial-branch=main"});
  git(repo, {"config", "user.email", "bench@example.invalid"});
  git(repo, {"config", "user.name", "Bench"});
  for (int i = 0; i < files; ++i) {
    std::filesystem::path file = repo / ("dir" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "content " << i << "\n";
  }
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "files"});
  for (int i = 0; i < 100; ++i) std::ofstream(repo / ("dir" + std::to_string(i)) / "new.txt") << "new\n";
}

// Under `home`: "list" with 500 small files, and "tree", twelve levels of eight 200-line text
// files, one of them on level 11 holding "the needle".
inline void make_file_trees(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "list");
  for (int i = 0; i < 500; ++i) std::ofstream(home / "list" / ("f" + std::to_string(i))) << "x";
  std::filesystem::path deep = home / "tree";
  for (int level = 1; level <= 12; ++level) {
    deep /= "l" + std::to_string(level);
    std::filesystem::create_directories(deep);
    for (int i = 0; i < 8; ++i) {
      std::ofstream out(deep / ("f" + std::to_string(i) + ".txt"));
      for (int line = 0; line < 200; ++line) out << "some ordinary text on line " << line << "\n";
      if (level == 11 && i == 0) out << "the needle\n";
    }
  }
}

// The baseline beside every shell measurement: the same work for a bare `bash -c true`.
inline void time_bash_c_true(benchmark::State& state) {
  orrivel::process::RunOptions options;
  options.argv = {"bash", "-c", "true"};
  options.inherit_env = true;
  for (auto _ : state) {
    auto run = orrivel::process::run(options);
    if (!run || run->exit_code != 0) state.SkipWithError("bash failed");
    benchmark::DoNotOptimize(run);
  }
}

// Mean seconds per iteration of the loop the benchmark ran.
template <class F>
double timed_loop(benchmark::State& state, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? seconds / static_cast<double>(state.iterations()) : 0;
}

// Mean seconds per call of `call` under manual timing: `before` runs untimed ahead of each call
// (re-seeding a file, say), and each call's own time is the iteration's.
template <class Before, class Call>
double manual_loop(benchmark::State& state, Before&& before, Call&& call) {
  double total = 0;
  for (auto _ : state) {
    before();
    const auto start = std::chrono::steady_clock::now();
    call();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
  }
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

// One file of the librarian benchmarks' corpus: about 5,000 bytes of repeated words with a
// paragraph break every few hundred, different for each `i`.
inline std::string librarian_corpus_text(int i) {
  std::string s;
  int word = i;
  while (s.size() < 5000) {
    s += "harbour survey item " + std::to_string(word++ % 977) + " notes";
    s += (s.size() % 400 < 40) ? "\n\n" : " ";
  }
  return s;
}

}  // namespace bench_support
