# The OpenAI-compatible driver and the media-file reading both drivers share.
list(APPEND DRIVER_SOURCES media_file.cc)
list(APPEND DRIVER_TESTS tests/media_file_test.cc)
