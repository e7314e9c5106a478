#include "http/curl_loop.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "async/blocking_lane.h"
#include "async/process_generation.h"
#include "async/task_runtime.h"
#include "async/thread_scope.h"
#include "async/usable_cpus.h"
#include "http/internal/drive_role.h"
#include "http/internal/socket_watch.h"
#include "http/internal/transfer_state.h"

namespace orvalin::http {

namespace {

// Commands carried out on their caller's thread (a test seam).
std::atomic<std::uint64_t> g_run_in_place{0};

// Set on a loop's thread for its life (`CurlLoop::on_io_thread`).
thread_local bool t_io_thread = false;

// Idle time in force, in seconds (a test may shorten it).
std::atomic<long> g_idle_seconds = static_cast<long>(kIdleConnectionTime.count());

// The sweeping transfer's unix socket path: longer than any such path can be
// (108 bytes on Linux), so the transfer fails before it makes a socket.
// Never destroyed, like the loops: an I/O thread may make its sweeper while
// the process exits and destroys its statics.
const std::string& unreachable_socket_path() {
  static const std::string* const path = new std::string(200, 'x');
  return *path;
}

// The easy handle of a loop's sweeps, freed with its loop (never, in fact).
struct SweepEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Command {
  enum Kind { Add, Abort, Resume } kind;
  std::shared_ptr<detail::Transfer> transfer;
};

// The loop's state. Made once and never destroyed: the thread runs until the
// process ends, and destroying the multi handle under it at exit would race.
//
// libcurl is driven through its socket interface: it tells the loop which
// sockets to watch (`sockets_`) and when its next timer is due
// (`on_timer`); the loop waits on an epoll set of those sockets plus an
// eventfd that commands ring, and hands each ready socket to
// `curl_multi_socket_action`. A wake-up thus costs the sockets that are
// ready, not every transfer in flight, which keeps a thousand streams at
// once cheap.
//
// Idle connections: libcurl closes the cached connections that have been
// idle longer than a transfer's CURLOPT_MAXAGE_CONN only when a transfer
// looks for a connection (at most once a second), and has no call that does
// it on its own. So when the oldest idle connection may have reached the
// idle time, the loop adds a transfer of its own that looks for one and then
// fails at once without touching the network (`sweep`). Connections in use
// are never looked at. Ending a transfer only marks the turn; the sweep time
// is computed once per turn of the loop.
//
// The consumers whose doorbells a driver's turn rings are caught in one
// batch (`TaskWorkCatch::Keep::batch`) and handed to the task pool after
// the turn as one piece of work: with hundreds of streams on a loop, most
// turns ring several, and one worker woken for all of them costs one
// thread switch where each ring cost one.
//
// Two threads take turns at driving the loop: one holds the driver role
// and waits for the sockets, the other waits for the role. When a turn
// rings the doorbell of the only transfer the loop holds (or of one that
// just ended, leaving none), the driver runs the consumer's work itself
// (`TaskWorkCatch`) rather than wake a worker for it and go back to sleep:
// a response then costs one thread wake-up, not two. It leaves the loop
// meanwhile, which delays no other transfer, since there is none; a
// command that comes from another thread while it is away hands the role
// to the waiting thread, which drives the loop until the first one is back
// and then waits for the role in its turn. Who holds the role, and every
// read and write of its hand-over, are `role_`'s (http/internal/drive_role.h,
// whose header holds the protocol's table); the loop decides only what
// leaving needs of the transfers (`may_leave`).
class Loop {
 public:
  Loop(CURLM* multi, int epoll_fd, int wake_fd)
      : multi_(multi), epoll_fd_(epoll_fd), wake_fd_(wake_fd), sockets_(epoll_fd), role_(wake_fd) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, connection_limit_);
  }

  void submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    // Wakes the driver, or hands the role over when it is away.
    role_.queued();
  }

  // Carries out `command` on the calling thread, when no other thread drives
  // the loop at this moment: the consumer that starts its transfer sends the
  // request itself (and so for a resume or an abort), instead of waking the
  // I/O thread to do it. False, with `command` untouched, when the loop is
  // being driven (the caller then queues it with `submit`). The libcurl
  // work done here is the transfer's start: a connection taken from the
  // cache or opened, the request written; whatever comes back is the I/O
  // thread's. Throws `std::bad_alloc` only when an added transfer could not
  // be kept (the consumer's `post` then fails with it).
  bool run_here(Command& command) {
    if (Driving::on_this_thread()) return false;  // never twice on one thread
    std::unique_lock lock(drive_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    bool wake_thread = false;
    bool driver_away = false;
    {
      Driving driving(*this);
      handle(command);  // throws only before the loop keeps the transfer
      try {
        // Adding or resuming sets libcurl's timer to "now": run it here,
        // which starts the transfer, rather than in the I/O thread's turn.
        for (int i = 0; i < kDueActionsHere && timer_due(); ++i) run_timer();
        end_turn();
      } catch (const std::bad_alloc&) {
        wake_thread = true;  // the I/O thread tries again what is left
      }
    }
    // The I/O thread sleeps until a time computed before: it must look
    // again when libcurl's timer or a sweep is now due sooner.
    wake_thread = wake_thread || !owed_.empty() || next_due() < asleep_until_;
    // Read under the drive lock, which the driver holds when it leaves: a
    // transfer added before that kept it here.
    driver_away = role_.must_hand_over();
    lock.unlock();
    g_run_in_place.fetch_add(1, std::memory_order_relaxed);
    if (wake_thread) role_.wake();
    // Nobody waits for the sockets: the other thread takes the role.
    if (driver_away) role_.hand_over();
    return true;
  }

  // The life of each of the loop's two threads: it waits for the driver
  // role, then turns the loop until the role is taken from it.
  void run() {
    t_io_thread = true;
    std::vector<Command> commands;
    std::array<epoll_event, 256> events{};
    while (true) {
      role_.take();
      bool holding = true;
      while (holding) {
        // No exception may end the thread, which would end the process: a
        // turn that ran out of memory is left where it stands (the
        // commands it had not handled are dropped, so a transfer may stall
        // until its consumer gives it up) and the next turn goes on.
        try {
          turn(commands, events, holding);
        } catch (const std::bad_alloc&) {
          commands.clear();
        }
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Lets the rings of a driver's turn be caught in `caught` (drive lock
  // held).
  class Catching {
   public:
    Catching(Loop& loop, TaskWorkCatch& caught) : loop_(loop) {
      loop_.turn_catch_ = &caught;
      loop_.caught_for_ = nullptr;
    }
    ~Catching() { loop_.turn_catch_ = nullptr; }
    Catching(const Catching&) = delete;
    Catching& operator=(const Catching&) = delete;

   private:
    Loop& loop_;
  };

  // Marks the calling thread as the one driving this loop (`drive_` held):
  // the transfers' callbacks that run meanwhile owe their rings to the loop
  // (its scope of the owed list, transfer_state.h).
  class Driving {
   public:
    explicit Driving(Loop& loop) noexcept : owing_(loop.owed_) {}
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

    // Whether the calling thread drives a loop now (any loop).
    static bool on_this_thread() noexcept {
      return ThreadScope<detail::Transfer::OwedRings>::current() != nullptr;
    }

   private:
    ThreadScope<detail::Transfer::OwedRings> owing_;
  };

  // Whether the loop holds no transfer but perhaps `t`.
  bool alone(const detail::Transfer* t) const {
    return active_.empty() || (active_.size() == 1 && active_.front().get() == t);
  }

  // Rings the doorbells owed. In a driver's turn, the consumers' work that
  // the rings resume is caught (`TaskWorkCatch`) and handed to the pool
  // after the turn as one batch: one worker resumes them all. When the
  // turn caught the work of the only transfer the loop holds (or held)
  // alone, the driver may run it itself instead (`may_leave`).
  void ring_owed_rings() {
    TaskWorkCatch* c = turn_catch_;
    if (c == nullptr || owed_.empty()) {
      detail::Transfer::ring_owed(owed_);
      return;
    }
    const detail::Transfer* lone = owed_.size() == 1 && alone(owed_.front().get()) ? owed_.front().get() : nullptr;
    const std::size_t before = c->size();
    {
      auto armed = c->arm();
      detail::Transfer::ring_owed(owed_);
    }
    // A ring whose consumer was not idle catches nothing and changes
    // nothing.
    if (c->size() != before) caught_for_ = before == 0 && c->size() == 1 ? lone : nullptr;
  }

  // End of a turn that caught consumers' work (drive lock held): whether
  // the driver may leave to run it. Only when it caught one consumer's
  // work, the loop holds no transfer but that consumer's and owes no ring;
  // then the role decides (no command waiting, the other thread waiting
  // for the role) and marks it away.
  bool may_leave() {
    if (caught_for_ == nullptr || !owed_.empty() || !alone(caught_for_)) return false;
    return role_.leave();
  }

  // Runs the caught work on this thread, away from the loop, then comes
  // back: `holding` is false when the role was handed over meanwhile.
  //
  // The work's first host call (a tool the consumer calls once its answer
  // ended) schedules its task's blocking lane: this thread keeps that drain
  // (`LaneSeat`, async/blocking_lane.h) and runs it after the work, still
  // away, when the loop then holds no transfer, rather than wake a thread
  // of the blocking pool and go back to sleep; in a place under that
  // pool's bound, so with none free the drain goes to the pool after all
  // and waits its turn there. Nothing waits for this
  // thread meanwhile: the loop had no transfer to drive, and any command
  // (from another thread, or from the host call itself, which may wait
  // for it) hands the role to the loop's other thread (`DriveRole`). That
  // thread cannot leave the loop while this one is away, since leaving
  // needs the other thread waiting for the role: at most one thread of a
  // loop runs host calls, and never the one that drives it. The task the
  // lane resumes afterwards (the request that follows the tool) runs here
  // too, away, and comes back to drive its response.
  void run_away(TaskWorkCatch& caught, bool& holding) {
    detail::DriveRole::Away away(role_, holding);
    LaneSeat seat;
    {
      LaneSeat::Offered offered(seat);
      caught.run();
    }
    if (!seat) return;
    bool idle = false;
    {
      std::lock_guard lock(drive_);
      idle = active_.empty();
    }
    if (idle) {
      seat.run();
    } else {
      seat.release();
    }
  }

  // One turn of the loop: the ready sockets, the commands, the timer, the
  // transfers that ended, and then perhaps the consumer work it caught.
  // `drive_` is held for all but the wait and that work, so a consumer
  // that finds the loop free between two waits starts its own transfer
  // (`run_here`). `holding` becomes false when the role is handed over.
  void turn(std::vector<Command>& commands, std::array<epoll_event, 256>& events, bool& holding) {
    int timeout = 0;
    {
      std::lock_guard lock(drive_);
      timeout = wait_ms();
      // What the wait was computed from, not its rounded end: a consumer
      // wakes the thread only for timed work due sooner than that.
      asleep_until_ = owed_.empty() ? next_due() : Clock::now();
    }
    const int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    // Work caught and not run goes to the pool once the drive lock is let
    // go, also when the drive runs out of memory.
    TaskWorkCatch caught(TaskWorkCatch::Keep::batch);
    const bool leave = drive(ready, commands, events, caught);
    if (!caught) return;
    if (!leave) {
      caught.release();
      return;
    }
    run_away(caught, holding);
  }

  // The turn's work after the wait, under the drive lock. True when the
  // driver may leave to run the consumer work it caught (`may_leave`).
  bool drive(int ready, std::vector<Command>& commands, std::array<epoll_event, 256>& events, TaskWorkCatch& caught) {
    std::lock_guard lock(drive_);
    Driving driving(*this);
    Catching catching(*this, caught);
    // Awake: whatever a consumer changes from now on is seen before the
    // next wait is computed.
    asleep_until_ = Clock::time_point::min();
    bool woken = false;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        woken = true;
        continue;
      }
      int mask = 0;
      if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi_, fd, mask, &running);
      // Each consumer this socket's data changed is woken once, now, with
      // everything the action brought (head, pieces, end) in its mailbox,
      // rather than once per callback or only after every ready socket.
      collect_finished();
      ring_owed_rings();
    }
    if (woken) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      // Cleared before the commands are taken: a command queued after the
      // swap rings again.
      role_.looked();
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
      }
      for (auto& c : commands) handle(c);
      commands.clear();
    }
    if (timer_due()) run_timer();
    end_turn();
    return caught && may_leave();
  }

  // Past the idle time, so that libcurl, whose clock was read just before
  // ours, sees a whole idle time.
  static constexpr auto kSweepMargin = std::chrono::milliseconds(100);
  // Between two sweeps: libcurl looks at its idle connections at most once a
  // second, and skips a look that comes sooner.
  static constexpr auto kSweepSpacing = std::chrono::milliseconds(1100);
  // A transfer added this recently may have made libcurl skip a sweep's look.
  static constexpr auto kRecentAdd = std::chrono::seconds(2);
  // How soon a turn tries again the rings it owes.
  static constexpr int kOwedRingRetryMs = 10;
  // At most this many due timer actions in a consumer's `run_here`: the
  // start of a transfer takes one or two; the I/O thread does the rest.
  static constexpr int kDueActionsHere = 4;

  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* self, void* /*socket_data*/) {
    // No exception may cross libcurl, which is C: out of memory, libcurl
    // is told the callback failed.
    try {
      static_cast<Loop*>(self)->sockets_.update(easy, fd, what);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    return 0;
  }

  static int timer_callback(CURLM* /*multi*/, long timeout_ms, void* self) {
    static_cast<Loop*>(self)->on_timer(timeout_ms);
    return 0;
  }

  // libcurl's one timer: -1 removes it, 0 means as soon as possible.
  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.reset();
    } else {
      timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
  }

  bool timer_due() const { return timer_ && *timer_ <= Clock::now(); }

  // libcurl's timer is due: its action, once.
  void run_timer() {
    timer_.reset();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }

  // The end of a turn of whichever thread drives the loop: finished
  // transfers handed back, the doorbells owed rung, and the idle
  // connections looked after when transfers ended or were added.
  void end_turn() {
    collect_finished();
    ring_owed_rings();
    if (released_ || added_ || sweep_at_) after_turn();
  }

  // When the loop next has timed work: libcurl's timer or the next sweep.
  Clock::time_point next_due() const {
    Clock::time_point due = Clock::time_point::max();
    if (timer_) due = *timer_;
    if (sweep_at_) due = std::min(due, *sweep_at_);
    return due;
  }

  // How long epoll may wait: until libcurl's timer or the next sweep,
  // rounded up so that it is due when the wait ends, or for ever (commands
  // ring the eventfd).
  int wait_ms() const {
    // Rings a turn could not make for lack of memory are tried again soon.
    if (!owed_.empty()) return kOwedRingRetryMs;
    if (!timer_ && !sweep_at_) return -1;
    const auto left = next_due() - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000 * 60 ? 1000 * 60 : static_cast<int>(ms);
  }

  void handle(Command& c) {
    detail::Transfer* t = c.transfer.get();
    switch (c.kind) {
      case Command::Add:
        add(std::move(c.transfer));
        break;
      case Command::Abort:
        if (is_active(t)) {
          // Its sockets leave the epoll set while they are open: libcurl
          // closes one whose connection is still being made before it
          // sends the removal (internal/socket_watch.h).
          sockets_.removing(t->easy());
          curl_multi_remove_handle(multi_, t->easy());
          sockets_.removed();
          t->release_handle();
          (void)drop(t);
          released_ = true;
          follow_connection_limit();
        }
        break;
      case Command::Resume:
        if (is_active(t)) {
          t->resuming();
          // May run the write callback at once with the data held back; the
          // transfer's sockets are watched again through libcurl's timer.
          curl_easy_pause(t->easy(), CURLPAUSE_CONT);
        }
        break;
    }
  }

  void add(std::shared_ptr<detail::Transfer> t) {
    // Kept before libcurl gets the handle: running out of memory here
    // leaves libcurl nothing it could use after the transfer is gone.
    detail::Transfer* raw = t.get();
    keep(std::move(t));
    // Adding sets libcurl's timer to "now": the next turn of the loop starts
    // the transfer.
    if (CURLMcode rc = curl_multi_add_handle(multi_, raw->easy()); rc != CURLM_OK) {
      std::shared_ptr<detail::Transfer> refused = drop(raw);
      refused->fail(std::string("the request could not be started: ") + curl_multi_strerror(rc));
      return;
    }
    added_ = true;
    follow_connection_limit();
  }

  // The active transfers are listed in a vector, each knowing its place
  // (`Transfer::active_slot`): adding and ending one allocates nothing,
  // where a map paid a node per transfer.
  bool is_active(const detail::Transfer* t) const {
    const std::size_t slot = t->active_slot();
    return slot < active_.size() && active_[slot].get() == t;
  }

  // Lists `t`; throws `std::bad_alloc` with nothing changed.
  void keep(std::shared_ptr<detail::Transfer> t) {
    t->set_active_slot(active_.size());
    active_.push_back(std::move(t));
  }

  // Takes the active `t` off the list; the last one takes its place.
  std::shared_ptr<detail::Transfer> drop(detail::Transfer* t) {
    const std::size_t slot = t->active_slot();
    std::shared_ptr<detail::Transfer> out = std::move(active_[slot]);
    if (slot + 1 != active_.size()) {
      active_[slot] = std::move(active_.back());
      active_[slot]->set_active_slot(slot);
    }
    active_.pop_back();
    out->set_active_slot(detail::Transfer::kNotActive);
    return out;
  }

  // The connections libcurl keeps: four per transfer in flight (libcurl's
  // own rule, so that a crowd's connections all stay for its next turn),
  // and never fewer than the idle ones kept between crowds.
  void follow_connection_limit() {
    const long limit = std::max(kIdleConnectionsPerThread, 4 * static_cast<long>(active_.size()));
    if (limit == connection_limit_) return;
    connection_limit_ = limit;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limit);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->easy_handle == sweeper_.get()) {
        curl_multi_remove_handle(multi_, sweeper_.get());
        sweeping_ = false;
        continue;
      }
      detail::Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      const CURLcode result = msg->data.result;
      // A handle in the multi handle belongs to an active transfer, which
      // lives as long as it is listed.
      if (raw == nullptr || !is_active(raw)) continue;
      std::shared_ptr<detail::Transfer> t = drop(raw);
      curl_multi_remove_handle(multi_, t->easy());
      released_ = true;
      detail::Transfer::Next next = detail::Transfer::Next::Done;
      try {
        next = t->finish(result);
      } catch (const std::bad_alloc&) {
        t->end_out_of_memory();
      }
      if (next == detail::Transfer::Next::AddAgain) add(std::move(t));
    }
    follow_connection_limit();
  }

  // After a turn that ended or added transfers, or with a sweep pending.
  void after_turn() {
    const Clock::time_point now = Clock::now();
    const auto idle = std::chrono::seconds(g_idle_seconds.load(std::memory_order_relaxed));
    if (added_) last_add_ = now;
    if (released_) {
      if (!releases_.empty() && now - releases_.back().first < kSweepSpacing) {
        releases_.back().last = now;
      } else {
        releases_.push_back({now, now});
      }
      // An earlier sweep stays (it schedules the next one when it runs);
      // a later one comes forward (a test shortened the idle time).
      const Clock::time_point due = now + idle + kSweepMargin;
      if (!sweep_at_ || due < *sweep_at_) sweep_at_ = due;
    }
    added_ = released_ = false;
    if (sweep_at_ && *sweep_at_ <= now) sweep(now, idle);
  }

  // Closes, through libcurl, every idle connection that has waited the idle
  // time, then sets the next sweep: soon again when a transfer added lately
  // may have made libcurl skip this look (while transfers keep coming, once
  // per spacing: a look costs a few microseconds), else when the connections
  // of the oldest span left will have waited as long. None when every
  // connection that ended is gone or in use again.
  void sweep(Clock::time_point now, std::chrono::seconds idle) {
    if (!start_sweeper(idle)) {
      sweep_at_ = now + kSweepSpacing;
      return;
    }
    while (!releases_.empty() && releases_.front().last + idle + kSweepMargin <= now) releases_.pop_front();
    if (last_add_ + kRecentAdd > now) {
      sweep_at_ = now + kSweepSpacing;
    } else if (!releases_.empty()) {
      sweep_at_ = std::max(releases_.front().last + idle + kSweepMargin, now + kSweepSpacing);
    } else {
      sweep_at_.reset();
    }
  }

  // Adds the sweeping transfer: it asks libcurl for a connection (libcurl
  // then closes the idle ones older than its maximum age), never reuses or
  // makes one, and fails at once. False when it could not be added.
  bool start_sweeper(std::chrono::seconds idle) {
    if (sweeping_) return false;  // the last one has not ended yet
    if (!sweeper_) {
      sweeper_.reset(curl_easy_init());
      if (!sweeper_) return false;
      CURL* e = sweeper_.get();
      curl_easy_setopt(e, CURLOPT_URL, "http://localhost/");
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, unreachable_socket_path().c_str());
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    }
    curl_easy_setopt(sweeper_.get(), CURLOPT_MAXAGE_CONN, detail::max_age_option(idle));
    if (curl_multi_add_handle(multi_, sweeper_.get()) != CURLM_OK) return false;
    sweeping_ = true;
    return true;
  }

  CURLM* multi_;
  int epoll_fd_;
  int wake_fd_;
  std::mutex mutex_;  // guards commands_ only
  std::vector<Command> commands_;
  // Held by the thread that drives the loop: the I/O thread during a turn,
  // or a consumer in `run_here`. Everything below is touched only under it,
  // and so are the easy handles of the loop's transfers and their
  // callbacks. Taken before a transfer's mailbox lock, never after.
  std::mutex drive_;
  // Rings owed to consumers by the callbacks of the current drive.
  detail::Transfer::OwedRings owed_;
  // The timed work the I/O thread's wait was computed from (`next_due`,
  // the largest time point when none: it waits for its sockets alone); the
  // smallest time point while it is awake, since it computes its next wait
  // after whatever a consumer changed.
  Clock::time_point asleep_until_ = Clock::time_point::min();
  std::vector<std::shared_ptr<detail::Transfer>> active_;
  // The sockets libcurl asks to watch, registered in `epoll_fd_`.
  detail::SocketWatch sockets_;
  std::optional<Clock::time_point> timer_;
  long connection_limit_ = kIdleConnectionsPerThread;
  // Idle connections (`after_turn`, `sweep`).
  bool added_ = false;     // this turn added a transfer
  bool released_ = false;  // this turn ended or aborted one
  Clock::time_point last_add_;
  // When transfers ended, oldest first: one entry per span of at most
  // `kSweepSpacing`, so at most one per sweep spacing of the idle time.
  struct Releases {
    Clock::time_point first;
    Clock::time_point last;
  };
  std::deque<Releases> releases_;
  std::optional<Clock::time_point> sweep_at_;
  std::unique_ptr<CURL, SweepEasyDeleter> sweeper_;
  bool sweeping_ = false;
  // The catch of the current driver's turn, null outside one; and the
  // transfer whose ring it caught, when that is the only work it caught.
  TaskWorkCatch* turn_catch_ = nullptr;
  const detail::Transfer* caught_for_ = nullptr;

  // The driver role of the loop's two threads (`run`), and its hand-over.
  detail::DriveRole role_;
};

// The loops of the process and the outcome of their start. One per process
// (async/process_generation.h): a forked child, which has none of the
// parent's I/O threads, starts loops of its own, with multi handles of
// their own, and never touches the parent's (their handles, their cached
// connections, whose sockets the child shares with the parent: a request
// the child wrote on one would mix its answer with the parent's).
struct Loops {
  std::mutex mutex;  // guards the start and all below but `started`
  std::atomic<bool> started = false;
  std::vector<Loop*> loops;  // fixed once `started` is set
  std::optional<std::string> failure;
  std::optional<std::string> injected;
};

constinit PerProcess<Loops> g_process_loops;
Loops& process_loops() {
  return g_process_loops.get([] { return new Loops; });
}

// How many I/O threads: one keeps up with a few hundred streams at once,
// a thousand small streams keep two or more busy. Counted from the CPUs the
// process may use (its affinity mask, its CPU quota), not the machine's: on
// two CPUs of a large machine, more I/O threads only preempt the workers.
std::size_t loop_count() { return std::clamp<std::size_t>(usable_cpus() / 4, 1, 4); }

// A transfer stays on one loop for its whole life: its commands all go to
// the loop its address picks (spread by a multiplicative hash).
Loop& loop_of(const detail::Transfer* t) {
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t));
  const std::vector<Loop*>& loops = process_loops().loops;
  return *loops[((bits >> 4) * 0x9E3779B97F4A7C15ULL >> 32) % loops.size()];
}

// One loop's multi handle, epoll set and eventfd, or why they could not be made.
std::expected<Loop*, std::string> make_loop() {
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(std::string("the HTTP client could not be initialised: no multi handle"));
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd;
  if (epoll_fd < 0 || wake_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
    const std::string reason = std::generic_category().message(errno);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    curl_multi_cleanup(multi);
    return std::unexpected("the HTTP I/O thread could not be started: " + reason);
  }
  return new Loop(multi, epoll_fd, wake_fd);
}

// Carries out the command `kind` for `transfer` on the loop it belongs to:
// on the calling thread when the loop is free, else queued for its I/O
// thread.
void submit(Command::Kind kind, std::shared_ptr<detail::Transfer> transfer) {
  Loop& loop = loop_of(transfer.get());
  Command command{kind, std::move(transfer)};
  if (loop.run_here(command)) return;
  loop.submit(std::move(command));
}

}  // namespace

std::expected<void, std::string> CurlLoop::start() {
  // Every request asks: once started, no lock.
  Loops& state = process_loops();
  if (state.started.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(state.mutex);
  if (state.started.load(std::memory_order_acquire)) return {};
  if (state.failure) return std::unexpected(*state.failure);
  if (state.injected) return std::unexpected(*state.injected);

  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    state.failure = std::string("the HTTP client could not be initialised: ") + curl_easy_strerror(rc);
    return std::unexpected(*state.failure);
  }
  std::vector<Loop*> loops;
  for (std::size_t i = 0; i < loop_count(); ++i) {
    std::expected<Loop*, std::string> made = make_loop();
    if (!made) {
      // Nothing runs yet: what was made is simply left (a failed start is
      // never retried).
      state.failure = std::move(made.error());
      return std::unexpected(*state.failure);
    }
    loops.push_back(*made);
  }
  for (Loop* loop : loops) {
    try {
      // Two threads per loop take turns at driving it (Loop).
      std::thread([loop] { loop->run(); }).detach();
      std::thread([loop] { loop->run(); }).detach();
    } catch (const std::system_error& e) {
      // Threads already started wait for ever with nothing to do.
      state.failure = std::string("the HTTP I/O thread could not be started: ") + e.what();
      return std::unexpected(*state.failure);
    }
  }
  state.loops = std::move(loops);
  state.started.store(true, std::memory_order_release);
  return {};
}

void CurlLoop::inject_start_failure(std::optional<std::string> description) {
  Loops& state = process_loops();
  std::lock_guard lock(state.mutex);
  state.injected = std::move(description);
}

std::chrono::seconds CurlLoop::idle_time() {
  return std::chrono::seconds(g_idle_seconds.load(std::memory_order_relaxed));
}

long detail::max_age_option(std::chrono::seconds idle) { return static_cast<long>(idle.count()) - 1; }

void CurlLoop::set_idle_time_for_tests(std::chrono::seconds idle) {
  g_idle_seconds.store(std::max<long>(1, static_cast<long>(idle.count())), std::memory_order_relaxed);
}

void CurlLoop::add(std::shared_ptr<detail::Transfer> transfer) { submit(Command::Add, std::move(transfer)); }

bool CurlLoop::on_io_thread() noexcept { return t_io_thread; }

std::uint64_t CurlLoop::commands_run_in_place() { return g_run_in_place.load(std::memory_order_relaxed); }

void CurlLoop::abort(std::shared_ptr<detail::Transfer> transfer) { submit(Command::Abort, std::move(transfer)); }

void CurlLoop::resume(std::shared_ptr<detail::Transfer> transfer) { submit(Command::Resume, std::move(transfer)); }

}  // namespace orvalin::http
