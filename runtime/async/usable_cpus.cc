/*
 * Counts the CPUs the process may use. The affinity mask gives the starting count, and the cpu.max
 * quota of the process's cgroup v2, then of each cgroup above it, may lower it. usable_cpus keeps
 * the result in a function-local static. The parsing helpers take text rather than paths, so the
 * rules can be tested without the file system. Only read_file, cpus_in_affinity_mask and
 * cpus_allowed_by_cgroups read system state.
 */
#include "async/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace orvalin {

namespace {

// A whole number of up to 18 digits at the front of `text` (consumed), or
// nothing.
bool read_number(std::string_view& text, std::uint64_t& out) {
  const char* end = text.data() + text.size();
  // from_chars rejects a leading sign or space and any value that overflows uint64_t. "-200000"
  // and an out-of-range number both count as no number.
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc{} || ptr == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  // A missing or unreadable file gives empty text, which cpus_allowed_by_quota treats as no limit.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t cpus_in_affinity_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // A mask larger than cpu_set_t (over 1024 CPUs), or no answer.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The quotas of the process's cgroup and of every cgroup above it: each
// caps the CPU time of everything below it.
std::size_t cpus_allowed_by_cgroups(std::size_t cpus) {
  const std::string self = read_file("/proc/self/cgroup");
  std::string path(cgroup_v2_path(self));
  // With no "0::" line, or a path not starting with '/', the mask count stands unchanged.
  if (path.empty() || path.front() != '/') return cpus;
  while (true) {
    cpus = cpus_allowed_by_quota(read_file("/sys/fs/cgroup" + path + "/cpu.max"), cpus);
    if (path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    // Goes up one level per pass: "/a/b" becomes "/a", then "/" (a slash at index 0 keeps the
    // root). The loop ends after the root's cpu.max has been read.
    path.resize(slash == 0 ? 1 : slash);
  }
  return cpus;
}

}  // namespace

std::size_t cpus_allowed_by_quota(std::string_view cpu_max, std::size_t cpus) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  if (cpu_max.starts_with("max")) return cpus;
  std::uint64_t quota = 0;
  if (!read_number(cpu_max, quota)) return cpus;
  std::uint64_t period = 100000;
  if (!cpu_max.empty()) {
    if (cpu_max.front() != ' ') return cpus;
    cpu_max.remove_prefix(1);
    if (!read_number(cpu_max, period) || !cpu_max.empty()) return cpus;
  }
  if (period == 0) return cpus;
  // Ceiling division without overflow. 150000/100000 is 1 with remainder 50000, so 2. 1000/100000
  // is 0 with a remainder, so 1. A zero quota gives 0, which the max raises to 1.
  const std::uint64_t allowed = std::max<std::uint64_t>(1, quota / period + (quota % period != 0 ? 1 : 0));
  return allowed < cpus ? static_cast<std::size_t>(allowed) : cpus;
}

std::string_view cgroup_v2_path(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The result is a view into `text`, so the caller must keep that text alive;
    // cpus_allowed_by_cgroups copies it into a string at once.
    if (line.starts_with("0::")) return line.substr(3);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::size_t usable_cpus() {
  // The static is initialized once, and the language makes that initialization thread-safe, so
  // every later call returns the same count without touching the system.
  static const std::size_t count = std::max<std::size_t>(1, cpus_allowed_by_cgroups(cpus_in_affinity_mask()));
  return count;
}

}  // namespace orvalin
