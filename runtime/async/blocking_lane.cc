#include "async/blocking_lane.h"

#include <cxxabi.h>

namespace orvalin {

namespace {

// Runs one of a lane's jobs with `resume` as the thread's catch (claimed by
// the call job that starts under it), then lets the job go.
void run_lane_job(BlockingJob& job, detail::LaneResume& resume) {
  detail::LaneResumeScope scope(resume);
  try {
    job();
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended; the lane stays taken, as it is
  } catch (...) {
    // Jobs report their own failures.
  }
  job = nullptr;
}

}  // namespace

std::shared_ptr<BlockingLane> BlockingLane::make(BlockingPool& pool) { return std::make_shared<BlockingLane>(pool); }

bool BlockingLane::queue(BlockingJob& job, bool& refused) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    job = nullptr;  // destroyed unrun, outside the lock
    refused = true;
    return false;
  }
  jobs_.push_back(std::move(job));
  return !std::exchange(scheduled_, true);  // else a drain or the round takes it
}

bool BlockingLane::post(BlockingJob job) {
  bool refused = false;
  if (!queue(job, refused)) return !refused;
  // A thread that offers its seat runs the drain itself once its work
  // waits (blocking_lane.h, `LaneSeat`).
  if (LaneSeat* seat = ThreadScope<LaneSeat>::current(); seat != nullptr && !seat->lane_) {
    seat->lane_ = shared_from_this();
    return true;
  }
  schedule();
  return true;
}

void BlockingLane::schedule() {
  try {
    pool_.submit([self = shared_from_this()] { self->drain(); });
  } catch (...) {
    // Out of memory: no drain was scheduled. The jobs stay queued and the
    // next post schedules one; a lane left marked would take no job again.
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    throw;
  }
}

void LaneSeat::run() {
  if (!lane_) return;
  // The drain makes host calls: here only in a place under the pool's
  // bound, taken as a guest. Run uncounted, it let one more host call run
  // at once than the bound allows for every thread that ran a seat.
  BlockingPool::Guest guest(lane_->pool_);
  if (!guest) {
    release();  // the drain waits its turn on the pool
    return;
  }
  std::shared_ptr<BlockingLane> lane = std::move(lane_);
  lane->drain();
}

void LaneSeat::release() noexcept {
  std::shared_ptr<BlockingLane> lane = std::move(lane_);
  if (!lane) return;
  try {
    lane->schedule();
  } catch (...) {
    // Unscheduled again (schedule's own fallback): the next post retries.
  }
}

bool BlockingLane::post_short(BlockingJob job) {
  bool refused = false;
  if (!queue(job, refused)) return !refused;
  try {
    // Aliased to the lane's own hold: no block of its own.
    pool_.submit_stepped(std::shared_ptr<BlockingPool::Stepped>(shared_from_this(), this));
  } catch (...) {
    // As in post.
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    throw;
  }
  return true;
}

bool BlockingLane::step() {
  BlockingJob job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) {
      scheduled_ = false;  // closed meanwhile
      return false;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
  }
  detail::LaneResume resume;
  run_lane_job(job, resume);
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    more = !jobs_.empty();
    if (!more) scheduled_ = false;
  }
  // A task that the job resumed goes on elsewhere: the round's other lanes
  // do not wait for it.
  resume.caught.release_or_run();
  return more;
}

std::size_t BlockingLane::backlog() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + (running_ ? 1 : 0);
}

void BlockingLane::close() {
  std::deque<BlockingJob> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
}

bool BlockingLane::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void BlockingLane::drain() {
  // Ends after the scope below: work still kept then goes to the pool.
  detail::LaneResume resume;
  {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
      BlockingJob job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      lock.unlock();
      resume.claimed = false;
      run_lane_job(job, resume);
      lock.lock();
      running_ = false;
      if (resume.caught && !jobs_.empty()) {
        // The task goes on elsewhere rather than wait for the next host call.
        lock.unlock();
        resume.caught.release_or_run();
        lock.lock();
      }
    }
    scheduled_ = false;
  }
  // The lane is free (a new job gets a drain of its own); this thread has
  // nothing else to do.
  resume.caught.run();
}

asio::awaitable<void> keep_up_with(std::shared_ptr<BlockingLane> lane, std::size_t backlog) {
  if (!lane || lane->backlog() <= backlog) co_return;
  (void)co_await run_blocking_on(std::move(lane), [] { return true; });
}

}  // namespace orvalin
