# Workflow execution (statements through the evaluator, tools callable from
# the body on a thread of its own) and helper sub-agents.
list(APPEND ENGINE_SOURCES
  execute_workflow.cc
  execute_helper.cc)
list(APPEND ENGINE_TESTS
  tests/workflow_execute_test.cc
  tests/helper_execute_test.cc)
list(APPEND ENGINE_DEPS orvalin_orvalin_evaluator orvalin_orvalin_middleware orvalin_async)
