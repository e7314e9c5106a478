#include "gil_handoff.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "async/blocking_pool.h"
#include "async/task_runtime.h"
#include "http/curl_loop.h"
#include "py_ref.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace orvalin::py {
namespace {

using Clock = std::chrono::steady_clock;

// A holder that took the gate longer ago than this is in a long call (or
// waits for a lock that someone else holds for long): waiting awake for it
// would only burn a core.
constexpr std::int64_t kShortCallNs = 100'000;
// The most a worker waits awake in all, however many short calls pass.
constexpr std::int64_t kAwakeWaitNs = 200'000;

// At most this many threads wait awake at once; the others go straight to
// the lock. Hundreds of blocking-pool threads may want the lock together
// (as many runs call their tools at once), and all of them spinning would
// take the cores from the holder and from the engine's workers.
constexpr int kMostAwake = 4;

// When the gate was taken (steady clock, ns), or 0 while it is free.
std::atomic<std::int64_t> gate_taken_at{0};
// The threads waiting awake for the gate now.
std::atomic<int> awake_waiters{0};

// A forked child has none of the parent's workers: the gate is free there,
// whoever held it or waited for it at the fork. Registered when the library
// is loaded.
void gate_after_fork_in_child() noexcept {
  gate_taken_at.store(0, std::memory_order_relaxed);
  awake_waiters.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const bool gate_fork_handler = pthread_atfork(nullptr, nullptr, gate_after_fork_in_child) == 0;

// Gives back the thread state a blocking-pool thread adopted, when the
// thread ends (an idle one does). Not once the interpreter runs its exit
// hooks: then the state is left, as references are (py_ref.h).
void release_adopted_state() {
  python_entries.fetch_add(1);
  if (!python_shutting_down.load()) {
    PyEval_RestoreThread(PyGILState_GetThisThreadState());
    PyGILState_Release(PyGILState_UNLOCKED);  // the adoption's level: the state goes, the lock with it
  }
  python_entries.fetch_sub(1);
}

struct WorkerThread {
  bool checked = false;
  bool worker = false;  // passes through the gate
  bool ends = false;  // a blocking-pool thread, which ends when idle
  int depth = 0;

  ~WorkerThread() {
    if (worker && ends) release_adopted_state();
  }
};
thread_local WorkerThread this_thread;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A spin-wait hint to the core; not POSIX pause(), which sleeps until a signal.
void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// A worker keeps the thread state made here for its life: one extra level
// of PyGILState_Ensure that is never released, with the lock given back at
// once, so the thread's later Ensure/Release pairs find the state in place.
void adopt_state() {
  PyGILState_Ensure();
  PyEval_SaveThread();
}

// Whether the thread is a worker (and then adopts a state). An HTTP I/O
// thread adopts one too, for the host calls it runs away from its loop
// (http/curl_loop.cc), but is no worker: it never ends, and it stays out
// of the gate (gil_handoff.h).
bool adopt_if_worker(WorkerThread& t) {
  if (PyGILState_GetThisThreadState() != nullptr) return false;  // Python's own thread
  if (http::CurlLoop::on_io_thread()) {
    adopt_state();
    return false;
  }
  t.ends = BlockingPool::running_in_pool_thread();
  if (!t.ends && !task_pool().get_executor().running_in_this_thread()) return false;
  adopt_state();
  return true;
}

bool try_take() {
  if (gate_taken_at.load(std::memory_order_relaxed) != 0) return false;
  std::int64_t free = 0;
  return gate_taken_at.compare_exchange_strong(free, now_ns(), std::memory_order_acquire, std::memory_order_relaxed);
}

}  // namespace

WorkerGate enter_worker_gate() {
  // The lock may be held for long: the other tasks of a batch this thread
  // runs go to other workers rather than wait for it (task_runtime.h).
  hand_back_caught_work();
  WorkerThread& t = this_thread;
  if (!t.checked) {
    t.checked = true;
    t.worker = adopt_if_worker(t);
  }
  if (!t.worker) return WorkerGate::none;
  if (t.depth++ > 0) return WorkerGate::nested;
  if (try_take()) return WorkerGate::holding;
  if (awake_waiters.fetch_add(1, std::memory_order_relaxed) >= kMostAwake) {
    awake_waiters.fetch_sub(1, std::memory_order_relaxed);
    return WorkerGate::passed;
  }
  struct Awake {
    ~Awake() { awake_waiters.fetch_sub(1, std::memory_order_relaxed); }
  } awake;
  const std::int64_t start = now_ns();
  for (unsigned spins = 0;; ++spins) {
    if (try_take()) return WorkerGate::holding;
    cpu_pause();
    if (spins % 64 != 63) continue;
    const std::int64_t now = now_ns();
    const std::int64_t taken = gate_taken_at.load(std::memory_order_relaxed);
    if (now - start > kAwakeWaitNs || (taken != 0 && now - taken > kShortCallNs)) return WorkerGate::passed;
  }
}

void leave_worker_gate(WorkerGate gate) {
  if (gate == WorkerGate::none) return;
  --this_thread.depth;
  if (gate == WorkerGate::holding) gate_taken_at.store(0, std::memory_order_release);
}

}  // namespace orvalin::py
