#include "async/blocking_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orvalin {

struct BlockingPool::State {
  explicit State(Options o) : options(o) {}
  const Options options;
  std::mutex mutex;
  std::condition_variable wake;   // idle threads wait here
  std::condition_variable ended;  // the destructor waits here
  std::deque<BlockingJob> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  // Wake-ups handed out and not yet taken. Whoever hands one out counts the
  // thread it wakes as no longer idle, so two jobs queued in a row never
  // count on the same idle thread.
  std::size_t notified = 0;
  bool stopping = false;
};

namespace {

thread_local bool t_pool_thread = false;

using State = BlockingPool::State;

void run_job(BlockingJob& job) {
  try {
    job();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Jobs report their own failures.
  }
}

// Lock held. Waits for a job as an idle thread; false when the thread should
// end (kept idle too long, or the pool stops with nothing queued).
bool wait_for_job(State& s, std::unique_lock<std::mutex>& lock) {
  ++s.idle;
  for (;;) {
    const bool timed_out = s.wake.wait_for(lock, s.options.keep_alive) == std::cv_status::timeout;
    if (s.notified > 0) {
      --s.notified;  // the notifier took this thread off the idle count
      return true;
    }
    if (s.stopping || timed_out) {
      --s.idle;
      return !s.queue.empty();
    }
  }
}

void thread_main(std::shared_ptr<State> s) {
  t_pool_thread = true;
  std::unique_lock lock(s->mutex);
  // Counts the thread out however it leaves, a forced unwind included.
  struct Leaving {
    State& s;
    std::unique_lock<std::mutex>& lock;
    ~Leaving() {
      if (!lock.owns_lock()) lock.lock();
      --s.threads;
      s.ended.notify_all();
    }
  } leaving{*s, lock};
  for (;;) {
    if (!s->queue.empty()) {
      BlockingJob job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // what the job held goes before the lock is taken
      lock.lock();
      continue;
    }
    if (s->stopping || !wait_for_job(*s, lock)) return;
  }
}

}  // namespace

namespace {

BlockingPool::Options at_least_one_thread(BlockingPool::Options o) {
  if (o.max_threads == 0) o.max_threads = 1;
  return o;
}

}  // namespace

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>(at_least_one_thread(options))) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::submit(BlockingJob job) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(job));
    if (s.idle > 0) {
      --s.idle;
      ++s.notified;
      s.wake.notify_one();
      return;
    }
    if (s.threads >= s.options.max_threads) return;  // waits its turn
    ++s.threads;
  }
  try {
    std::thread(thread_main, state_).detach();
  } catch (const std::exception&) {  // refused by the system, or out of memory
    // No new thread. With none at all the first queued job runs here rather
    // than wait for a thread that may never come; otherwise it waits for
    // one of the threads there are.
    BlockingJob first;
    {
      std::lock_guard lock(s.mutex);
      --s.threads;
      if (s.threads == 0 && !s.queue.empty()) {
        first = std::move(s.queue.front());
        s.queue.pop_front();
      }
    }
    if (first) run_job(first);
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t BlockingPool::max_threads() const { return state_->options.max_threads; }

bool BlockingPool::running_in_pool_thread() { return t_pool_thread; }

std::optional<std::size_t> read_thread_bound(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0 || n > kMostBlockingThreads) return std::nullopt;
  return n;
}

BlockingPool& blocking_pool() {
  // Leaked on purpose: its threads may be inside host code when the process
  // exits.
  static BlockingPool* pool = [] {
    std::size_t bound = kDefaultBlockingThreads;
    if (const char* env = std::getenv("ORVALIN_MAX_BLOCKING_THREADS")) {
      bound = read_thread_bound(env).value_or(kDefaultBlockingThreads);
    }
    return new BlockingPool({.max_threads = bound, .keep_alive = std::chrono::seconds(10)});
  }();
  return *pool;
}

}  // namespace orvalin
