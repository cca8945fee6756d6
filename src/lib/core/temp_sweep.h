// Temporary files that killed writers left behind. Every durable write of this program goes
// through a temporary file beside its target; a writer killed before its rename leaves that file
// for good (the device identity's holds a private key, the runtime configuration's can be large).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::setup {

// The name is one of this program's own temporary names: "<name>.tmp-<16 hex>" (the durable
// write), ".<name>.<12 hex>.tmp" (the runtime configuration), ".<name>.<uuid>.tmp" (the
// rotation records), ".<name>.<pid>.<uuid>.tmp" (the device identity, the standing grant).
bool is_own_temp_name(std::string_view name);
// The channel history's "<key>.<pid>.<n>.tmp" (decimal pid and counter).
bool is_history_temp_name(std::string_view name);
// One of the fixed names earlier writers used in a folder: an exact name, where each "#" stands
// for one lower-case hex digit (so "st_############.tmp" is a task id's temporary).
bool is_earlier_temp_name(std::string_view name, const std::vector<std::string>& earlier_names);
// The updater's temporary beside the AppImage `image_name`: ".<image_name>.update-<16 hex>".
bool is_update_temp_name(std::string_view name, std::string_view image_name);

// A folder the sweep looks in, with what else than this program's own names is stale there.
struct SweepDir {
  std::filesystem::path path;
  // The fixed temporary names that writers used here before each got a name of its own.
  std::vector<std::string> earlier_names{};
  bool history = false;  // the channel history's names too
};

// Where the sweep looks: the data directory and those of its subdirectories that this program
// writes records into (each saved skill's, agent's and job's folder too), and the AppImage's
// directory when it runs from one.
std::vector<SweepDir> temp_sweep_dirs();

// Removes, in each directory (not below it), the regular files of these names that belong to
// this user and were last written before `older_than`; links and everything else stay. Gives the
// number removed; a directory that cannot be read is skipped.
std::size_t sweep_stale_temps(const std::vector<SweepDir>& dirs, std::chrono::system_clock::time_point older_than);

// When this process started (read once, at load).
std::chrono::system_clock::time_point process_start_time();

}  // namespace orrivel::setup
