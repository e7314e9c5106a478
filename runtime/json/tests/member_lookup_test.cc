/*
 * Checks that MemberLookup::find answers as Json::find does. This holds for present and absent
 * keys at several widths and over repeated reads, after the object is changed between reads, and
 * for copies whose original is gone. Helpers build objects keyed by prefix and index, and turn
 * both lookups into optional values to compare.
 */
#include "json/member_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/value_helpers.h"

namespace orvalin {
namespace {

using namespace std::string_literals;

// key_of("k", 3) is "k3"; the prefix is a copy, so it is appended to in place.
std::string key_of(std::string prefix, std::size_t i) {
  prefix += std::to_string(i);
  return prefix;
}

// object_of(3) is {"k0":0,"k1":1,"k2":2}.
Json object_of(std::size_t width, const std::string& prefix = "k") {
  Json o = Json::object();
  for (std::size_t i = 0; i < width; ++i) o[key_of(prefix, i)] = i;
  return o;
}

// What the lookup answers, as what Json::find answers: the member's value,
// or nothing.
std::optional<Json> via_lookup(MemberLookup& lookup, const Json& o, const std::string& key) {
  const Json* v = lookup.find(o, key);
  // The member is copied, so the two answers compare by value; a missing key gives nullopt.
  return v != nullptr ? std::optional<Json>(*v) : std::nullopt;
}

std::optional<Json> via_find(const Json& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() ? std::optional<Json>(*it) : std::nullopt;
}

TEST(MemberLookupTest, AnswersAsFindForEveryKeyAtEveryWidthReadAfterRead) {
  // Widths 15 to 17 sit on either side of 16; 0 and 1000 cover empty and wide objects.
  for (std::size_t width : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const Json o = object_of(width);
    MemberLookup lookup;
    // Later rounds read through whatever the lookup kept from earlier ones.
    for (int round = 0; round < 3; ++round) {
      // i reaches width, so "k<width>" is absent, as is every "x" key.
      for (std::size_t i = 0; i <= width; ++i) {
        for (const std::string& key : {key_of("k", i), key_of("x", i)}) {
          ASSERT_EQ(via_lookup(lookup, o, key), via_find(o, key)) << width << " " << key;
        }
      }
    }
    const Json* found = lookup.find(o, "k0");
    if (width > 0) {
      EXPECT_EQ(found, &*o.find("k0"));  // the member itself, not a copy
    }
  }
  // Keys that differ only past a shared prefix, an empty key, non-ASCII.
  Json o = object_of(40);
  o[""] = "empty";
  o["naïve"] = "n";
  // The s suffix keeps the NUL, so this key differs from "k1" only past it.
  o["k1\0x"s] = "nul";
  MemberLookup lookup;
  for (int round = 0; round < 2; ++round) {
    // "naive" and "naïve" differ in their bytes; "k100" is absent from 40 members.
    for (const std::string& key : {""s, "naïve"s, "naive"s, "k1"s, "k10"s, "k1\0x"s, "k1\0y"s, "k100"s}) {
      EXPECT_EQ(via_lookup(lookup, o, key), via_find(o, key)) << key;
    }
  }
}

TEST(MemberLookupTest, AnObjectChangedAfterItWasIndexedIsReadAsItIsNow) {
  struct Case {
    const char* what;
    void (*change)(Json&);
  };
  const Case cases[] = {
      {"replaced by one of the same size", [](Json& o) { o = object_of(100, "other"); }},
      {"a member removed, the last moved into its place", [](Json& o) { json_swap_remove(o, "k3"); }},
      {"a member removed and another added", [](Json& o) {
         json_swap_remove(o, "k3");
         o["added"] = true;
       }},
      {"a member added", [](Json& o) { o["added"] = true; }},
      {"emptied", [](Json& o) { o = Json::object(); }},
      {"narrowed below the scanned width", [](Json& o) { o = object_of(4); }},
  };
  for (const Case& c : cases) {
    Json o = object_of(100);
    MemberLookup lookup;
    // Read twice: the second read indexes the object.
    ASSERT_NE(lookup.find(o, "k3"), nullptr);
    ASSERT_NE(lookup.find(o, "k99"), nullptr);
    c.change(o);
    // These keys cover a member removed, one moved into its slot, one added, and keys of a
    // replacement object.
    for (const char* key : {"k3", "k99", "k0", "added", "other3", "other99", "k50"}) {
      EXPECT_EQ(via_lookup(lookup, o, key), via_find(o, key)) << c.what << ": " << key;
    }
  }
}

TEST(MemberLookupTest, ACopyStartsEmptyAndOutlivesTheOriginal) {
  const Json o = object_of(64);
  // Held in an optional so the original can be destroyed while its copies remain.
  std::optional<MemberLookup> original(std::in_place);
  (void)original->find(o, "k1");
  (void)original->find(o, "k2");
  MemberLookup copy(*original);
  MemberLookup assigned;
  assigned = *original;
  // The copies are read only after the original is gone.
  original.reset();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(via_lookup(copy, o, "k63"), Json(63));
    EXPECT_EQ(via_lookup(assigned, o, "k7"), Json(7));
  }
}

}  // namespace
}  // namespace orvalin
