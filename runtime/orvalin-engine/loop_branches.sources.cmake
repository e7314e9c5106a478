# The turn loop's branches: failed requests, stream errors and forced
# restarts, the retry of empty answers, and the native tool-calling protocol.
list(APPEND ENGINE_SOURCES
  request_failure.cc
  empty_completion.cc
  native_turn.cc)
list(APPEND ENGINE_TESTS
  tests/loop_errors_test.cc
  tests/loop_errors_empty_test.cc
  tests/native_turn_test.cc
  tests/native_e2e_test.cc)
list(APPEND ENGINE_DEPS orvalin_orvalin_middleware)
