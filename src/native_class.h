// The class `OrvalinNative`: one heap type made from a type spec, created
// once per process and kept for the process's lifetime.
//
// Its name is "builtins.OrvalinNative" (so Python reports `__module__` as
// "builtins"); it cannot be subclassed, its instances have no `__dict__`
// and no weak references, and the collector tracks them (a callback that
// closes over its own object is collected with it, once no run or other
// awaitable of the object is in flight: until then a collection leaves its
// callables alone, and an object dropped meanwhile leaves them to the
// engine, which calls them until its last task ends). Its doc and each
// method's doc are only a text-signature block, "OrvalinNative(ir_json)\n--\n\n".
//
// Methods, in the order of the method table (the order of the class's
// attribute dictionary): set_gemini_driver, set_groq_driver,
// set_openai_driver, set_custom_driver, set_context, get_tool_names,
// get_tool_schemas, get_metadata, export_session, import_session,
// clear_session, generate_prompt, write_chunk, end_stream, clear_listeners,
// run, process_intents, embed, embed_batch, register_tool, on_intent,
// on_sub_engine_start, on_sub_engine_complete, on_middleware_event,
// on_intent_partial. Every parameter is required and may be given by
// position or keyword.
//
//   PyObject* cls = native_class();   // new reference, or null with an error set
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvalin::py {

PyObject* native_class();

}  // namespace orvalin::py
