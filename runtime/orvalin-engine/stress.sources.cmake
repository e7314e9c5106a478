# Cancellation at every kind of wait of a run, and runs cancelled at random
# moments, through the OpenAI-compatible driver and a loopback server.
list(APPEND ENGINE_TESTS
  tests/cancel_points_test.cc
  tests/cancel_random_test.cc)
