# The helper's sub-agent definition.
list(APPEND ENGINE_SOURCES sub_agent.cc)
list(APPEND ENGINE_TESTS tests/sub_agent_test.cc)
