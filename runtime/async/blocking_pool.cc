#include "async/blocking_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "async/process_generation.h"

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
  // Threads of no pool that hold a place (`Guest`, a job run in place).
  std::size_t guests = 0;
  // Threads and guests in a job whose place is given back (at least one
  // Wait of theirs lives); they do not count under the bound.
  std::size_t waiting = 0;
  // Wake-ups handed out and not yet taken. Whoever hands one out counts the
  // thread it wakes as no longer idle, so two jobs queued in a row never
  // count on the same idle thread.
  std::size_t notified = 0;
  bool stopping = false;

  // The round of stepped work (blocking_pool.h).
  std::deque<std::shared_ptr<Stepped>> steps;
  // Threads serving the round, a serving job queued for a thread counted
  // in: a source queued while one serves wakes nothing.
  std::size_t servers = 0;
  std::size_t in_step = 0;        // of the servers, those inside a step now
  std::uint64_t steps_done = 0;   // steps ended, for the watcher
  bool watcher = false;           // the watching thread lives
  bool watcher_asleep = false;    // it waits without a bound
  std::condition_variable watch;  // the watcher waits here

  // A pool thread's own place.
  static Place place_of(std::shared_ptr<State> s, std::shared_ptr<PlaceRecord> record);
  // A guest's place (blocking_pool.h, "Guests"), empty when none is free
  // or memory runs out; and its end.
  static Place enter_guest(const std::shared_ptr<State>& s) noexcept;
  static void leave_guest(const Place& guest);
};

// One pool thread's place, guarded by its pool's mutex.
struct BlockingPool::PlaceRecord {
  std::size_t waits = 0;  // Waits of the current job that have not ended
  std::uint64_t job = 0;  // jobs the thread has finished; tells a Wait of an earlier job
};

namespace {

using State = BlockingPool::State;
using Place = BlockingPool::Place;

// The place of this thread when it is a pool thread (its scope lasts the
// thread's life in the pool, `thread_main`), and the place it acts for
// otherwise (`ActingFor`'s scope).
struct OwnPlace;
using OwnScope = ThreadScope<const Place, OwnPlace>;
using ActingScope = ThreadScope<const Place, BlockingPool::ActingFor>;

// Lock held. Threads that hold a place and are in a job or about to take
// one: every thread and guest but the idle and the waiting ones.
std::size_t running(const State& s) {
  const std::size_t held = s.threads + s.guests;
  const std::size_t away = s.idle + s.waiting;
  return held > away ? held - away : 0;
}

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

// Lock held, after a job: the waits it began no longer count.
void end_job(State& s, BlockingPool::PlaceRecord& record) {
  if (record.waits > 0) {
    record.waits = 0;
    --s.waiting;
  }
  ++record.job;
}

// What the caller of place_queued_job does once it has unlocked.
enum class Placed { waits, wake_idle, start_thread };

// Lock held. A queued job that no thread is coming for, and a free place:
// counts an idle thread as woken for it (`wake_idle`: the caller notifies
// `wake` after unlocking) or counts a new thread (`start_thread`: the
// caller starts it after unlocking). Otherwise the job waits.
//
// Notifying under the lock woke the idle thread only for it to block on
// the mutex its notifier still held: two wake-ups per job instead of one.
// Notifying after is safe: the thread was counted off the idle ones here,
// and an idle thread takes a wake-up only from `notified`, under the lock,
// so a wake-up that comes late or wakes another idle thread is never lost.
Placed place_queued_job(State& s) {
  if (s.queue.size() <= s.notified || running(s) >= s.options.max_threads) return Placed::waits;
  if (s.idle > 0) {
    --s.idle;
    ++s.notified;
    return Placed::wake_idle;
  }
  ++s.threads;
  return Placed::start_thread;
}

void thread_main(std::shared_ptr<State> s, std::shared_ptr<BlockingPool::PlaceRecord> record);

// Starts a thread counted by place_queued_job; false when the system
// refuses one (the count is taken back).
bool start_thread(const std::shared_ptr<State>& s) {
  try {
    std::thread(thread_main, s, std::make_shared<BlockingPool::PlaceRecord>()).detach();
    return true;
  } catch (const std::exception&) {  // refused by the system, or out of memory
    std::lock_guard lock(s->mutex);
    --s->threads;
    return false;
  }
}

}  // namespace

BlockingPool::Place BlockingPool::State::place_of(std::shared_ptr<State> s, std::shared_ptr<PlaceRecord> record) {
  Place p;
  p.state_ = std::move(s);
  p.record_ = std::move(record);
  return p;
}

namespace {

void thread_main(std::shared_ptr<State> s, std::shared_ptr<BlockingPool::PlaceRecord> record) {
  const Place own = State::place_of(s, record);
  const OwnScope own_scope(own);
  std::unique_lock lock(s->mutex);
  // Counts the thread out however it leaves, a forced unwind included.
  struct Leaving {
    State& s;
    BlockingPool::PlaceRecord& record;
    std::unique_lock<std::mutex>& lock;
    ~Leaving() {
      if (!lock.owns_lock()) lock.lock();
      end_job(s, record);
      --s.threads;
      s.ended.notify_all();
    }
  } leaving{*s, *record, lock};
  for (;;) {
    // A place taken again while the pool was full: this thread is one too
    // many, and leaves rather than start another job past the bound.
    if (running(*s) > s->options.max_threads) return;
    if (!s->queue.empty()) {
      BlockingJob job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // what the job held goes before the lock is taken
      lock.lock();
      end_job(*s, *record);
      continue;
    }
    if (s->stopping || !wait_for_job(*s, lock)) return;
  }
}

// -- Stepped work --------------------------------------------------------------

// Lock held. Sources wait while every serving thread is inside a step:
// the watcher's business.
bool behind_steps(const State& s) { return !s.steps.empty() && s.servers > 0 && s.in_step >= s.servers; }

void serve_steps(const std::shared_ptr<State>& s);
void watch_steps(std::shared_ptr<State> s);

// What to do about the watcher once unlocked.
enum class Watcher { leave, wake, start };

// Lock held. Sources now wait behind steps: a sleeping watcher is woken,
// a missing one started.
Watcher call_watcher(State& s) {
  if (!behind_steps(s)) return Watcher::leave;
  if (!s.watcher) {
    s.watcher = true;
    return Watcher::start;
  }
  if (!s.watcher_asleep) return Watcher::leave;
  s.watcher_asleep = false;
  return Watcher::wake;
}

void apply_watcher(const std::shared_ptr<State>& s, Watcher what) {
  if (what == Watcher::wake) s->watch.notify_one();
  if (what != Watcher::start) return;
  try {
    std::thread(watch_steps, s).detach();
  } catch (const std::exception&) {
    // Refused by the system: the next source behind a step tries again.
    std::lock_guard lock(s->mutex);
    s->watcher = false;
    s->ended.notify_all();  // a destructor may wait for it
  }
}

// Lock held. One more serving thread, as a job of the pool: what the
// caller does once it has unlocked (place_queued_job). Out of memory,
// throws with nothing changed.
Placed add_server(const std::shared_ptr<State>& s) {
  s->queue.push_back([s] { serve_steps(s); });
  ++s->servers;
  return place_queued_job(*s);
}

void start_placed(const std::shared_ptr<State>& s, Placed placed) {
  if (placed == Placed::wake_idle) s->wake.notify_one();
  // A refused thread leaves the job queued for the threads there are.
  if (placed == Placed::start_thread) (void)start_thread(s);
}

// One step of `source`: whether more are left. An exception counts as
// none left (sources report their own failures), except the forced unwind
// that ends the thread.
bool take_step(BlockingPool::Stepped& source) {
  try {
    return source.step();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
}

// A serving job: the round's sources one step each, in turn, until the
// round is empty.
void serve_steps(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  // Counts the server out however it leaves, a forced unwind in a step
  // included (the source in that step stays taken, as a lane's job does).
  struct Serving {
    State& s;
    std::unique_lock<std::mutex>& lock;
    bool in_step = false;
    ~Serving() {
      if (!lock.owns_lock()) lock.lock();
      if (in_step) --s.in_step;
      --s.servers;
    }
  } serving{s, lock};
  while (!s.steps.empty()) {
    std::shared_ptr<BlockingPool::Stepped> source = std::move(s.steps.front());
    s.steps.pop_front();
    ++s.in_step;
    serving.in_step = true;
    // The sources behind this step stay claimable should it last.
    const Watcher watcher = call_watcher(s);
    lock.unlock();
    apply_watcher(state, watcher);
    const bool more = take_step(*source);
    lock.lock();
    serving.in_step = false;
    --s.in_step;
    ++s.steps_done;
    if (!more) {
      // What the source holds goes without the lock.
      lock.unlock();
      source.reset();
      lock.lock();
      continue;
    }
    try {
      s.steps.push_back(std::move(source));
    } catch (const std::bad_alloc&) {
      // No room on the round: this thread finishes the source alone.
      lock.unlock();
      while (take_step(*source)) {
      }
      source.reset();
      lock.lock();
    }
  }
}

// The watching thread: asleep while no source waits behind the steps that
// run; otherwise it looks every `stalled_step` and adds a server when no
// step ended meanwhile.
void watch_steps(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mutex);
  std::uint64_t seen = 0;
  bool looked = false;  // `seen` was read one bound ago
  while (!s->stopping) {
    if (!behind_steps(*s)) {
      looked = false;
      s->watcher_asleep = true;
      const bool timed_out = s->watch.wait_for(lock, s->options.keep_alive) == std::cv_status::timeout;
      // Still asleep after the keep-alive: nobody called; the thread ends
      // (a later source that needs it starts another).
      if (timed_out && s->watcher_asleep && !behind_steps(*s)) break;
      s->watcher_asleep = false;
      continue;
    }
    if (looked && s->steps_done == seen) {
      looked = false;
      Placed placed = Placed::waits;
      try {
        placed = add_server(s);
      } catch (const std::bad_alloc&) {
        // Looked at again after the next bound.
      }
      lock.unlock();
      start_placed(s, placed);
      lock.lock();
      continue;
    }
    seen = s->steps_done;
    looked = true;
    s->watch.wait_for(lock, s->options.stalled_step);
  }
  s->watcher = false;
  s->watcher_asleep = false;
  s->ended.notify_all();
}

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
  state_->watch.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0 && state_->guests == 0 && !state_->watcher; });
}

void BlockingPool::submit_stepped(std::shared_ptr<Stepped> source) {
  State& s = *state_;
  Placed placed = Placed::waits;
  Watcher watcher = Watcher::leave;
  {
    std::lock_guard lock(s.mutex);
    s.steps.push_back(std::move(source));
    if (s.servers == 0) {
      try {
        placed = add_server(state_);
      } catch (...) {
        s.steps.pop_back();
        throw;
      }
    } else {
      // Every server may be inside a step: the watcher makes sure one that
      // lasts does not hold this source up.
      watcher = call_watcher(s);
    }
  }
  start_placed(state_, placed);
  apply_watcher(state_, watcher);
}

void BlockingPool::submit(BlockingJob job) {
  State& s = *state_;
  Placed placed = Placed::waits;
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(job));
    placed = place_queued_job(s);
  }
  if (placed == Placed::waits) return;  // it waits its turn
  if (placed == Placed::wake_idle) {
    s.wake.notify_one();
    return;
  }
  if (start_thread(state_)) return;
  // No new thread. With none at all the first queued job runs here rather
  // than wait for a thread that may never come; otherwise it waits for one
  // of the threads there are. Here it holds a place as a guest does: run
  // uncounted, it let a thread made meanwhile take one more job than the
  // bound allows.
  std::shared_ptr<PlaceRecord> record;
  try {
    record = std::make_shared<PlaceRecord>();
  } catch (const std::bad_alloc&) {
    return;  // left queued for the threads to come
  }
  BlockingJob first;
  {
    std::lock_guard lock(s.mutex);
    if (s.threads == 0 && !s.queue.empty() && running(s) < s.options.max_threads) {
      first = std::move(s.queue.front());
      s.queue.pop_front();
      ++s.guests;
    }
  }
  if (!first) return;
  const Place place = State::place_of(state_, std::move(record));
  struct Leaving {
    const Place& place;
    ~Leaving() { State::leave_guest(place); }
  } leaving{place};
  const ActingFor acting(place);
  run_job(first);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

std::size_t BlockingPool::waiting_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t BlockingPool::serving_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->servers;
}

std::size_t BlockingPool::max_threads() const { return state_->options.max_threads; }

bool BlockingPool::running_in_pool_thread() { return OwnScope::current() != nullptr; }

// -- Places and waits ----------------------------------------------------------

BlockingPool::Place BlockingPool::Place::current() {
  if (const Place* own = OwnScope::current()) return *own;
  if (const Place* acting = ActingScope::current()) return *acting;
  return {};
}

BlockingPool::Wait BlockingPool::Place::wait() const {
  Wait w;
  if (!state_) return w;
  Placed placed = Placed::waits;
  {
    std::lock_guard lock(state_->mutex);
    w.state_ = state_;
    w.record_ = record_;
    w.job_ = record_->job;
    if (record_->waits++ == 0) {
      ++state_->waiting;
      placed = place_queued_job(*state_);
    }
  }
  if (placed == Placed::wake_idle) state_->wake.notify_one();
  // A refused thread leaves the job queued for the threads there are.
  if (placed == Placed::start_thread) (void)start_thread(state_);
  return w;
}

BlockingPool::Wait::Wait(Wait&& other) noexcept
    : state_(std::move(other.state_)), record_(std::move(other.record_)), job_(other.job_) {}

BlockingPool::Wait& BlockingPool::Wait::operator=(Wait&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    record_ = std::move(other.record_);
    job_ = other.job_;
  }
  return *this;
}

void BlockingPool::Wait::end() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // A wait of a job that has ended was ended with it.
    if (record_->job == job_ && record_->waits > 0 && --record_->waits == 0) --state_->waiting;
  }
  state_.reset();
  record_.reset();
}

// -- Guests --------------------------------------------------------------------

BlockingPool::Place BlockingPool::State::enter_guest(const std::shared_ptr<State>& s) noexcept {
  std::shared_ptr<PlaceRecord> record;
  try {
    record = std::make_shared<PlaceRecord>();
  } catch (const std::bad_alloc&) {
    return {};
  }
  {
    std::lock_guard lock(s->mutex);
    // A job queued that no woken thread is coming for may wait for a place:
    // it keeps its turn. (One a new thread is starting for counts too; the
    // guest then waits its turn for nothing, which costs a thread, not the
    // bound.)
    if (s->queue.size() > s->notified || running(*s) >= s->options.max_threads) return {};
    ++s->guests;
  }
  return place_of(s, std::move(record));
}

void BlockingPool::State::leave_guest(const Place& guest) {
  State& s = *guest.state_;
  Placed placed = Placed::waits;
  {
    std::lock_guard lock(s.mutex);
    end_job(s, *guest.record_);
    --s.guests;
    // The place goes to the job queued first, if one waits for it.
    placed = place_queued_job(s);
    s.ended.notify_all();  // a destructor may wait for it
  }
  start_placed(guest.state_, placed);
}

BlockingPool::Guest::Guest(BlockingPool& pool) noexcept : place_(State::enter_guest(pool.state_)) {
  if (place_) acting_.emplace(place_);
}

BlockingPool::Guest::~Guest() {
  if (!place_) return;
  acting_.reset();
  State::leave_guest(place_);
}

// -- The process-wide pool -----------------------------------------------------

std::expected<std::size_t, std::string> read_thread_bound(std::string_view text) {
  // At most six digits: no overflow, and a longer number is out of range.
  bool whole = !text.empty() && text.size() <= 6;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      whole = false;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (whole && n >= 1 && n <= kMostBlockingThreads) return n;
  std::string error(blocking_pool_texts::kBoundVariable);
  error += blocking_pool_texts::kBoundIs;
  error += text;
  error += blocking_pool_texts::kBoundMustBe;
  return std::unexpected(std::move(error));
}

const std::expected<std::size_t, std::string>& process_thread_bound() {
  static const std::expected<std::size_t, std::string> bound = []() -> std::expected<std::size_t, std::string> {
    // The name is a literal: its view ends with the literal's NUL.
    const char* env = std::getenv(blocking_pool_texts::kBoundVariable.data());
    if (env == nullptr) return kDefaultBlockingThreads;
    return read_thread_bound(env);
  }();
  return bound;
}

BlockingPool& blocking_pool() {
  // Leaked on purpose: its threads may be inside host code when the process
  // exits. One per process: a forked child, which has none of the parent's
  // threads, makes its own and never touches the parent's.
  static constinit PerProcess<BlockingPool> pool;
  return pool.get([] {
    return new BlockingPool({
        .max_threads = process_thread_bound().value_or(kDefaultBlockingThreads),
        .keep_alive = std::chrono::seconds(10),
    });
  });
}

}  // namespace orvalin
