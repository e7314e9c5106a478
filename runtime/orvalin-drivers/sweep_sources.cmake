# The sweep that keeps provider keys out of every error text, output and
# request line of both drivers, and off other hosts across redirects.
list(APPEND DRIVER_TESTS tests/key_sweep_test.cc)
