# The Gemini driver: chat bodies and contents, answer events and stream
# parsing, embedding bodies and answers, and the driver itself; the items
# both drivers hand out without waiting (ready_items_test).
list(APPEND DRIVER_SOURCES gemini_contents.cc gemini_events.cc gemini_embeddings.cc gemini_driver.cc)
list(APPEND DRIVER_TESTS
  tests/gemini_contents_test.cc
  tests/gemini_events_test.cc
  tests/gemini_stream_test.cc
  tests/gemini_embeddings_test.cc
  tests/gemini_fixture_replay_test.cc
  tests/gemini_driver_test.cc
  tests/gemini_fixture_http_test.cc
  tests/ready_items_test.cc)
# The recorded provider answers the replay tests read (tests/fixtures/providers;
# a missing one fails its test).
set_source_files_properties(tests/gemini_fixture_replay_test.cc tests/gemini_fixture_http_test.cc PROPERTIES
  COMPILE_DEFINITIONS "ORVALIN_PROVIDER_FIXTURES=\"${PROJECT_SOURCE_DIR}/tests/fixtures/providers\"")
