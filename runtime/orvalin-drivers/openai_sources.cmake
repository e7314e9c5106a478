# The OpenAI-compatible driver and the media-file reading both drivers share.
list(APPEND DRIVER_SOURCES media_file.cc openai_messages.cc openai_request.cc openai_stream.cc
     openai_embeddings.cc)
list(APPEND DRIVER_TESTS tests/media_file_test.cc tests/openai_messages_test.cc tests/openai_request_test.cc
     tests/openai_stream_test.cc tests/openai_embeddings_test.cc)
