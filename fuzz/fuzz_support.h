// What the fuzz targets share: a check that aborts with its message (so
// libFuzzer and the corpus replay both report it as a failure), and the
// fuzzer-chosen cutting of an input into pieces.
//
// Cutting: the first four bytes of an input choose the cuts, the rest is the
// text. Byte 0 gives the largest piece, (byte0 & 63) + 1 bytes ("@" pieces of
// one byte, "G" up to 8); bytes 1..3 seed the sizes drawn between 1 and that
// largest. At most `max_pieces` pieces are cut; the last one takes the rest.
// An input shorter than four bytes is one whole piece of itself.
//
//   CutInput in = cut_input(data, size, 64);
//   for (std::string_view piece : in.pieces) parser.feed(piece);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace orvalin::fuzz {

struct CutInput {
  std::string_view text;
  std::vector<std::string_view> pieces;  // joined, they give `text`
};

inline CutInput cut_input(const std::uint8_t* data, std::size_t size, std::size_t max_pieces) {
  CutInput out;
  const char* bytes = reinterpret_cast<const char*>(data);
  if (size < 4) {
    out.text = std::string_view(bytes, size);
    if (size > 0) out.pieces.push_back(out.text);
    return out;
  }
  const std::size_t largest = (data[0] & 63u) + 1;
  std::uint32_t state = (std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3]) | 1u;
  out.text = std::string_view(bytes + 4, size - 4);
  std::size_t at = 0;
  while (at < out.text.size()) {
    std::size_t n = out.text.size() - at;
    if (out.pieces.size() + 1 < max_pieces) {
      // xorshift32: cheap and fully determined by the input.
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      n = std::min(n, std::size_t{state % largest} + 1);
    }
    out.pieces.push_back(out.text.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace orvalin::fuzz
