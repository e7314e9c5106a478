// A keyed 128-bit hash for texts that a third party may have written: two
// texts collide only by chance (about 2^-128 for a pair), since whoever
// writes them cannot compute the hash without the key, which is drawn at
// random once per process and never leaves it.
//
// `KeyedHasher` is SipHash-2-4 with 128-bit output (Aumasson and Bernstein)
// fed in pieces: the outcome depends on the concatenated text alone, never
// on where it was cut. `KeyedHasher()` uses the process key
// (`process_hash_key`: 16 bytes from getrandom at the first call, then the
// same on every call, from any thread); `KeyedHasher(key)` a given one (the
// reference vectors in the tests).
//
//   KeyedHasher h;
//   h.add("search:");
//   h.add(R"({"q":"long text"})");
//   const KeyedHash digest = h.finish();   // h is spent
//
// A forked child keeps its parent's key, as it keeps its memory: the key is
// only to stay unknown outside the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvalin {

using HashKey = std::array<std::uint64_t, 2>;  // the key's bytes read as two little-endian words

struct KeyedHash {
  std::array<std::uint64_t, 2> words{};
  friend bool operator==(const KeyedHash&, const KeyedHash&) = default;
};

// The process's key, drawn once (getrandom; the system's random device if
// that fails).
const HashKey& process_hash_key();

class KeyedHasher {
 public:
  KeyedHasher() : KeyedHasher(process_hash_key()) {}
  explicit KeyedHasher(const HashKey& key);

  void add(std::string_view piece);
  // The hash of everything added; call once.
  KeyedHash finish();

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // the bytes past the last whole word, little-endian
  std::size_t tail_size_ = 0;  // how many (0 to 7)
  std::size_t size_ = 0;       // bytes added
};

}  // namespace orvalin
