// How many CPUs the process may use, for sizing its thread pools: the CPUs
// of its affinity mask (`taskset`, a container's cpuset), fewer when its
// cgroup v2 CPU quota (cpu.max, of its own cgroup or of any cgroup above
// it) allows less, rounded up. Never less than 1.
//
// A pool sized from `std::thread::hardware_concurrency()` (every CPU of the
// machine) puts more busy threads on a small container's CPUs than there
// are CPUs: they preempt one another, and each hand-off between them costs
// a wake-up and a switch.
//
// `usable_cpus()` reads the process's state once, at the first call, and
// returns the same count after; the two helpers below it are the rules,
// with no I/O, for tests.
//
//   const std::size_t workers = std::max<std::size_t>(4, usable_cpus());
//   cpus_allowed_by_quota("150000 100000", 8)  // 2 (1.5 CPUs, rounded up)
//   cpus_allowed_by_quota("max 100000", 8)     // 8 (no quota)
#pragma once

#include <cstddef>
#include <string_view>

namespace orvalin {

// The CPUs the process may use (read once; at least 1).
std::size_t usable_cpus();

// `cpus` lowered to what one cgroup v2 "cpu.max" text allows: "<quota>
// <period>" (microseconds; the period may be missing, then 100000) allows
// ceil(quota / period) CPUs, at least 1; "max ..." allows any number.
// Text that is neither (empty, not numbers, a zero period) leaves `cpus`
// as it is: a quota that cannot be read limits nothing.
std::size_t cpus_allowed_by_quota(std::string_view cpu_max, std::size_t cpus);

// The cgroup v2 path of the process from the text of /proc/self/cgroup:
// the path of its "0::" line ("0::/user.slice/x" -> "/user.slice/x"), or an
// empty view when there is none (cgroup v1 only).
std::string_view cgroup_v2_path(std::string_view proc_self_cgroup);

}  // namespace orvalin
