// Starting afresh in a forked child: the process's generation, the
// process-wide objects made again in each process, and the uses of an
// object that a child may inherit half done.
//
// A fork copies the memory of the process but only the thread that called
// it. In the child, the task pool's workers, the blocking pool's threads,
// the HTTP I/O threads and every other thread of the package are gone,
// while what they held is copied as it was: queues that no thread will
// ever take, locks that no thread will ever let go of, libcurl handles and
// the parent's kept-alive connections, whose sockets the two processes now
// share. So the package never uses in a child what it made before the
// fork: each process-wide object is made again at its first use in the
// child, and the one inherited is left as it is (leaked: never destroyed,
// joined, closed or shut down, so nothing of it runs and nothing the
// parent shares with it, a socket or an eventfd, sees anything). The
// parent keeps what it had and notices nothing.
//
// `process_generation()`: 0 in the process that loaded the package, and in
// a child one more than in its parent at the fork (a relaxed load). It is
// bumped by a `pthread_atfork` child handler, registered when the library
// is loaded; the same handlers take the makers' lock (below) around the
// fork, so that no object is half made in the child.
//
// `PerProcess<T>`: one object of the process, made on first use by the
// function given to `get`, and made again by it at the first `get` in a
// forked child; the object of the parent is never touched again there. The
// check on each `get` is two loads and a compare; the objects are made
// under one lock, the makers' lock, which the fork handlers hold while the
// process forks. A maker may call `get` of another `PerProcess` (the lock
// is taken once per thread); it must not wait for another thread that
// makes one. Declare it `constinit` at namespace scope (or as a local
// static: its constructor is `constexpr`, so no guard is taken).
//
//   constinit PerProcess<BlockingPool> g_pool;
//   BlockingPool& blocking_pool() {
//     return g_pool.get([] { return new BlockingPool({}); });   // never freed
//   }
//
// `UseCount`: the uses in progress of one object that a child may inherit
// while one of them is under way (an engine whose run was waiting for a
// worker of the parent when the process forked). A use begun in the parent
// never ends in the child, and the state it holds (a lock, a place in a
// queue) never comes free there, so the child must not use the object at
// all: `enter()` counts a use, unless uses begun before this process's
// fork are still counted, and then gives an empty `Use` at once (the
// caller fails with a clear error rather than wait for ever). A use ends
// when its `Use` goes. Counting costs one compare-and-swap and one
// decrement of the object's own word.
//
//   UseCount::Use use = uses.enter();
//   if (!use) return std::unexpected(kInUseAtFork);
//   ... the use; it ends with `use`
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace orvalin {

namespace detail {
extern std::atomic<std::uint64_t> g_process_generation;
// The makers' lock of `PerProcess`, taken once per thread (nested takes
// count); held by the fork handlers while the process forks.
void lock_makers() noexcept;
void unlock_makers() noexcept;
}  // namespace detail

// This process's generation (above).
inline std::uint64_t process_generation() noexcept {
  return detail::g_process_generation.load(std::memory_order_relaxed);
}

template <class T>
class PerProcess {
 public:
  constexpr PerProcess() noexcept = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // The object of this process; `make()` returns a new `T*` (given up to
  // this holder, which never frees it) when there is none yet in this
  // process. Thread-safe; an exception from `make` leaves none made.
  template <class Make>
  T& get(Make&& make) {
    if (made_in_.load(std::memory_order_acquire) == process_generation() + 1) [[likely]] {
      return *object_.load(std::memory_order_relaxed);
    }
    return make_here(make);
  }

  // The object of this process, or null when none was made in it yet.
  T* find() const noexcept {
    if (made_in_.load(std::memory_order_acquire) != process_generation() + 1) return nullptr;
    return object_.load(std::memory_order_relaxed);
  }

 private:
  template <class Make>
  T& make_here(Make& make) {
    struct Locked {
      Locked() noexcept { detail::lock_makers(); }
      ~Locked() { detail::unlock_makers(); }
    } locked;
    const std::uint64_t made_in = process_generation() + 1;
    if (made_in_.load(std::memory_order_acquire) == made_in) return *object_.load(std::memory_order_relaxed);
    // An object of an earlier process stays where it is, never touched.
    T* made = make();
    object_.store(made, std::memory_order_relaxed);
    made_in_.store(made_in, std::memory_order_release);
    return *made;
  }

  std::atomic<T*> object_{nullptr};
  // The generation the object was made in, plus one: 0 while none was.
  std::atomic<std::uint64_t> made_in_{0};
};

class UseCount {
 public:
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Use& operator=(Use&& other) noexcept {
      if (this != &other) {
        end();
        count_ = std::exchange(other.count_, nullptr);
      }
      return *this;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { end(); }

    // False when `enter` refused the use.
    explicit operator bool() const noexcept { return count_ != nullptr; }
    // Ends the use now (nothing when ended or refused).
    void end() noexcept {
      if (count_ != nullptr) std::exchange(count_, nullptr)->leave();
    }

   private:
    friend class UseCount;
    explicit Use(UseCount* count) noexcept : count_(count) {}
    UseCount* count_ = nullptr;
  };

  UseCount() = default;
  UseCount(const UseCount&) = delete;
  UseCount& operator=(const UseCount&) = delete;

  // A use counted from now on until the `Use` goes; empty when a use begun
  // before this process forked is still counted. The object must outlive
  // the `Use`.
  [[nodiscard]] Use enter() noexcept;
  // Whether `enter` would count a use now.
  [[nodiscard]] bool usable() const noexcept;

 private:
  void leave() noexcept;

  // The generation of the uses counted (high bits, modulo 2^40) and their
  // number (low bits).
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace orvalin
