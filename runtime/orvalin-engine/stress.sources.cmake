# Runs of one engine one at a time, cancellation at every kind of wait of a
# run, and runs cancelled at random moments, through the OpenAI-compatible
# driver and a loopback server. They form the engine's second test program,
# orvalin_orvalin_engine_stress_tests, which the ThreadSanitizer stage builds
# without the rest of the engine's tests.
list(APPEND ENGINE_STRESS_TESTS
  tests/run_serial_test.cc
  tests/cancel_points_test.cc
  tests/cancel_random_test.cc)
# Cancelled where the run would go on without suspending.
list(APPEND ENGINE_TESTS tests/cancel_without_wait_test.cc)
