# The Gemini driver: answer events and stream parsing, embedding bodies and
# answers.
list(APPEND DRIVER_SOURCES gemini_events.cc gemini_embeddings.cc)
list(APPEND DRIVER_TESTS
  tests/gemini_events_test.cc
  tests/gemini_stream_test.cc
  tests/gemini_embeddings_test.cc
  tests/gemini_fixture_replay_test.cc)
# The recorded provider data sits beside the checkout; the tests that replay
# it skip when it is absent.
set_source_files_properties(tests/gemini_fixture_replay_test.cc PROPERTIES
  COMPILE_DEFINITIONS "ORVALIN_PROVIDER_FIXTURES=\"${PROJECT_SOURCE_DIR}/../shared/fixtures/providers\"")
