# Intent execution: middleware events sent from the engine, the intent
# callbacks, intent processing with its tool actions, and the results block
# (YAML through yaml-cpp).
list(APPEND ENGINE_SOURCES
  event_context.cc
  intent_callbacks.cc
  process_intents.cc
  execute_tool.cc
  results_block.cc)
list(APPEND ENGINE_TESTS
  tests/event_context_test.cc
  tests/process_intents_test.cc
  tests/execute_tool_test.cc
  tests/results_block_test.cc)
list(APPEND ENGINE_DEPS orvalin_orvalin_middleware yaml-cpp)
