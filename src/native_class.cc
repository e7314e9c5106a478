#include "native_class.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters.h"
#include "awaitables.h"
#include "bridge/bridge.h"
#include "bridge/run_arguments.h"
#include "convert.h"
#include "errors.h"
#include "json/source.h"
#include "py_ref.h"
#include "reentry.h"

namespace orvalin::py {
namespace {

constexpr std::string_view kInvalidContext = "Invalid context json: ";

// The Python objects an instance registered: one holder per callback slot
// and per tool name, replaced and cleared like the engine's slots. They
// are read and changed only with the interpreter lock held.
struct Callbacks {
  PyHolderPtr intent;
  PyHolderPtr intent_partial;
  PyHolderPtr middleware;
  PyHolderPtr sub_engine_start;
  PyHolderPtr sub_engine_complete;
  std::map<std::string, PyHolderPtr, std::less<>> tools;

  template <class F>
  void for_each(F&& f) const {
    for (const PyHolderPtr* slot : {&intent, &intent_partial, &middleware, &sub_engine_start, &sub_engine_complete}) {
      if (*slot) f(*slot);
    }
    for (const auto& [name, holder] : tools) {
      if (holder) f(holder);
    }
  }
};

struct NativeObject {
  PyObject_HEAD
  // Set by construction, never replaced, deleted with the object.
  EngineBridge* bridge;
  Callbacks* callbacks;
};

NativeObject* as_native(PyObject* self) { return reinterpret_cast<NativeObject*>(self); }

// The object's bridge, for a method's body (inside `guarded`). In a forked
// child whose parent had a call of the object under way at the fork, every
// method fails at once with the bridge's fork error (bridge.h), as a
// RuntimeError: the state that call holds never comes free in the child.
const EngineBridge& bridge_of(PyObject* self) {
  const EngineBridge& bridge = *as_native(self)->bridge;
  if (auto usable = bridge.usable(); !usable) throw std::runtime_error(usable.error());
  return bridge;
}
Callbacks& callbacks_of(PyObject* self) { return *as_native(self)->callbacks; }

// Puts a new holder of `callback` in `slot`. The replaced holder goes last,
// once the slot is consistent: dropping a callable may run Python code.
void replace_holder(PyHolderPtr& slot, PyObject* callback) {
  [[maybe_unused]] PyHolderPtr old = std::exchange(slot, std::make_shared<PyHolder>(PyRef::borrow(callback)));
}

// -- Argument binding: every parameter required, by position or keyword ----

bool bind(PyObject* args, PyObject* kwds, const char* format, const char* p1, PyObject** a1) {
  char* names[] = {const_cast<char*>(p1), nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwds, format, names, a1) != 0;
}
bool bind(PyObject* args, PyObject* kwds, const char* format, const char* p1, PyObject** a1, const char* p2,
          PyObject** a2) {
  char* names[] = {const_cast<char*>(p1), const_cast<char*>(p2), nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwds, format, names, a1, a2) != 0;
}
bool bind(PyObject* args, PyObject* kwds, const char* format, const char* p1, PyObject** a1, const char* p2,
          PyObject** a2, const char* p3, PyObject** a3) {
  char* names[] = {const_cast<char*>(p1), const_cast<char*>(p2), const_cast<char*>(p3), nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwds, format, names, a1, a2, a3) != 0;
}

PyObject* none() { Py_RETURN_NONE; }

// The string result of a bridge operation, or RuntimeError with its text.
PyObject* text_or_raise(const std::expected<std::string, std::string>& r) {
  return r ? from_text(*r) : raise_runtime_error(r.error());
}

// -- Drivers -----------------------------------------------------------------

PyObject* set_gemini_driver(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* api_key;
    if (!bind(args, kwds, "O:set_gemini_driver", "api_key", &api_key)) return nullptr;
    std::string_view key;
    if (!to_text(api_key, "api_key", key)) return nullptr;
    bridge_of(self).set_gemini_driver(std::string(key));
    return none();
  });
}

PyObject* set_groq_driver(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* api_key;
    if (!bind(args, kwds, "O:set_groq_driver", "api_key", &api_key)) return nullptr;
    std::string_view key;
    if (!to_text(api_key, "api_key", key)) return nullptr;
    bridge_of(self).set_groq_driver(std::string(key));
    return none();
  });
}

PyObject* set_openai_driver(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject *api_key, *base_url;
    if (!bind(args, kwds, "OO:set_openai_driver", "api_key", &api_key, "base_url", &base_url)) return nullptr;
    std::string_view key;
    std::optional<std::string_view> url;
    if (!to_text(api_key, "api_key", key) || !to_optional_text(base_url, "base_url", url)) return nullptr;
    bridge_of(self).set_openai_driver(std::string(key), url ? std::optional<std::string>(*url) : std::nullopt);
    return none();
  });
}

PyObject* set_custom_driver(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject *id, *api_key, *base_url;
    if (!bind(args, kwds, "OOO:set_custom_driver", "id", &id, "api_key", &api_key, "base_url", &base_url)) {
      return nullptr;
    }
    std::string_view name, key, url;
    if (!to_text(id, "id", name) || !to_text(api_key, "api_key", key) || !to_text(base_url, "base_url", url)) {
      return nullptr;
    }
    bridge_of(self).set_custom_driver(std::string(name), std::string(key), std::string(url));
    return none();
  });
}

// -- Context, tools, metadata, session ---------------------------------------

PyObject* set_context(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* context_json;
    if (!bind(args, kwds, "O:set_context", "context_json", &context_json)) return nullptr;
    std::string_view text;
    if (!to_text(context_json, "context_json", text)) return nullptr;
    auto value = parse_json(text);
    if (!value) return raise_value_error(std::string(kInvalidContext) + value.error().text());
    bridge_of(self).set_context(std::move(*value), text.size());
    return none();
  });
}

PyObject* get_tool_names(PyObject* self, PyObject*) {
  return guarded([&] { return from_text_list(bridge_of(self).get_tool_names()); });
}

PyObject* get_tool_schemas(PyObject* self, PyObject*) {
  return guarded([&] { return from_text(bridge_of(self).get_tool_schemas()); });
}

PyObject* get_metadata(PyObject* self, PyObject*) {
  return guarded([&] { return from_text(bridge_of(self).get_metadata()); });
}

PyObject* export_session(PyObject* self, PyObject*) {
  // Not kept as a spare text (json/spare_text.h): the watch thread lets go
  // of one only after a run, and a host may export between runs.
  return guarded([&] { return text_or_raise(bridge_of(self).export_session()); });
}

PyObject* import_session(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* json;
    if (!bind(args, kwds, "O:import_session", "json", &json)) return nullptr;
    std::string_view text;
    if (!to_text(json, "json", text)) return nullptr;
    if (auto r = bridge_of(self).import_session(text); !r) return raise_runtime_error(r.error());
    return none();
  });
}

PyObject* clear_session(PyObject* self, PyObject*) {
  return guarded([&] {
    bridge_of(self).clear_session();
    return none();
  });
}

PyObject* generate_prompt(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* helper_name;
    if (!bind(args, kwds, "O:generate_prompt", "helper_name", &helper_name)) return nullptr;
    std::optional<std::string_view> helper;
    if (!to_optional_text(helper_name, "helper_name", helper)) return nullptr;
    return text_or_raise(bridge_of(self).generate_prompt(helper));
  });
}

// -- Streaming by the host -----------------------------------------------------
// The engine call runs without the interpreter lock: it waits for the
// orchestrator's lock, which a run of this object may hold while its own
// partial deliveries need the interpreter lock. The bridge is copied first,
// so the engine stays counted as in use while the lock is out of hand.

PyObject* write_chunk(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* chunk;
    if (!bind(args, kwds, "O:write_chunk", "chunk", &chunk)) return nullptr;
    std::string_view text;
    if (!to_text(chunk, "chunk", text)) return nullptr;
    const EngineBridge bridge = bridge_of(self);
    std::expected<void, std::string> r;
    {
      GilRelease unlocked;
      r = bridge.write_chunk(text);
    }
    if (!r) return raise_runtime_error(r.error());
    return none();
  });
}

PyObject* end_stream(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const EngineBridge bridge = bridge_of(self);
    std::expected<std::string, std::string> r;
    {
      GilRelease unlocked;
      r = bridge.end_stream();
    }
    return text_or_raise(r);
  });
}

PyObject* clear_listeners(PyObject* self, PyObject*) {
  return guarded([&] {
    bridge_of(self).clear_listeners();
    Callbacks& cb = callbacks_of(self);
    // Moved out first, dropped together at the end (see replace_holder).
    [[maybe_unused]] PyHolderPtr dropped[] = {std::move(cb.intent), std::move(cb.intent_partial),
                                              std::move(cb.sub_engine_start), std::move(cb.sub_engine_complete),
                                              std::move(cb.middleware)};
    return none();
  });
}

// -- Awaitable methods -----------------------------------------------------------

constexpr std::string_view kReentrant = "Evaluation error: re-entrant call on the same engine from its own callback";

// Refuses, at the call, `run` and `process_intents` from inside a callback
// of the same engine (reentry.h): they would wait for the run that waits
// for that callback. True when the call may go on; false with an exception.
bool not_reentrant(const EngineBridge& bridge) {
  int marked = is_marked(bridge.engine().get());
  if (marked < 0) return false;
  if (marked == 1) {
    raise_runtime_error(kReentrant);
    return false;
  }
  return true;
}

PyObject* run(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject *input, *initial_stack_json;
    if (!bind(args, kwds, "OO:run", "input", &input, "initial_stack_json", &initial_stack_json)) return nullptr;
    std::optional<std::string_view> input_text, stack_text;
    if (!to_optional_text(input, "input", input_text) ||
        !to_optional_text(initial_stack_json, "initial_stack_json", stack_text)) {
      return nullptr;
    }
    std::optional<Json> run_input;
    if (input_text) run_input = run_input_from_text(*input_text);
    std::optional<std::vector<std::string>> stack;
    if (stack_text) stack = initial_stack_from_text(*stack_text);
    const EngineBridge& bridge = bridge_of(self);
    if (!not_reentrant(bridge)) return nullptr;
    const std::size_t input_bytes = (input_text ? input_text->size() : 0) + (stack_text ? stack_text->size() : 0);
    const bool small = bridge.start_is_small(input_bytes);
    return start_awaitable(bridge.engine().get(),
                           EngineBridge::run_async(bridge, std::move(run_input), std::move(stack)),
                           [](std::string& session) { return from_spent_text(session); }, small);
  });
}

PyObject* process_intents(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const EngineBridge& bridge = bridge_of(self);
    if (!not_reentrant(bridge)) return nullptr;
    // The queue it processes may be of any size.
    return start_awaitable(bridge.engine().get(), EngineBridge::process_intents(bridge),
                           [](const std::string& flags) { return from_text(flags); }, false);
  });
}

PyObject* embed(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* text;
    if (!bind(args, kwds, "O:embed", "text", &text)) return nullptr;
    std::string_view value;
    if (!to_text(text, "text", value)) return nullptr;
    const EngineBridge& bridge = bridge_of(self);
    const bool small = StartSize::small_alone(value.size());
    return start_awaitable(bridge.engine().get(), EngineBridge::embed(bridge, std::string(value)),
                           [](const std::vector<float>& v) { return float_list(v); }, small);
  });
}

// Each vector as a list of float, exactly as the 32-bit value reads.
PyObject* vector_lists(const std::vector<std::vector<float>>& vectors) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(vectors.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    PyObject* inner = float_list(vectors[i]);
    if (inner == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), inner);  // steals
  }
  return list.release();
}

PyObject* embed_batch(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* texts;
    if (!bind(args, kwds, "O:embed_batch", "texts", &texts)) return nullptr;
    std::vector<std::string> values;
    if (!to_text_list(texts, "texts", values)) return nullptr;
    const EngineBridge& bridge = bridge_of(self);
    std::size_t bytes = 0;
    for (const std::string& v : values) bytes += v.size();
    const bool small = StartSize::small_alone(bytes);
    return start_awaitable(bridge.engine().get(), EngineBridge::embed_batch(bridge, std::move(values)),
                           [](const std::vector<std::vector<float>>& v) { return vector_lists(v); }, small);
  });
}

// -- Registration ------------------------------------------------------------------
// Any object is accepted and kept; whether it can be called shows only
// when it is called.

PyObject* register_tool(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject *name, *callback;
    if (!bind(args, kwds, "OO:register_tool", "name", &name, "callback", &callback)) return nullptr;
    std::string_view tool;
    if (!to_text(name, "name", tool)) return nullptr;
    const EngineBridge& bridge = bridge_of(self);
    auto& tools = callbacks_of(self).tools;
    auto it = tools.find(tool);
    if (it == tools.end()) it = tools.emplace(std::string(tool), nullptr).first;
    replace_holder(it->second, callback);
    bridge.register_tool(std::string(tool), make_py_tool(it->second, bridge.engine().get()));
    return none();
  });
}

// Keeps the holder, then hands the engine an adapter around it; `install`
// builds the adapter and calls the bridge's setter of that kind.
template <PyHolderPtr Callbacks::*Slot, class Install>
PyObject* register_callback(PyObject* self, PyObject* args, PyObject* kwds, const char* format, Install install) {
  return guarded([&]() -> PyObject* {
    PyObject* callback;
    if (!bind(args, kwds, format, "callback", &callback)) return nullptr;
    const EngineBridge& bridge = bridge_of(self);
    replace_holder(callbacks_of(self).*Slot, callback);
    install(bridge, callbacks_of(self).*Slot);
    return none();
  });
}

PyObject* on_intent(PyObject* self, PyObject* args, PyObject* kwds) {
  return register_callback<&Callbacks::intent>(self, args, kwds, "O:on_intent",
                                               [](const EngineBridge& b, const PyHolderPtr& h) {
                                                 b.on_intent(make_py_intent(h));
                                               });
}
PyObject* on_sub_engine_start(PyObject* self, PyObject* args, PyObject* kwds) {
  return register_callback<&Callbacks::sub_engine_start>(self, args, kwds, "O:on_sub_engine_start",
                                                         [](const EngineBridge& b, const PyHolderPtr& h) {
                                                           b.on_sub_engine_start(make_py_sub_engine_start(h));
                                                         });
}
PyObject* on_sub_engine_complete(PyObject* self, PyObject* args, PyObject* kwds) {
  return register_callback<&Callbacks::sub_engine_complete>(self, args, kwds, "O:on_sub_engine_complete",
                                                            [](const EngineBridge& b, const PyHolderPtr& h) {
                                                              b.on_sub_engine_complete(make_py_sub_engine_complete(h));
                                                            });
}
PyObject* on_middleware_event(PyObject* self, PyObject* args, PyObject* kwds) {
  return register_callback<&Callbacks::middleware>(self, args, kwds, "O:on_middleware_event",
                                                   [](const EngineBridge& b, const PyHolderPtr& h) {
                                                     b.on_middleware_event(make_py_middleware(h));
                                                   });
}
PyObject* on_intent_partial(PyObject* self, PyObject* args, PyObject* kwds) {
  return register_callback<&Callbacks::intent_partial>(self, args, kwds, "O:on_intent_partial",
                                                       [](const EngineBridge& b, const PyHolderPtr& h) {
                                                         b.on_intent_partial(make_py_intent_partial(h, b.engine().get()));
                                                       });
}

// -- The type ----------------------------------------------------------------------

PyObject* native_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&]() -> PyObject* {
    PyObject* ir_json;
    if (!bind(args, kwds, "O:OrvalinNative", "ir_json", &ir_json)) return nullptr;
    std::string_view text;
    if (!to_text(ir_json, "ir_json", text)) return nullptr;
    auto built = EngineBridge::create(text);
    if (!built) return raise_value_error(built.error());
    auto bridge = std::make_unique<EngineBridge>(std::move(*built));
    auto callbacks = std::make_unique<Callbacks>();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_native(self)->bridge = bridge.release();
    as_native(self)->callbacks = callbacks.release();
    return self;
  });
}

// The registered callables count as the object's own references only while
// its bridge holds the only handle to the engine. While an awaitable is
// pending or a task runs, the engine (and what it calls) is also reachable
// from that task, and a collection must not clear a callable it may call.
int native_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  NativeObject* obj = as_native(self);
  if (obj->bridge == nullptr || obj->callbacks == nullptr || !obj->bridge->holds_only_engine_handle()) return 0;
  int failed = 0;
  obj->callbacks->for_each([&](const PyHolderPtr& holder) {
    if (failed == 0 && holder->get() != nullptr) failed = visit(holder->get(), arg);
  });
  return failed;
}

// Empties every holder that traverse reported: the callables are dropped,
// and anything that still shares a holder finds it empty. While a task
// holds the engine nothing is reported and nothing is emptied: a running
// task may still call them (an unrelated cycle through this object can
// bring the collector here meanwhile).
int native_clear(PyObject* self) {
  NativeObject* obj = as_native(self);
  Callbacks* callbacks = obj->callbacks;
  if (callbacks == nullptr || obj->bridge == nullptr || !obj->bridge->holds_only_engine_handle()) return 0;
  // Collected first: dropping a callable may run Python code, which may
  // register or clear callbacks of this object meanwhile.
  std::vector<PyHolderPtr> holders;
  try {
    callbacks->for_each([&](const PyHolderPtr& holder) { holders.push_back(holder); });
  } catch (...) {
    return 0;  // out of memory: nothing is cleared, the cycle stays
  }
  for (const PyHolderPtr& holder : holders) holder->clear();
  return 0;
}

// Lets go of the object's own holders without emptying them: a run still in
// flight keeps the engine, whose handlers share the holders, so its
// callbacks keep working; the callables go when the engine does.
void native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  NativeObject* obj = as_native(self);
  delete std::exchange(obj->callbacks, nullptr);
  delete std::exchange(obj->bridge, nullptr);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

template <auto F>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef methods[] = {
    {"set_gemini_driver", with_keywords<set_gemini_driver>(), kArgs, "set_gemini_driver($self, api_key)\n--\n\n"},
    {"set_groq_driver", with_keywords<set_groq_driver>(), kArgs, "set_groq_driver($self, api_key)\n--\n\n"},
    {"set_openai_driver", with_keywords<set_openai_driver>(), kArgs,
     "set_openai_driver($self, api_key, base_url)\n--\n\n"},
    {"set_custom_driver", with_keywords<set_custom_driver>(), kArgs,
     "set_custom_driver($self, id, api_key, base_url)\n--\n\n"},
    {"set_context", with_keywords<set_context>(), kArgs, "set_context($self, context_json)\n--\n\n"},
    {"get_tool_names", get_tool_names, METH_NOARGS, "get_tool_names($self)\n--\n\n"},
    {"get_tool_schemas", get_tool_schemas, METH_NOARGS, "get_tool_schemas($self)\n--\n\n"},
    {"get_metadata", get_metadata, METH_NOARGS, "get_metadata($self)\n--\n\n"},
    {"export_session", export_session, METH_NOARGS, "export_session($self)\n--\n\n"},
    {"import_session", with_keywords<import_session>(), kArgs, "import_session($self, json)\n--\n\n"},
    {"clear_session", clear_session, METH_NOARGS, "clear_session($self)\n--\n\n"},
    {"generate_prompt", with_keywords<generate_prompt>(), kArgs, "generate_prompt($self, helper_name)\n--\n\n"},
    {"write_chunk", with_keywords<write_chunk>(), kArgs, "write_chunk($self, chunk)\n--\n\n"},
    {"end_stream", end_stream, METH_NOARGS, "end_stream($self)\n--\n\n"},
    {"clear_listeners", clear_listeners, METH_NOARGS, "clear_listeners($self)\n--\n\n"},
    {"run", with_keywords<run>(), kArgs, "run($self, input, initial_stack_json)\n--\n\n"},
    {"process_intents", process_intents, METH_NOARGS, "process_intents($self)\n--\n\n"},
    {"embed", with_keywords<embed>(), kArgs, "embed($self, text)\n--\n\n"},
    {"embed_batch", with_keywords<embed_batch>(), kArgs, "embed_batch($self, texts)\n--\n\n"},
    {"register_tool", with_keywords<register_tool>(), kArgs, "register_tool($self, name, callback)\n--\n\n"},
    {"on_intent", with_keywords<on_intent>(), kArgs, "on_intent($self, callback)\n--\n\n"},
    {"on_sub_engine_start", with_keywords<on_sub_engine_start>(), kArgs,
     "on_sub_engine_start($self, callback)\n--\n\n"},
    {"on_sub_engine_complete", with_keywords<on_sub_engine_complete>(), kArgs,
     "on_sub_engine_complete($self, callback)\n--\n\n"},
    {"on_middleware_event", with_keywords<on_middleware_event>(), kArgs,
     "on_middleware_event($self, callback)\n--\n\n"},
    {"on_intent_partial", with_keywords<on_intent_partial>(), kArgs, "on_intent_partial($self, callback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("OrvalinNative(ir_json)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(native_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(native_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(native_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.OrvalinNative",
    static_cast<int>(sizeof(NativeObject)),
    0,
    // Not Py_TPFLAGS_BASETYPE: the class cannot be subclassed.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

PyObject* native_class() {
  // Made once and kept for the process's lifetime (this reference is never
  // released), so every module object of the process shares it.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyType_FromSpec(&spec);
    if (cls == nullptr) return nullptr;
  }
  Py_INCREF(cls);
  return cls;
}

}  // namespace orvalin::py
