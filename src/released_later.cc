#include "released_later.h"

#include <atomic>
#include <new>

#include "py_ref.h"

namespace orvalin::py {

namespace {

struct Queued {
  PyObject* obj;
  Queued* next;
};

std::atomic<Queued*> queued{nullptr};

int drop_pending(void*) {
  drop_released();
  return 0;
}

}  // namespace

void release_later(PyObject* obj) noexcept {
  if (obj == nullptr || python_shutting_down.load()) return;
  Queued* node = new (std::nothrow) Queued{obj, nullptr};
  if (node == nullptr) return;
  Queued* head = queued.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!queued.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  // One pending call per batch: the queue was empty, so none is due. When
  // the interpreter's queue of pending calls is full, the next scope that
  // holds the lock drops it.
  if (head == nullptr) (void)Py_AddPendingCall(drop_pending, nullptr);
}

void drop_released() noexcept {
  if (queued.load(std::memory_order_relaxed) == nullptr) return;
  Queued* node = queued.exchange(nullptr, std::memory_order_acquire);
  if (python_shutting_down.load()) return;
  while (node != nullptr) {
    Queued* next = node->next;
    Py_DECREF(node->obj);
    delete node;
    node = next;
  }
}

}  // namespace orvalin::py
