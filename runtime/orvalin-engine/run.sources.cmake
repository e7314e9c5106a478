# The agent run, its model settings and the turn loop.
list(APPEND ENGINE_SOURCES
  model_settings.cc)
list(APPEND ENGINE_TESTS
  tests/run_settings_test.cc)
list(APPEND ENGINE_DEPS orvalin_orvalin_evaluator orvalin_orvalin_middleware)
