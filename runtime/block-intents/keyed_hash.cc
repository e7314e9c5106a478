/*
 * Computes a keyed 128-bit hash of text fed in pieces. `add` packs bytes into little-endian words
 * and keeps up to seven leftover bytes in `tail_`, so the result never depends on where the text
 * was cut. Each whole word goes through `compress`, which runs two rounds. `finish` folds in the
 * last partial word tagged with the length, then runs four rounds for each 64-bit half.
 */
#include "block-intents/keyed_hash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>
#include <thread>

namespace orvalin {
namespace {

// `b` must lie in 1..63 so neither shift reaches 64; callers pass only 13, 16, 17, 21, 29 and 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Little-endian, whatever the machine's order.
std::uint64_t load_word(const char* p) {
  std::uint64_t w = 0;
  // Reads `p[7]` first so `p[0]` ends in the low byte: bytes 01 02 … 08 give 0x0807060504030201.
  for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(p[i]);
  return w;
}

bool fill_from_getrandom(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // `getrandom` may return fewer bytes than asked, so the loop resumes at `got`; an interrupted
    // call is simply retried.
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

HashKey draw_key() {
  std::array<unsigned char, 16> bytes{};
  if (!fill_from_getrandom(bytes.data(), bytes.size())) {
    // No getrandom (an old kernel, a filter that refuses it): the system's
    // random device; failing that too, what differs between processes and
    // runs, so that the key is at least not a constant.
    try {
      std::random_device device;
      // Each call fills four bytes, so four calls fill the 16.
      for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const unsigned value = device();
        std::memcpy(bytes.data() + i, &value, 4);
      }
    } catch (const std::exception&) {
      const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      const auto here = reinterpret_cast<std::uintptr_t>(&bytes);
      const auto thread = std::hash<std::thread::id>()(std::this_thread::get_id());
      const std::uint64_t words[2] = {now ^ here, rotl(now, 29) ^ thread};
      std::memcpy(bytes.data(), words, sizeof words);
    }
  }
  const char* p = reinterpret_cast<const char*>(bytes.data());
  return {load_word(p), load_word(p + 8)};
}

}  // namespace

const HashKey& process_hash_key() {
  // A function-local static is initialised once, even with concurrent first calls, so every caller
  // sees the same key.
  static const HashKey key = draw_key();
  return key;
}

KeyedHasher::KeyedHasher(const HashKey& key)
    : v0_(key[0] ^ 0x736f6d6570736575ULL),
      v1_(key[1] ^ 0x646f72616e646f6dULL ^ 0xee),  // 0xee: the 128-bit output
      v2_(key[0] ^ 0x6c7967656e657261ULL),
      v3_(key[1] ^ 0x7465646279746573ULL) {}

void KeyedHasher::compress(std::uint64_t word) {
  v3_ ^= word;
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

void KeyedHasher::add(std::string_view piece) {
  size_ += piece.size();
  // Complete the word begun by earlier pieces.
  while (tail_size_ > 0 && tail_size_ < 8 && !piece.empty()) {
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(piece.front())) << (8 * tail_size_);
    ++tail_size_;
    piece.remove_prefix(1);
  }
  if (tail_size_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_size_ = 0;
  }
  while (piece.size() >= 8) {
    compress(load_word(piece.data()));
    piece.remove_prefix(8);
  }
  for (char c : piece) {
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_size_);
    ++tail_size_;
  }
}

KeyedHash KeyedHasher::finish() {
  // Only the length's low byte goes in the top byte: for 9 bytes, `tail_` holds one byte and the
  // top byte is 0x09.
  const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(size_ & 0xff) << 56);
  compress(last);
  v2_ ^= 0xee;
  for (int i = 0; i < 4; ++i) sip_round(v0_, v1_, v2_, v3_);
  KeyedHash out;
  out.words[0] = v0_ ^ v1_ ^ v2_ ^ v3_;
  // Tweaking `v1_` before four more rounds makes the second word differ from the first.
  v1_ ^= 0xdd;
  for (int i = 0; i < 4; ++i) sip_round(v0_, v1_, v2_, v3_);
  out.words[1] = v0_ ^ v1_ ^ v2_ ^ v3_;
  return out;
}

}  // namespace orvalin
