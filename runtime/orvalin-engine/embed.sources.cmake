# Embeddings through the embedding configuration.
list(APPEND ENGINE_SOURCES embed.cc)
list(APPEND ENGINE_TESTS tests/embed_test.cc)
