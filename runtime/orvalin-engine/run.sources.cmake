# The agent run, its model settings and the turn loop.
list(APPEND ENGINE_SOURCES
  model_settings.cc
  run.cc
  turn_loop.cc)
list(APPEND ENGINE_TESTS
  tests/run_settings_test.cc
  tests/run_test.cc
  tests/run_turn_loop_test.cc
  tests/text_bursts_test.cc
  tests/run_openai_test.cc)
list(APPEND ENGINE_DEPS orvalin_orvalin_evaluator orvalin_orvalin_middleware)
