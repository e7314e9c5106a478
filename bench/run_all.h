// Runs on many engines at once, for the benchmarks that start crowds.
//
// `run_all(engines, run)` starts `run(engine)` (an awaitable<bool>: true when
// the run went as expected) for every engine at once on the task runtime and
// waits until all have ended; when one fails (false or an exception) it says
// so on stderr and ends the program, so no figure is printed for a broken run.
//
//   bench::run_all(engines, run_once);
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "async/task_runtime.h"
#include "engine/engine.h"

namespace bench {

template <class Run>
void run_all(const std::vector<std::shared_ptr<orvalin::OrvalinEngine>>& engines, Run run) {
  auto left = std::make_shared<std::atomic<std::size_t>>(engines.size());
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto all_done = std::make_shared<std::promise<void>>();
  auto done = all_done->get_future();
  for (const auto& engine : engines) {
    orvalin::start_task(run(engine), [left, failed, all_done](std::exception_ptr e, bool ok) {
      if (e || !ok) *failed = true;
      if (--*left == 0) all_done->set_value();
    });
  }
  done.get();
  if (*failed) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
}

}  // namespace bench
