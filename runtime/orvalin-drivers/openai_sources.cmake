# The OpenAI-compatible driver and the media-file reading both drivers share.
list(APPEND DRIVER_SOURCES media_file.cc openai_messages.cc openai_request.cc openai_stream.cc
     openai_embeddings.cc openai_driver.cc)
list(APPEND DRIVER_TESTS tests/media_file_test.cc tests/openai_messages_test.cc tests/openai_request_test.cc
     tests/openai_stream_test.cc tests/openai_embeddings_test.cc tests/openai_driver_test.cc
     tests/openai_fixture_replay_test.cc)
# The recorded provider answers the replay tests read (tests/fixtures/providers;
# a missing one fails its test).
set_source_files_properties(tests/openai_fixture_replay_test.cc PROPERTIES
  COMPILE_DEFINITIONS "ORVALIN_PROVIDER_FIXTURES=\"${PROJECT_SOURCE_DIR}/tests/fixtures/providers\"")
