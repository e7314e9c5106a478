# Cancellation at every kind of wait of a run, and runs cancelled at random
# moments, through the OpenAI-compatible driver and a loopback server.
list(APPEND ENGINE_TESTS
  tests/cancel_points_test.cc
  tests/cancel_random_test.cc)
# Cancelled where the run would go on without suspending.
list(APPEND ENGINE_TESTS tests/cancel_without_wait_test.cc)
