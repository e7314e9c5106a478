/*
 * Checks KeyedHasher, which is fed text through add and closed by finish, against SipHash-2-4
 * reference vectors for a fixed key, whether the message is added whole, a byte at a time, or cut
 * in two with an empty add between the halves. It also checks that process_hash_key gives one
 * nonzero key that every thread sees, and that a default-constructed hasher uses that key.
 */
#include "block-intents/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace orvalin {
namespace keyed_hash_test {

// The reference vectors of SipHash-2-4 with 128-bit output: key 00 01 .. 0f,
// message 00 01 .. (n-1), the output's two words little-endian.
struct Vector {
  std::size_t n;
  // Lengths sit on both sides of 8-byte boundaries, the word size SipHash consumes, so partial
  // words are exercised.
  std::uint64_t low, high;
};
constexpr Vector kVectors[] = {
    {0, 0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL},  {1, 0x44af996bd8c187daULL, 0x45fc229b11597634ULL},
    {7, 0x53c1dbd8beebf1a1ULL, 0x3982f01fa64ab8c0ULL},  {8, 0x61f55862baa9623bULL, 0xb49714f364e2830fULL},
    {15, 0x11a8b03399e99354ULL, 0xd9c3cf970fec087eULL}, {16, 0xbb54b067caa4e26eULL, 0x77052385bf1533fdULL},
    {63, 0x4a83502f77d15051ULL, 0x7cbd3f979a063e50ULL},
};
constexpr HashKey kKey = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// The n-byte message of bytes 0 to n-1, as the reference vectors use.
std::string message(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m += static_cast<char>(i);
  return m;
}

// The same outcome whole, a byte at a time, and cut in two anywhere.
TEST(KeyedHash, GivesTheReferenceVectorsHoweverTheTextIsCut) {
  for (const Vector& v : kVectors) {
    const std::string m = message(v.n);
    const KeyedHash expected{{v.low, v.high}};
    KeyedHasher whole(kKey);
    whole.add(m);
    EXPECT_EQ(whole.finish(), expected) << v.n;
    KeyedHasher bytes(kKey);
    for (char c : m) bytes.add(std::string_view(&c, 1));
    EXPECT_EQ(bytes.finish(), expected) << v.n;
    // Cuts run from 0 to n inclusive, so an empty first half and an empty second half are both
    // covered.
    for (std::size_t cut = 0; cut <= v.n; ++cut) {
      KeyedHasher two(kKey);
      two.add(std::string_view(m).substr(0, cut));
      two.add("");
      two.add(std::string_view(m).substr(cut));
      EXPECT_EQ(two.finish(), expected) << v.n << " cut at " << cut;
    }
  }
}

TEST(KeyedHash, TheProcessKeyIsDrawnOnceForEveryThread) {
  const HashKey key = process_hash_key();
  HashKey elsewhere{};
  std::thread([&] { elsewhere = process_hash_key(); }).join();
  EXPECT_EQ(elsewhere, key);
  // The drawn key is not all zero.
  EXPECT_NE(key, (HashKey{0, 0}));
  // A default-constructed hasher gives the same result as one handed the process key.
  KeyedHasher a, b(key);
  a.add("text");
  b.add("text");
  EXPECT_EQ(a.finish(), b.finish());
}

}  // namespace keyed_hash_test
}  // namespace orvalin
