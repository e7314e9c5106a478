// Starting the OS threads that the expression evaluator's parallel branches
// and a workflow's tool calls run on, for code that must not throw.
//
// `ThreadStarter`: how a thread is started for `body`; it gives the thread,
// or a text when it refuses one. `start_thread` is the default: a
// std::thread, the system's text when the system refuses. Tests replace it
// to see a refusal; the engine wraps it so that a branch or tool thread
// acts for the pool thread that joins it.
//
// `start_guarded(starter, body)`: `starter(body)` with every way it can go
// wrong given as a refusal text, so that the caller joins what started and
// reports the rest, and nothing escapes as an exception:
//   no starter (an empty function)       -> "no thread starter"
//   the starter refuses with text t      -> t
//   it throws an std::exception e        -> e.what()
//   it throws anything else              -> "unknown failure"
//   it starts the thread                 -> the thread (the caller joins it)
//
//   std::expected<std::thread, std::string> t = start_guarded(start_thread, [] { work(); });
//   if (t) t->join();
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace orvalin {

using ThreadStarter = std::function<std::expected<std::thread, std::string>(std::function<void()> body)>;

// A new std::thread running `body`, or the system's text when it refuses.
std::expected<std::thread, std::string> start_thread(std::function<void()> body);

// `starter(body)`, its throws and an empty starter given as refusals (above).
std::expected<std::thread, std::string> start_guarded(const ThreadStarter& starter, std::function<void()> body);

}  // namespace orvalin
