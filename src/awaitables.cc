#include "awaitables.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/blocking_pool.h"
#include "async/process_generation.h"
#include "json/spare_text.h"
#include "errors.h"
#include "reentry.h"
#include "run_future.h"

namespace orvalin::py {
namespace detail {

// The outcomes ended for one loop and not yet delivered, a queue linked
// through the calls (`Pending::next`). Held by every pending call of the
// loop, by a scheduled drain and by the loop's reader (below), so it lives
// while any of them does: an inbox is made when a loop with none starts a
// call, and goes when the loop has been idle for a moment.
//
// The loop is woken through an eventfd it watches (`loop.add_reader`, set
// on the loop's thread when a call starts): the worker whose outcome
// finds no drain scheduled writes to it, without the interpreter lock, and
// the reader drains the inbox. Scheduling a drain with
// `call_soon_threadsafe` instead took the lock on the worker, and released
// it inside (its write to the loop's own pipe), so the woken loop took the
// lock and the worker slept until the loop let go of it again: a thread
// wake-up and a sleep more for every run. A loop that refuses a reader
// (`wake_fd` stays -1) gets its drains through `call_soon_threadsafe`.
//
// The loop holds the reader, so the inbox holds the loop only weakly: a
// strong reference would close a cycle through C++ (loop, its selector's
// key, the reader, the inbox, the loop) that Python's collector cannot
// see, and a loop the host drops without closing it would be kept, with
// its descriptors, for the life of the process. While a call is pending
// its own references (its future, its task's host context) keep the loop;
// an idle loop holds nothing of the package. A loop that
// cannot be weakly referenced is held strongly (asyncio's and uvloop's
// loops can be).
struct LoopInbox : std::enable_shared_from_this<LoopInbox> {
  LoopInbox() = default;
  // The process generation it was made in (async/process_generation.h): a
  // forked child never uses its parent's inboxes (a worker of the parent
  // may have held the lock at the fork, and the eventfd is the parent's
  // too), and makes its own.
  const std::uint64_t generation = process_generation();
  ~LoopInbox() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Interpreter lock held: the loop (a new reference), or null when it is
  // gone.
  PyRef loop() const {
    if (!loop_ref || !loop_is_weak) return PyRef::borrow(loop_ref.get());
    PyRef target = PyRef::steal(PyObject_CallNoArgs(loop_ref.get()));
    if (!target) PyErr_Clear();
    return target && target.get() != Py_None ? std::move(target) : PyRef();
  }
  // Interpreter lock held: whether this is the inbox of `l` (an inbox
  // whose loop is gone may outlive it for a moment, and another loop may
  // be made at its address meanwhile).
  bool is_of(PyObject* l) const { return loop().get() == l; }

  // The loop, weakly (`loop_is_weak`) or, for a loop that cannot be weakly
  // referenced, strongly; set before the inbox is shared, let go of when
  // the loop goes idle (stop_reading), used with the interpreter lock.
  PyRef loop_ref;
  bool loop_is_weak = false;
  // Written to wake the loop's reader; set before the inbox is shared and
  // closed only with the inbox: a worker may still write to it after the
  // loop stopped reading it.
  int wake_fd = -1;
  // Interpreter lock held: the calls of the loop whose outcome it still
  // expects (`Pending::counted`; the reader of the loop owns their Python
  // references in the eyes of the collector, below), the registration of
  // the loop's reader
  // that is in force (0: none), whether the loop refused a reader, and
  // whether a look at the loop's next turn is scheduled (`stop_reading`).
  // The reader is registered while a call is pending and removed at the
  // loop's next turn after the last one was delivered or withdrawn, unless
  // a call started again by then: an idle loop holds nothing of the
  // package (a loop that is never collected, as uvloop's left unclosed,
  // keeps no descriptor of it either), while a coroutine that awaits one
  // call after another keeps the reader and the inbox from call to call.
  std::vector<Pending*> counted;
  std::uint64_t reader = 0;
  bool refused = false;
  bool idle_look_scheduled = false;
  std::mutex mutex;
  // Guarded by mutex: the first and the last call ended, in the order they
  // ended, whether a drain is scheduled, and whether the loop reads
  // `wake_fd` (from `add_reader` until the loop lets go of the reader, as
  // it closes: a closed loop's inbox goes back to call_soon_threadsafe,
  // which refuses, and the outcome is dropped).
  std::shared_ptr<Pending> first;
  Pending* last = nullptr;
  bool drain_scheduled = false;
  bool read_by_loop = false;
};

}  // namespace detail

namespace {

using detail::LoopInbox;
using detail::Pending;

// Interpreter lock held: the call joins the list of its inbox's calls whose
// outcome the loop expects.
void count(Pending& p) {
  p.counted_at = p.inbox->counted.size();
  p.inbox->counted.push_back(&p);
  p.counted = true;
}

// Interpreter lock held: the call leaves that list, if it is in it (the
// last one takes its place).
void uncount(Pending& p) {
  if (!std::exchange(p.counted, false)) return;
  std::vector<Pending*>& counted = p.inbox->counted;
  Pending* moved = counted.back();
  counted[p.counted_at] = moved;
  moved->counted_at = p.counted_at;
  counted.pop_back();
}

// Interned method names, made once and kept for the process's lifetime
// (interpreter lock held); null with an exception set when one cannot be.
struct Names {
  PyObject* done = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* is_closed = nullptr;
  PyObject* add_reader = nullptr;
  PyObject* remove_reader = nullptr;
  PyObject* is_running = nullptr;
  PyObject* call_soon = nullptr;
};

const Names* names() {
  static Names n;
  static bool made = false;
  if (made) return &n;
  const std::pair<PyObject**, const char*> all[] = {
      {&n.done, "done"},
      {&n.cancelled, "cancelled"},
      {&n.set_result, "set_result"},
      {&n.set_exception, "set_exception"},
      {&n.add_done_callback, "add_done_callback"},
      {&n.call_soon_threadsafe, "call_soon_threadsafe"},
      {&n.is_closed, "is_closed"},
      {&n.add_reader, "add_reader"},
      {&n.remove_reader, "remove_reader"},
      {&n.is_running, "is_running"},
      {&n.call_soon, "call_soon"},
  };
  for (auto [slot, text] : all) {
    if (*slot == nullptr) *slot = PyUnicode_InternFromString(text);
    if (*slot == nullptr) return nullptr;
  }
  made = true;
  return &n;
}

// obj.name() with no arguments: a new reference, or null with an exception set.
PyObject* call_method(PyObject* obj, PyObject* Names::*name) {
  const Names* n = names();
  return n != nullptr ? PyObject_CallMethodObjArgs(obj, n->*name, nullptr) : nullptr;
}

// obj.name(arg).
PyObject* call_method(PyObject* obj, PyObject* Names::*name, PyObject* arg) {
  const Names* n = names();
  return n != nullptr ? PyObject_CallMethodObjArgs(obj, n->*name, arg, nullptr) : nullptr;
}

// 1 when obj.name() is true, 0 when false, -1 with an exception set.
int method_is_true(PyObject* obj, PyObject* Names::*name) {
  PyRef r = PyRef::steal(call_method(obj, name));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// asyncio.get_running_loop, looked up once and kept for the process's
// lifetime (borrowed), or null with an exception set.
PyObject* get_running_loop_function() {
  static PyObject* fn = nullptr;
  if (fn != nullptr) return fn;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  return fn;
}

// The loop running in this thread or None (asyncio._get_running_loop()),
// a new reference, or null with an exception set.
PyObject* get_running_loop_if_any() {
  static PyObject* fn = nullptr;
  if (fn == nullptr) {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    fn = PyObject_GetAttrString(asyncio.get(), "_get_running_loop");
    if (fn == nullptr) return nullptr;
  }
  return PyObject_CallNoArgs(fn);
}

// The inbox of `loop`, made when it has none (interpreter lock held, on the
// loop's thread). The map is read and changed only with the lock; an entry
// whose inbox is gone, or is another loop's (made at a collected loop's
// address), is replaced when met, and gone entries are pruned as the map
// grows. No reference into the map is held across the call into Python
// that checks the loop, nor across the one that sets its reader
// (`start_reading`, after): the interpreter may hand the lock to another
// thread inside them, whose own lookup may prune the map. A new inbox's
// eventfd is made here; without one (no descriptor left) its drains are
// scheduled with call_soon_threadsafe.
std::shared_ptr<LoopInbox> inbox_of(PyObject* loop) {
  static auto* inboxes = new std::unordered_map<PyObject*, std::weak_ptr<LoopInbox>>();
  static std::size_t prune_at = 16;
  std::shared_ptr<LoopInbox> found;
  if (auto entry = inboxes->find(loop); entry != inboxes->end()) found = entry->second.lock();
  if (found && found->generation == process_generation() && found->is_of(loop)) return found;
  auto inbox = std::make_shared<LoopInbox>();
  inbox->loop_ref = PyRef::steal(PyWeakref_NewRef(loop, nullptr));
  inbox->loop_is_weak = static_cast<bool>(inbox->loop_ref);
  if (!inbox->loop_is_weak) {
    PyErr_Clear();
    inbox->loop_ref = PyRef::borrow(loop);
  }
  inbox->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  (*inboxes)[loop] = inbox;
  if (inboxes->size() >= prune_at) {
    std::erase_if(*inboxes, [](const auto& entry) { return entry.second.expired(); });
    prune_at = 2 * inboxes->size() + 16;
  }
  return inbox;
}

constexpr const char* kTaskCapsule = "_orvalin_sdk.task";

// What the future's done-callback holds: the task it cancels, the place
// under the blocking pool's bound that the calling thread gave back while
// the future is pending (finish_start), and the future's identity, whose
// record in run_future.h goes with it. The callback goes no later than the
// future: the future holds it while pending, and the loop's handle that
// runs it holds the future.
struct FutureWatch {
  TaskHandle task;
  BlockingPool::Wait pool_wait;
  const PyObject* future = nullptr;
  std::weak_ptr<Pending> pending;
};

void task_capsule_destructor(PyObject* capsule) {
  auto* watch = static_cast<FutureWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
  if (watch == nullptr) {
    PyErr_Clear();
    return;
  }
  forget_run_future(watch->future);
  delete watch;
}

// The future's done-callback: the second signal of a cancellation (the
// future's own `cancel()` asked the task to stop first, run_future.h),
// for a future cancelled without it. The task stops at its next
// suspension point (the signal is emitted on its strand). Done either way,
// the thread that waited for it holds its place again.
PyObject* cancel_task_if_cancelled(PyObject* capsule, PyObject* future) {
  return guarded([&]() -> PyObject* {
    auto* watch = static_cast<FutureWatch*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
    if (watch == nullptr) return nullptr;
    watch->pool_wait.end();
    int cancelled = method_is_true(future, &Names::cancelled);
    if (cancelled < 0) return nullptr;
    if (cancelled == 1) {
      // Marks the task before it posts to the task's strand, which may run
      // out of memory: the outcome is withdrawn after the mark either way.
      std::exception_ptr failed;
      try {
        watch->task.cancel();
      } catch (const std::bad_alloc&) {
        failed = std::current_exception();
      }
      if (auto pending = watch->pending.lock()) withdraw(pending);
      if (failed) std::rethrow_exception(failed);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef cancel_def = {"_orvalin_sdk_cancel", cancel_task_if_cancelled, METH_O, nullptr};

// Interpreter lock held. Lets go of what the calls held in Python: their
// futures, and the loop and context in their tasks' locals (no code of
// these tasks runs any more), then of the calls themselves.
void release(std::shared_ptr<Pending>& batch) {
  for (Pending* p = batch.get(); p != nullptr; p = p->next.get()) {
    uncount(*p);
    p->future.clear();
    if (p->host) {
      p->host->loop.clear();
      p->host->context.clear();
    }
  }
  // Unlinked one by one: a long queue would otherwise be destroyed by
  // recursion, each call's end ending the next.
  while (batch) batch = std::exchange(batch->next, nullptr);
}

// Without the lock, on a worker: lets go of a call whose outcome is not
// delivered (a cancelled one), the lock taken for its Python references.
// An exiting interpreter keeps them, leaked with the process.
void release_unqueued(std::shared_ptr<Pending>& pending) noexcept {
  GilHold gil;
  if (gil) release(pending);
}

// Interpreter lock held, on the loop thread: sets the future of `f` unless
// it is done already (cancelled). False with an exception set when a call
// into the future failed.
bool settle(Pending& f) {
  PyObject* future = f.future.get();
  int done = method_is_true(future, &Names::done);
  if (done != 0) return done > 0;
  PyRef value;
  if (!f.error && f.outcome.to_python) {
    // No C++ exception may leave into the loop: one from the converter is
    // converted too.
    value = PyRef::steal(guarded([&] { return f.outcome.to_python(); }));
  } else if (f.error) {
    // The fault that ended the task: MemoryError when memory ran out.
    raise_from_exception(f.error);
  } else {
    raise_runtime_error(f.outcome.error);
  }
  // Every failure, a conversion's included (out of memory), is the future's
  // exception.
  const bool is_error = !value;
  if (is_error) {
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    value = PyRef::steal(exc);
  }
  if (!value) {
    PyErr_Clear();
    return true;
  }
  PyRef set = PyRef::steal(call_method(future, is_error ? &Names::set_exception : &Names::set_result, value.get()));
  return static_cast<bool>(set);
}

// Takes what is queued and clears the mark, so that the next outcome
// schedules a drain again.
std::shared_ptr<Pending> take_queued(LoopInbox& inbox) {
  std::lock_guard lock(inbox.mutex);
  inbox.last = nullptr;
  inbox.drain_scheduled = false;
  return std::exchange(inbox.first, nullptr);
}

// Interpreter lock held. Drops what is queued: nobody will deliver it.
void drop_queued(LoopInbox& inbox) {
  std::shared_ptr<Pending> dropped = take_queued(inbox);
  release(dropped);  // may end the inbox: it is not touched after this
}

// What a scheduled drain holds. While it has not run, no other drain is
// scheduled for its inbox (`drain_scheduled` stays set), so a drain that is
// dropped unrun (its loop closed, or the loop refused it) drops what is
// queued, as the loop would have dropped each outcome's own callback;
// unless it was handed back for another try (`ran` set then too).
struct DrainTicket {
  std::shared_ptr<LoopInbox> inbox;
  bool ran = false;
};

constexpr const char* kDrainCapsule = "_orvalin_sdk.drain";

void drain_capsule_destructor(PyObject* capsule) {
  auto* ticket = static_cast<DrainTicket*>(PyCapsule_GetPointer(capsule, kDrainCapsule));
  if (ticket == nullptr) {
    PyErr_Clear();
    return;
  }
  if (!ticket->ran) drop_queued(*ticket->inbox);
  delete ticket;
}

void stop_reading(LoopInbox& inbox);

// On the loop thread: delivers every outcome queued so far, then stops
// reading the loop's eventfd when no call of it is pending any more. A
// failing call into one future does not keep the others from theirs; the
// first such failure is raised afterwards, for the loop to report.
PyObject* deliver_queued(LoopInbox& inbox) {
  std::shared_ptr<Pending> batch = take_queued(inbox);
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  for (Pending* p = batch.get(); p != nullptr; p = p->next.get()) {
    if (settle(*p)) continue;
    if (type == nullptr) {
      PyErr_Fetch(&type, &exc, &tb);
    } else {
      PyErr_Clear();
    }
  }
  release(batch);
  stop_reading(inbox);
  if (type != nullptr) {
    PyErr_Restore(type, exc, tb);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The drain scheduled with call_soon_threadsafe.
PyObject* drain(PyObject* capsule, PyObject*) {
  auto* ticket = static_cast<DrainTicket*>(PyCapsule_GetPointer(capsule, kDrainCapsule));
  if (ticket == nullptr) return nullptr;
  ticket->ran = true;
  return deliver_queued(*ticket->inbox);
}

PyMethodDef drain_def = {"_orvalin_sdk_deliver", drain, METH_NOARGS, nullptr};

// The loop's reader of an inbox (`start_reading`): a callable whose self is
// an object of the type below, which holds the inbox and the registration
// it is (`LoopInbox::reader`).
//
// While that registration is in force, the loop owns the calls the inbox
// counts: the collector sees their Python references (each call's future,
// and the loop and context of its task's locals) through the reader, which
// the loop holds. So a loop the host drops with calls pending, and their
// futures with it, is collected as a whole, as it would be without the
// package: nothing outside the loop reaches it any more, and nothing ever
// can run what a call waits for on it. Its calls are then abandoned
// (below) and end as calls nothing awaits.
//
// When the loop lets go of the registration in force by itself, it closed
// (its selector with it, within `close()`) or it is being collected: it can
// deliver nothing any more and run nothing a call waits for. Its calls are
// abandoned at once, before `close()` returns: each task is asked to stop,
// as a cancellation asks it (from then on it enters no host code, reads no
// further stream item, sends no request and writes nothing more to the
// session), what is queued is dropped and the calls' Python references go.
// A registration the package removed, or replaced, goes without effect.
struct ReaderTicket {
  std::shared_ptr<LoopInbox> inbox;
  std::uint64_t id = 0;
};

struct InboxReader {
  PyObject_HEAD
  ReaderTicket* ticket;
};

InboxReader* as_reader(PyObject* self) { return reinterpret_cast<InboxReader*>(self); }

bool in_force(const ReaderTicket* ticket) { return ticket != nullptr && ticket->inbox->reader == ticket->id; }

// Interpreter lock held: the reader is not in force any more; the workers
// schedule their drains with call_soon_threadsafe from now on.
void reader_gone(LoopInbox& inbox) {
  inbox.reader = 0;
  std::lock_guard lock(inbox.mutex);
  inbox.read_by_loop = false;
}

// Interpreter lock held, as the loop lets go of the reader in force: stops
// every call the loop expects, drops what is queued and lets go of the
// calls' Python references. Each task's stop mark is set before anything
// is let go: letting go runs Python code (the futures' ends), and the
// calls are out of the list by then, so nothing here sees a call twice.
void abandon(LoopInbox& inbox) {
  reader_gone(inbox);
  std::vector<Pending*> calls;
  calls.swap(inbox.counted);
  for (Pending* p : calls) {
    p->counted = false;
    if (p->locals) p->locals->request_stop();
    try {
      p->task.cancel();
    } catch (const std::bad_alloc&) {
      // The stop mark is set before the emission that failed: the task
      // stops at its next check all the same.
    }
  }
  // Held here, so that the references go only once every call is out.
  std::vector<PyRef> references;
  try {
    references.reserve(3 * calls.size());
  } catch (const std::bad_alloc&) {
    // Without room to hold them, they go one by one below.
  }
  for (Pending* p : calls) {
    PyRef refs[] = {std::move(p->future), p->host ? std::move(p->host->loop) : PyRef(),
                    p->host ? std::move(p->host->context) : PyRef()};
    for (PyRef& r : refs) {
      if (r && references.size() < references.capacity()) references.push_back(std::move(r));
    }
  }
  drop_queued(inbox);
}

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ReaderTicket* ticket = as_reader(self)->ticket;
  if (!in_force(ticket)) return 0;
  for (const Pending* p : ticket->inbox->counted) {
    Py_VISIT(p->future.get());
    if (p->host) {
      Py_VISIT(p->host->loop.get());
      Py_VISIT(p->host->context.get());
    }
  }
  return 0;
}

// The loop lets go of the reader (it closed), or the collector breaks the
// cycle of a dropped loop here.
int reader_clear(PyObject* self) {
  ReaderTicket* ticket = as_reader(self)->ticket;
  if (in_force(ticket)) abandon(*ticket->inbox);
  return 0;
}

void reader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reader_clear(self);
  delete std::exchange(as_reader(self)->ticket, nullptr);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

PyType_Slot reader_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "_orvalin_sdk.InboxReader",
    static_cast<int>(sizeof(InboxReader)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    reader_slots,
};

// Interpreter lock held: a new reader of `inbox` for registration `id`, or
// null with an exception set. The type is made once and kept for the
// process's lifetime.
PyRef new_reader(const std::shared_ptr<LoopInbox>& inbox, std::uint64_t id) {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&reader_spec);
  if (type == nullptr) return PyRef();
  auto* ticket = new (std::nothrow) ReaderTicket{inbox, id};
  if (ticket == nullptr) {
    PyErr_NoMemory();
    return PyRef();
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyRef reader = PyRef::steal(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
  if (!reader) {
    delete ticket;
    return PyRef();
  }
  as_reader(reader.get())->ticket = ticket;
  return reader;
}

// The loop's reader of the inbox's eventfd: clears it, then drains. The
// eventfd is read before the queue is taken, so an outcome queued after
// the take has written again and is drained at the next call.
PyObject* read_wake_fd(PyObject* self, PyObject*) {
  ReaderTicket* ticket = as_reader(self)->ticket;
  if (ticket == nullptr) Py_RETURN_NONE;
  // The drain may remove this reader, and its ticket may go with it.
  std::shared_ptr<LoopInbox> inbox = ticket->inbox;
  std::uint64_t count = 0;
  (void)!::read(inbox->wake_fd, &count, sizeof count);
  return deliver_queued(*inbox);
}

PyMethodDef reader_def = {"_orvalin_sdk_wake", read_wake_fd, METH_NOARGS, nullptr};

// Interpreter lock held, on the loop's thread, as a call starts: has the
// loop read the inbox's eventfd, unless it does already. Any failure (no
// eventfd, no memory, a loop without readers) leaves the inbox's drains to
// call_soon_threadsafe; a loop that refused a reader is not asked again.
void start_reading(LoopInbox& inbox, PyObject* loop) {
  if (inbox.reader != 0 || inbox.wake_fd < 0 || inbox.refused) return;
  static std::uint64_t registrations = 0;
  const std::uint64_t id = ++registrations;
  PyRef reader = new_reader(inbox.shared_from_this(), id);
  if (!reader) {
    PyErr_Clear();
    return;
  }
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&reader_def, reader.get(), nullptr));
  PyRef fd_object = PyRef::steal(PyLong_FromLong(inbox.wake_fd));
  const Names* n = names();
  PyRef added = PyRef::steal(fn && fd_object && n != nullptr
                                 ? PyObject_CallMethodObjArgs(loop, n->add_reader, fd_object.get(), fn.get(), nullptr)
                                 : nullptr);
  if (!added) {
    inbox.refused = !PyErr_ExceptionMatches(PyExc_MemoryError);
    PyErr_Clear();
    return;
  }
  inbox.reader = id;
  std::lock_guard lock(inbox.mutex);
  inbox.read_by_loop = true;
}

// Interpreter lock held, on the loop's thread: removes the loop's reader,
// so that the idle loop holds nothing of the package. The eventfd stays
// open with the inbox: a worker that queued an outcome delivered meanwhile
// may still write to it.
void remove_reader(LoopInbox& inbox, PyObject* loop) {
  reader_gone(inbox);
  PyRef fd_object = PyRef::steal(PyLong_FromLong(inbox.wake_fd));
  PyRef removed = PyRef::steal(fd_object ? call_method(loop, &Names::remove_reader, fd_object.get()) : nullptr);
  // Not removed (out of memory): the registration stays with the loop
  // until it replaces or drops it, without effect.
  if (!removed) PyErr_Clear();
  // The idle inbox is done with its loop: the loop's next call makes a new
  // one (this one is no longer `is_of` it). The last holder of this one
  // may be a worker that has just written to its eventfd, which then lets
  // it go without taking the lock.
  inbox.loop_ref.clear();
}

// What the look at the loop's next turn holds (`stop_reading`).
struct IdleLook {
  std::shared_ptr<LoopInbox> inbox;
  bool ran = false;
};

constexpr const char* kIdleLookCapsule = "_orvalin_sdk.idle_look";

void idle_look_capsule_destructor(PyObject* capsule) {
  auto* look = static_cast<IdleLook*>(PyCapsule_GetPointer(capsule, kIdleLookCapsule));
  if (look == nullptr) {
    PyErr_Clear();
    return;
  }
  // Dropped unrun (the loop closed, and its reader went with it): a later
  // loop's call may schedule a look again.
  if (!look->ran) look->inbox->idle_look_scheduled = false;
  delete look;
}

// The look itself, on the loop's thread at its next turn: the reader goes
// when no call of the loop started since the last one ended.
PyObject* look_if_idle(PyObject* capsule, PyObject*) {
  auto* look = static_cast<IdleLook*>(PyCapsule_GetPointer(capsule, kIdleLookCapsule));
  if (look == nullptr) return nullptr;
  look->ran = true;
  LoopInbox& inbox = *look->inbox;
  inbox.idle_look_scheduled = false;
  if (inbox.reader == 0 || !inbox.counted.empty()) Py_RETURN_NONE;
  PyRef loop = inbox.loop();
  if (loop) remove_reader(inbox, loop.get());
  Py_RETURN_NONE;
}

PyMethodDef idle_look_def = {"_orvalin_sdk_idle_look", look_if_idle, METH_NOARGS, nullptr};

// Interpreter lock held, on the running loop's thread: schedules the look
// at the loop's next turn (`loop.call_soon`), once. False when it could not
// be scheduled (no memory, a loop that refuses it), with no exception set.
bool schedule_idle_look(LoopInbox& inbox, PyObject* loop) {
  if (inbox.idle_look_scheduled) return true;
  auto* look = new (std::nothrow) IdleLook{inbox.shared_from_this()};
  PyRef capsule = PyRef::steal(look ? PyCapsule_New(look, kIdleLookCapsule, idle_look_capsule_destructor) : nullptr);
  if (!capsule) {
    delete look;
    PyErr_Clear();
    return false;
  }
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&idle_look_def, capsule.get(), nullptr));
  inbox.idle_look_scheduled = true;
  PyRef handle = PyRef::steal(fn ? call_method(loop, &Names::call_soon, fn.get()) : nullptr);
  if (handle) return true;
  look->ran = true;  // not scheduled: the capsule's end leaves the mark to us
  inbox.idle_look_scheduled = false;
  PyErr_Clear();
  return false;
}

// Interpreter lock held, once the loop expects no outcome any more: the
// loop's reader goes, so that the idle loop holds nothing of the package.
// On the thread that runs the loop, it goes at the loop's next turn, when
// no call of the loop started in between: a coroutine that awaits calls
// one after another (the next call starts in the turn that resumes it)
// keeps the reader and the inbox, rather than removing and registering
// them again, with their eventfd, for every call. A loop that stops in
// the very turn of the last delivery keeps its reader until it turns
// again or closes. When no thread runs the loop (a `cancel()` after it
// stopped), the reader goes at once; elsewhere it stays, and goes when
// the loop's next call ends.
void stop_reading(LoopInbox& inbox) {
  if (inbox.reader == 0 || !inbox.counted.empty()) return;
  PyRef loop = inbox.loop();
  if (!loop) return;
  PyObject* running = get_running_loop_if_any();
  if (running == nullptr) {
    PyErr_Clear();
    return;
  }
  const bool turning = running == loop.get();
  const bool here = turning || (running == Py_None && method_is_true(loop.get(), &Names::is_running) == 0);
  Py_DECREF(running);
  if (!here) {
    PyErr_Clear();
    return;
  }
  if (turning && schedule_idle_look(inbox, loop.get())) return;
  remove_reader(inbox, loop.get());
}

// Interpreter lock held, with a MemoryError set: what is queued stays, and
// the next look of the watch thread (LoopWatch) schedules a drain again.
// Memory runs short just when an operation failed for lack of it, and what
// that operation held may be given back only a moment later.
void retry_drain_later(LoopInbox& inbox) {
  PyErr_Clear();
  std::lock_guard lock(inbox.mutex);
  inbox.drain_scheduled = false;
}

// On a worker, without the lock, for the outcome that found no drain
// scheduled (it keeps the inbox alive until one is); or on the watch
// thread, trying again. A closed or collected loop cannot receive
// anything: the unrun drain drops what is queued. Without the memory to
// schedule it, the drain is tried again later.
void schedule_drain(LoopInbox& inbox) {
  GilHold gil;
  if (!gil) return;  // exiting: what is queued stays, leaked with the process
  auto* ticket = new (std::nothrow) DrainTicket{inbox.shared_from_this()};
  if (ticket == nullptr) {
    PyErr_NoMemory();
    return retry_drain_later(inbox);
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(ticket, kDrainCapsule, drain_capsule_destructor));
  if (!capsule) {
    delete ticket;
    return retry_drain_later(inbox);
  }
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&drain_def, capsule.get(), nullptr));
  PyRef loop = fn ? inbox.loop() : PyRef();
  PyRef handle = PyRef::steal(loop ? call_method(loop.get(), &Names::call_soon_threadsafe, fn.get()) : nullptr);
  if (handle) return;
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    ticket->ran = true;  // handed back, not dropped
    return retry_drain_later(inbox);
  }
  PyErr_Clear();
  // Refused otherwise (a closed loop), or the loop is gone: dropping the
  // drain unrun drops what is queued.
}

// Interpreter lock held, on the watch thread: schedules the drain of an
// inbox whose outcomes wait with none scheduled (see retry_drain_later).
void retry_drain(LoopInbox& inbox) {
  {
    std::lock_guard lock(inbox.mutex);
    if (!inbox.first || inbox.drain_scheduled) return;
    inbox.drain_scheduled = true;
  }
  schedule_drain(inbox);
}

// The watch on the loops of pending operations (awaitables.h): cancels an
// operation whose loop closed, since nothing else ever will, and schedules
// again the deliveries that found no memory to be scheduled.
class LoopWatch {
 public:
  static LoopWatch& instance() {
    // Never destroyed: its thread may outlive static destruction. One per
    // process: a forked child, which has no watch thread, starts its own.
    static constinit PerProcess<LoopWatch> watch;
    return watch.get([] { return new LoopWatch(); });
  }

  // Any thread: watches `pending` until it ends (until the last holder
  // lets go of it, after its outcome was delivered or dropped).
  void add(const std::shared_ptr<Pending>& pending) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { watch(); }).detach();
      } catch (...) {
        // No thread: such operations are left to their loop, as before.
        failed_ = true;
      }
    }
    if (failed_) return;
    // Only the first one wakes the thread: its looks stay 250 ms apart
    // however many operations start.
    const bool was_idle = watched_.empty();
    watched_.push_back(pending);
    if (was_idle) wake_.notify_one();
  }

 private:
  static constexpr auto kPeriod = std::chrono::milliseconds(250);
  static constexpr auto kSpareTextWait = std::chrono::seconds(1);

  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !watched_.empty(); });
      wake_.wait_for(lock, kPeriod, [] { return false; });
      std::erase_if(watched_, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
      std::vector<std::shared_ptr<Pending>> live;
      try {
        live.reserve(watched_.size());
      } catch (const std::bad_alloc&) {
        continue;  // no exception may end the thread: the next look tries again
      }
      for (const auto& w : watched_) {
        if (auto p = w.lock()) live.push_back(std::move(p));
      }
      if (live.empty()) {
        // None pending: the text buffer the last run left (json/spare_text.h)
        // waits for a run that follows it, a second at most.
        if (!wake_.wait_for(lock, kSpareTextWait, [&] { return !watched_.empty(); })) drop_spare_text();
        continue;
      }
      lock.unlock();
      const bool exiting = !sweep(live);
      // Without the interpreter lock: an operation delivered meanwhile may
      // end here, and its references take the lock to go.
      live.clear();
      lock.lock();
      if (exiting) return;
    }
  }

  // Cancels the operations of `live` whose loop is closed, asking each loop
  // once, and retries the drains of the other loops' inboxes that wait for
  // one. False when the interpreter is exiting (nothing was looked at).
  static bool sweep(const std::vector<std::shared_ptr<Pending>>& live) {
    GilHold gil;
    if (!gil) return false;
    try {
      sweep_loops(live);
    } catch (const std::bad_alloc&) {
      // No exception may end the thread: the next look tries again.
    }
    return true;
  }

  static void sweep_loops(const std::vector<std::shared_ptr<Pending>>& live) {
    std::unordered_map<const LoopInbox*, bool> closed;
    for (const auto& p : live) {
      // A delivered operation's future is emptied on its loop's thread.
      if (!p->future || !p->inbox || !p->host || !p->host->loop) continue;
      auto [it, fresh] = closed.try_emplace(p->inbox.get(), false);
      if (fresh) {
        // The call's own reference: the inbox holds its loop weakly.
        int c = method_is_true(p->host->loop.get(), &Names::is_closed);
        if (c < 0) PyErr_Clear();
        it->second = c == 1;
      }
      if (it->second) {
        p->task.cancel();
      } else if (fresh) {
        retry_drain(*p->inbox);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<Pending>> watched_;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace

PyObject* float_list(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);  // steals
  }
  return list.release();
}

namespace detail {

Pending::~Pending() {
  if (!counted) return;
  GilHold gil;
  // Exiting, the list is changed without the lock: nothing else runs
  // Python code then, and a call left in it would dangle.
  uncount(*this);
}

std::shared_ptr<Pending> prepare(const void* engine, std::shared_ptr<TaskLocals>& locals) {
  PyObject* get_running_loop = get_running_loop_function();
  if (get_running_loop == nullptr) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return nullptr;
  PyRef context = PyRef::steal(marked_context(engine));
  if (!context) return nullptr;
  PyRef future = PyRef::steal(new_run_future(loop.get()));
  if (!future) return nullptr;
  auto pending = std::make_shared<Pending>();
  pending->inbox = inbox_of(loop.get());
  count(*pending);
  start_reading(*pending->inbox, loop.get());
  pending->future = std::move(future);
  pending->host = std::make_shared<HostContext>();
  pending->host->loop = std::move(loop);
  pending->host->context = std::move(context);
  locals = std::make_shared<TaskLocals>();
  locals->host_context = pending->host;
  locals->blocking_lane = BlockingLane::make();
  pending->locals = locals;
  return pending;
}

PyObject* finish_start(const std::shared_ptr<Pending>& pending, TaskHandle task) {
  // Called on a thread of the blocking pool (a host tool that runs another
  // agent in `asyncio.run`), the caller's thread now blocks in its loop
  // until the future is done, and the operation's own host calls need
  // threads of that pool: the place it holds under the bound is free until
  // then (blocking_pool.h, "Places and waits").
  auto* watch = new FutureWatch{task, BlockingPool::Place::current().wait(), pending->future.get(), pending};
  PyRef capsule = PyRef::steal(PyCapsule_New(watch, kTaskCapsule, task_capsule_destructor));
  if (!capsule) {
    delete watch;
    task.cancel();
    return nullptr;
  }
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&cancel_def, capsule.get(), nullptr));
  if (!fn) {
    task.cancel();
    return nullptr;
  }
  PyRef added = PyRef::steal(call_method(pending->future.get(), &Names::add_done_callback, fn.get()));
  RunStop stop{task, pending, [](const std::shared_ptr<void>& owner) noexcept {
                 withdraw(std::static_pointer_cast<Pending>(owner));
               }};
  if (!added || !watch_run_future(pending->future.get(), std::move(stop))) {
    task.cancel();
    return nullptr;
  }
  pending->task = std::move(task);
  LoopWatch::instance().add(pending);
  return PyRef::borrow(pending->future.get()).release();
}

PyObject* run_start(const Pending& pending, PyObject* started, TaskWorkCatch& start, bool small) {
  if (started != nullptr && small && pending.inbox->counted.size() == 1) {
    GilRelease unlocked;
    start.run();
    return started;
  }
  try {
    start.release();
  } catch (const std::bad_alloc&) {
    // Run here rather than never: the call would wait for ever.
    GilRelease unlocked;
    start.run();
  }
  return started;
}

void deliver(std::shared_ptr<Pending> pending, std::exception_ptr error, NativeOutcome outcome) noexcept {
  pending->error = std::move(error);
  pending->outcome = std::move(outcome);
  // The queued outcome holds the inbox until a drain takes it; a drain is
  // scheduled by whoever finds none, and only that caller reads the inbox
  // after queuing. The loop's reader may take the outcome meanwhile (woken
  // by an earlier write) and the loop may close: the caller's own
  // reference keeps the eventfd open for its write.
  //
  // A cancelled call's outcome is not queued: nobody wants it, and the
  // host may have stopped running the loop as soon as the future was
  // cancelled, so a queued outcome (its future and its task's loop) could
  // wait there forever and keep the loop. Its references go here. The
  // mark is read under the inbox's lock, which `withdraw` takes after the
  // mark is set: an outcome queued before the mark is withdrawn there.
  std::shared_ptr<LoopInbox> held = pending->inbox;
  LoopInbox* inbox = held.get();
  bool schedule = false;
  bool read_by_loop = false;
  {
    std::lock_guard lock(inbox->mutex);
    if (!stop_requested(pending->locals.get())) {
      Pending* queued = pending.get();
      (inbox->last != nullptr ? inbox->last->next : inbox->first) = std::move(pending);
      inbox->last = queued;
      schedule = !std::exchange(inbox->drain_scheduled, true);
      read_by_loop = inbox->read_by_loop;
    }
  }
  if (pending) return release_unqueued(pending);
  if (!schedule) return;
  if (read_by_loop) {
    const std::uint64_t one = 1;
    (void)!::write(inbox->wake_fd, &one, sizeof one);
    return;
  }
  schedule_drain(*inbox);
}

void withdraw(const std::shared_ptr<Pending>& pending) noexcept {
  // A call of the parent, in a forked child: left as it is (its inbox's
  // lock may be held for ever).
  if (pending->inbox->generation != process_generation()) return;
  std::shared_ptr<Pending> taken;
  {
    LoopInbox& inbox = *pending->inbox;
    std::lock_guard lock(inbox.mutex);
    std::shared_ptr<Pending>* link = &inbox.first;
    Pending* before = nullptr;
    while (*link && link->get() != pending.get()) {
      before = link->get();
      link = &before->next;
    }
    if (*link) {
      taken = std::exchange(*link, std::exchange((*link)->next, nullptr));
      if (inbox.last == taken.get()) inbox.last = before;
    }
  }
  // Not queued (not ended yet, or delivered or dropped already): its loop
  // expects its outcome no more all the same.
  uncount(*pending);
  release(taken);
  stop_reading(*pending->inbox);
}

}  // namespace detail
}  // namespace orvalin::py
