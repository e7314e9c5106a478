// Helpers of the transfer tests: running a coroutine to its end on a private
// io_context, with a generous bound against hangs.
#pragma once

#include "support/run_coroutine.h"

namespace orvalin::http {

using orvalin::testing::run_coroutine;

}  // namespace orvalin::http
