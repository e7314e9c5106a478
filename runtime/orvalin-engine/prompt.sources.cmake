# The system prompt, the context binding block, session export and import,
# the embedding configuration and a helper's sub-agent definition.
list(APPEND ENGINE_SOURCES
  sub_agent.cc
  system_prompt.cc
  binding_block.cc
  session_io.cc
  embedding_config.cc)
list(APPEND ENGINE_TESTS
  tests/sub_agent_test.cc
  tests/system_prompt_test.cc
  tests/prompt_parts_test.cc
  tests/binding_block_test.cc
  tests/session_io_test.cc
  tests/embedding_config_test.cc)
list(APPEND ENGINE_DEPS orvalin_orvalin_evaluator orvalin_protocol_prompt)
