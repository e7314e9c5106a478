// Taking the interpreter lock from the task runtime's workers without a
// thread wake-up per hand-off.
//
// Many runs end their turns at once, and each calls its Python tool (or
// delivers its outcome) from a worker of the task runtime. A thread that
// asks for a lock another one holds sleeps in the interpreter, and each
// release then wakes one sleeper: on a loaded machine that wake-up costs far
// more than the call the lock is wanted for, so the calls queue behind the
// wake-ups, not behind the work. Two things keep the workers awake instead:
//
// - A worker gets a Python thread state the first time it takes the lock
//   and keeps it for its life (task workers are never ended; a thread of
//   the blocking pool, where the host calls run, gives it back when it
//   ends), instead of making and freeing one for every call.
// - Workers pass through one gate before they ask for the lock: a worker
//   that finds the gate taken waits for it awake, for a short while, as long
//   as its holder took it only a moment ago (a short call). A long call (a
//   tool that blocks, or the event loop's thread holding the lock) makes the
//   others stop waiting and ask for the lock in the usual way, so the gate
//   never delays a thread by more than the brief awake wait. Only a few
//   threads wait awake at once; the others ask for the lock at once.
//
// A worker that runs a batch of resumed tasks (task_runtime.h) gives the
// rest of the batch back to the pool as it enters the gate: whatever it
// waits for here, the other tasks do not wait with it.
//
// "Workers" here are the task runtime's workers and the blocking pool's
// threads. Other threads (Python's own threads, workflow threads, the I/O
// threads) bypass the gate, and so does a worker that takes the lock again
// while it holds it (a nested scope). Python's own threads and workflow
// threads keep the interpreter's own handling of their thread states. The
// HTTP I/O threads keep a thread state for their life, as task workers do
// (they never end either): a lone answer's host call runs on the I/O
// thread that read it (http/curl_loop.h), and made and freed a state each
// time. Like every kept state, it is never used once the interpreter runs
// its exit hooks (`GilHold` takes nothing then, py_ref.h).
//
//   WorkerGate gate = enter_worker_gate();   // before PyGILState_Ensure
//   ...                                       // lock taken, call, released
//   leave_worker_gate(gate);                  // after PyGILState_Release
#pragma once

namespace orvalin::py {

enum class WorkerGate {
  none,     // not a worker of the task runtime: nothing to undo
  nested,   // a worker already inside a scope: only the depth counts
  passed,   // a worker that waited its while and went on without the gate
  holding,  // a worker that holds the gate until it leaves
};

// Call only while the interpreter is running (not once its exit hooks ran):
// a worker's first call takes the lock once to make its thread state.
WorkerGate enter_worker_gate();
void leave_worker_gate(WorkerGate gate);

}  // namespace orvalin::py
