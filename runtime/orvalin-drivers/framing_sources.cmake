# The stream framing and helpers both drivers share.
list(APPEND DRIVER_SOURCES sse_framing.cc base64.cc)
list(APPEND DRIVER_TESTS tests/sse_framing_test.cc tests/base64_test.cc tests/transfer_framing_test.cc)
