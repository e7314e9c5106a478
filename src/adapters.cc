#include "adapters.h"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>

#include "async/blocking_lane.h"
#include "async/task_runtime.h"
#include "await_python.h"
#include "convert.h"
#include "engine/engine.h"
#include "host_door.h"
#include "json/source.h"
#include "json/writer.h"
#include "reentry.h"
#include "released_later.h"
#include "unraisable.h"

namespace orvalin::py {
namespace {

constexpr std::string_view kInterpreterGone = "RuntimeError: the Python interpreter is shutting down";

// The bytes of a value's compact text when none of its texts needs an
// escape: its texts and keys, and a few bytes per value for quotes,
// separators and small scalars. Levels below `depth` count nothing.
std::size_t compact_size(const Json& value, int depth = 8) {
  constexpr std::size_t kPerValue = 8;
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  if (depth == 0 || !value.is_structured()) return kPerValue;
  std::size_t size = 2;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) size += key.size() + 4 + compact_size(member, depth - 1);
  } else {
    for (const Json& item : value) size += 1 + compact_size(item, depth - 1);
  }
  return size;
}

// Compact JSON of a value, written once into room made for it up front (a
// payload that carries a long growing text is not copied again as its
// buffer grows); the writer is total, but a failure to allocate still gives
// the empty string rather than an exception into the engine.
std::string json_text(const Json& value) noexcept {
  try {
    std::string text;
    text.reserve(compact_size(value));
    write_compact(value, text);
    return text;
  } catch (...) {
    return {};
  }
}

// Interpreter lock held, an exception set: "<qualname>: <str>", cleared.
std::string current_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  std::string text;
  PyRef name = PyRef::steal(t ? PyObject_GetAttrString(t.get(), "__qualname__") : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (utf8 != nullptr) {
    text.assign(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    text = "Exception";
  }
  text += ": ";
  PyRef str = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* message = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (message != nullptr) {
    text.append(message, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

// Interpreter lock held. The UTF-8 text of a str result as a tool's value,
// unchecked; a TypeError (or the codec's error, or MemoryError) set for
// anything else. An exact str is read in place: the owner is a reference to
// it, which whatever thread lets go of the last copy queues rather than
// dropping it there, where the lock may not be taken (released_later.h). A
// str of a subclass, whose release could run Python code, is copied.
std::optional<ToolValue> str_result(PyObject* result, const char* what) {
  if (!PyUnicode_Check(result)) {
    PyRef type_name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(result)), "__name__"));
    if (type_name) PyErr_Format(PyExc_TypeError, "%s must be str, not %U", what, type_name.get());
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(result, &size);
  if (utf8 == nullptr) return std::nullopt;
  const std::string_view bytes(utf8, static_cast<std::size_t>(size));
  try {
    if (!PyUnicode_CheckExact(result)) {
      auto copy = std::make_shared<const std::string>(bytes);
      const std::string_view copied = *copy;
      return ToolValue::of_unchecked_text(copied, std::move(copy));
    }
    Py_INCREF(result);
    // Should the owner not be made, the reference is queued all the same.
    std::shared_ptr<const void> owner(result, [](const void* str) {
      release_later(static_cast<PyObject*>(const_cast<void*>(str)));
    });
    return ToolValue::of_unchecked_text(bytes, std::move(owner));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
}

// -- Tool ----------------------------------------------------------------------

// None when the tool was not called: its run (the task of `locals`) was
// cancelled.
std::optional<ToolResult> call_tool_now(const PyHolderPtr& holder, const void* engine, const std::string& args_text,
                                        const TaskLocals* locals) {
  std::optional<ToolValue> text;
  std::string error;
  bool called = true;
  {
    GilHold gil;
    if (!gil) return std::unexpected(std::string(kInterpreterGone));
    ThreadMark mark(engine);
    run_python(gil, [&] {
      std::optional<PyRef> result = call_through_door(*holder, {args_text}, locals);
      if (!result) {
        called = false;
        return;
      }
      if (*result) {
        text = str_result(result->get(), "tool result");
        // An async function registered as a tool returns a coroutine, which
        // is never awaited: closed here, the host's log shows the TypeError
        // and no "never awaited" warning.
        if (!text) close_if_coroutine(result->get());
      }
      if (!text) error = current_exception_text();
    });
  }
  if (!called) return std::nullopt;
  if (!text) return std::unexpected(std::move(error));
  // Neither checked nor parsed here: the engine checks it as it first reads
  // it whole (a result that only goes on to the model, as it writes the
  // result's part of the results block), and builds the value only where
  // one is needed.
  return std::move(*text);
}

// True on a worker of the task pool, or on an I/O thread that runs a
// consumer's work (on_task_thread): host code must not run here. Other
// threads that call the adapters (a workflow's tool thread, the Python
// thread of write_chunk) belong to one run or to the host already.
bool on_task_worker() { return on_task_thread(); }

// A free coroutine: the lambda that forwards here keeps no state the frame
// would need. On a worker, the call goes to the run's blocking lane and the
// worker is free until it returns. A tool not called for a cancelled run
// unwinds the caller as a cancelled wait does.
asio::awaitable<ToolResult> tool_call(PyHolderPtr holder, const void* engine, Json args) {
  std::string args_text = json_text(args);
  std::shared_ptr<TaskLocals> locals = task_locals_of(co_await asio::this_coro::executor);
  std::optional<ToolResult> result;
  if (!on_task_worker()) {
    result = call_tool_now(holder, engine, args_text, locals.get());
  } else {
    std::shared_ptr<BlockingLane> lane = locals ? locals->blocking_lane : nullptr;
    // Named, not built inside the co_await expression: g++ 12 destroys the
    // captures of such a temporary twice.
    auto call = [holder = std::move(holder), engine, args_text = std::move(args_text), locals] {
      return call_tool_now(holder, engine, args_text, locals.get());
    };
    result = co_await run_blocking_on(std::move(lane), std::move(call));
  }
  if (!result) throw_stop_requested();
  co_return std::move(*result);
}

// -- The awaiting adapters -----------------------------------------------------

// The call's arguments, built outside any co_await expression (a braced
// list there trips g++ 12's coroutine lowering).
template <class... S>
std::vector<std::string> texts(S... s) {
  std::vector<std::string> v;
  (v.push_back(std::move(s)), ...);
  return v;
}

// Calls the callable with `args` and schedules what it returned on the
// task's loop for `wait`, under one hold of the interpreter lock. False
// when nothing was scheduled (a failure of the call is reported once; a
// run cancelled before the call makes none).
bool call_and_schedule(const PyHolderPtr& holder, const std::vector<std::string>& args, const PythonWait& wait,
                       const std::shared_ptr<TaskLocals>& locals) {
  GilHold gil;
  if (!gil) return false;
  return run_python(gil, [&] {
    const TaskLocals* run = locals.get();
    std::optional<PyRef> called;
    if (args.size() == 1) {
      called = call_through_door(*holder, {args[0]}, run);
    } else if (args.size() == 2) {
      called = call_through_door(*holder, {args[0], args[1]}, run);
    } else {
      called = call_through_door(*holder, {args[0], args[1], args[2]}, run);
    }
    if (!called) return false;
    PyRef returned = std::move(*called);
    PyObject* callable = holder->get() != nullptr ? holder->get() : Py_None;
    if (!returned) {
      report_unraisable(callable);
      return false;
    }
    return schedule_python_wait(wait, locals, returned.get(), callable);
  });
}

// Calls the callable with `args`, awaits what it returned, and gives the
// str it ended with (None and other types give nothing; a failure is
// reported once). On a worker the call is made on the run's blocking lane;
// the worker only waits, without the interpreter lock. A callable not
// called for a cancelled run unwinds the caller as a cancelled wait does.
asio::awaitable<std::optional<std::string>> call_and_await(PyHolderPtr holder, std::vector<std::string> args) {
  if (python_shutting_down.load(std::memory_order_acquire)) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<TaskLocals> locals = task_locals_of(executor);
  PythonWait wait = make_python_wait(executor);
  bool scheduled = false;
  if (on_task_worker()) {
    std::shared_ptr<BlockingLane> lane = locals ? locals->blocking_lane : nullptr;
    // Named, as in tool_call.
    auto call = [holder = std::move(holder), args = std::move(args), wait, locals] {
      return call_and_schedule(holder, args, wait, locals);
    };
    scheduled = co_await run_blocking_on(std::move(lane), std::move(call));
  } else {
    scheduled = call_and_schedule(holder, args, wait, locals);
  }
  if (!scheduled) {
    throw_if_stop_requested(locals.get());
    co_return std::nullopt;
  }
  co_return co_await receive_python_text(std::move(wait));
}

asio::awaitable<std::optional<IntentControl>> intent_call(PyHolderPtr holder, std::string kind, Json payload,
                                                          std::string agent) {
  std::string payload_text = json_text(payload);
  auto reply = co_await call_and_await(std::move(holder), texts(std::move(kind), std::move(payload_text), std::move(agent)));
  if (!reply) co_return std::nullopt;
  auto parsed = parse_json(*reply);
  if (!parsed) co_return std::nullopt;
  co_return intent_control_from_reply(*parsed);
}

asio::awaitable<std::optional<std::string>> middleware_call(PyHolderPtr holder, std::string event) {
  co_return co_await call_and_await(std::move(holder), texts(std::move(event)));
}

asio::awaitable<std::optional<std::string>> sub_engine_start_call(PyHolderPtr holder, std::string helper,
                                                                  std::string session) {
  co_return co_await call_and_await(std::move(holder), texts(std::move(helper), std::move(session)));
}

asio::awaitable<void> sub_engine_complete_call(PyHolderPtr holder, std::string helper, std::string session) {
  (void)co_await call_and_await(std::move(holder), texts(std::move(helper), std::move(session)));
}

// -- Partial -------------------------------------------------------------------

// Interpreter lock held. The str of the JSON text `text` holds in pieces, or
// null with an exception set. Each piece becomes a str once, however often
// the text holds it, and its bytes are let go as soon as the str exists; the
// strs go once they are joined. A long answer's text so exists at most
// three times at once here ("text" and "raw" in the result, one piece
// before it), and twice once this returns. Pieces cut only next to JSON
// syntax, so a byte sequence that is not UTF-8 reads as it would whole.
PyRef joined_text(JsonTextPieces& text) {
  try {
    std::vector<PyRef> strs;
    strs.reserve(text.pieces.size());
    for (std::string& piece : text.pieces) {
      strs.push_back(PyRef::steal(from_text(piece)));
      if (!strs.back()) return PyRef();
      std::string().swap(piece);
    }
    if (text.order.size() == 1) return std::move(strs[text.order[0]]);
    PyRef parts = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(text.order.size())));
    if (!parts) return PyRef();
    for (std::size_t i = 0; i < text.order.size(); ++i) {
      PyObject* part = strs[text.order[i]].get();
      Py_INCREF(part);
      PyTuple_SetItem(parts.get(), static_cast<Py_ssize_t>(i), part);  // steals
    }
    strs.clear();
    PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty) return PyRef();
    return PyRef::steal(PyUnicode_Join(empty.get(), parts.get()));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return PyRef();
  }
}

// Made inside the engine's delivery of the partials of `run`'s answer
// (null on the host's own thread in write_chunk). The payload's text is
// written (escaped) before the interpreter lock is taken; out of memory
// there, the partial is lost (the delivery's own catch), and a str that
// cannot be made is reported as a raising callable is. A JSON partial's
// payload is written in one string and becomes one str; so is a text
// partial's when its texts are short: the pieces' strings, their strs and
// the join would cost more than the text itself.
// The strs of the last texts a partial callable was given as its kind and
// its agent: a run's partials repeat both, so each becomes a str once, not
// once per partial. Read and changed only with the interpreter lock held
// (the lock orders the threads that deliver).
class RepeatedStrs {
 public:
  // The str of `text`, kept in `slot` until another text is given there
  // (borrowed: valid until the next call for the slot); or null with an
  // exception set.
  PyObject* str(std::size_t slot, const std::string& text) {
    Kept& kept = kept_[slot];
    if (kept.str && kept.known && kept.text == text) return kept.str.get();
    PyRef made = PyRef::steal(from_text(text));
    if (!made) return nullptr;
    try {
      kept.text = text;
      kept.known = true;
    } catch (const std::bad_alloc&) {
      // The str lives until the next call, but is made again then.
      kept.known = false;
    }
    kept.str.clear_locked();
    kept.str = std::move(made);
    return kept.str.get();
  }

 private:
  struct Kept {
    std::string text;
    bool known = false;  // `str` is the str of `text`
    PyRef str;
  };
  Kept kept_[2];
};

constexpr std::size_t kKindSlot = 0;
constexpr std::size_t kAgentSlot = 1;

void partial_call(const PyHolderPtr& holder, RepeatedStrs& strs, const void* engine, const std::string& kind,
                  const PartialEntry& partial, const std::string& agent, const TaskLocals* run) {
  bool whole = true;
  std::string payload_string;
  JsonTextPieces payload_text;
  if (const TextPartialEntry* text = std::get_if<TextPartialEntry>(&partial.partial)) {
    whole = text->shared_bytes() < kOneStringPartialBytes;
    if (whole) {
      payload_string = text->compact_string();
    } else {
      payload_text = text->compact_text();
    }
  } else {
    payload_string = write_compact(std::get<JsonPartial>(partial.partial).payload);
  }
  GilHold gil;
  if (!gil) return;
  ThreadMark mark(engine);
  run_python(gil, [&] {
    PyRef payload = whole ? PyRef::steal(from_text(payload_string)) : joined_text(payload_text);
    PyObject* kind_str = payload ? strs.str(kKindSlot, kind) : nullptr;
    PyObject* agent_str = kind_str != nullptr ? strs.str(kAgentSlot, agent) : nullptr;
    std::optional<PyRef> result = agent_str != nullptr
                                      ? call_through_door(*holder, {kind_str, payload.get(), agent_str}, run)
                                      : std::optional<PyRef>(PyRef());
    if (result && !*result) report_unraisable(holder->get());
    // The lock is held: the references go without taking it again.
    if (result) result->clear_locked();
    payload.clear_locked();
  });
}

}  // namespace

ToolHandler make_py_tool(PyHolderPtr holder, const void* engine) {
  return make_tool_handler(
      [holder = std::move(holder), engine](Json args) { return tool_call(holder, engine, std::move(args)); });
}

IntentHandler make_py_intent(PyHolderPtr holder) {
  return make_intent_handler([holder = std::move(holder)](std::string kind, Json payload, std::string agent) {
    return intent_call(holder, std::move(kind), std::move(payload), std::move(agent));
  });
}

IntentPartialHandler make_py_intent_partial(PyHolderPtr holder, const void* engine) {
  return make_intent_partial_handler(
      [holder = std::move(holder), strs = std::make_shared<RepeatedStrs>(), engine](
          const std::string& kind, const PartialEntry& partial, const std::string& agent, const TaskLocals* run) {
        partial_call(holder, *strs, engine, kind, partial, agent, run);
      });
}

MiddlewareHandler make_py_middleware(PyHolderPtr holder) {
  return make_middleware_handler(
      [holder = std::move(holder)](std::string event) { return middleware_call(holder, std::move(event)); });
}

SubEngineStartHandler make_py_sub_engine_start(PyHolderPtr holder) {
  return make_sub_engine_start_handler([holder = std::move(holder)](std::string helper, std::string session) {
    return sub_engine_start_call(holder, std::move(helper), std::move(session));
  });
}

SubEngineCompleteHandler make_py_sub_engine_complete(PyHolderPtr holder) {
  return make_sub_engine_complete_handler([holder = std::move(holder)](std::string helper, std::string session) {
    return sub_engine_complete_call(holder, std::move(helper), std::move(session));
  });
}

}  // namespace orvalin::py
