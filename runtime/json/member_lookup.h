// Finding members of objects that are read many times, without a scan of
// the whole object per read.
//
// An ordered object keeps its members in a vector, so `Json::find` compares
// the key with every member before it: a prompt that reads one member of a
// wide context per line costs the context's width per line. A
// `MemberLookup` answers the same question through an index of the object's
// keys, made the second time a wide object is asked about:
//
// `find(object, key)` (`object` an object): the value of the member named
// `key`, as `object.find(key)` finds it, or null. Objects of fewer than 16
// members are scanned, as is a wide one the first time; from its second
// read on, an index of its keys (positions and hash fragments, built once
// in one pass) finds a key in constant time.
//
// Indexes are kept by the object's address, and an object may change or be
// replaced by another at the same address after it was indexed; so no
// answer is taken from an index unchecked. A position is used only when the
// object has the size it was indexed at and the key at that position is
// the key asked for (keys of an object are unique); an index of another
// size is made again; and a key the index does not know is looked for by a
// scan (which makes the index again when it finds it). So the answers are
// always those of `object.find(key)`, and a key that is absent costs a
// scan, as it did without the index.
//
// One lookup serves one evaluation, on one thread at a time; its indexes
// go with it. A copy starts empty.
//
//   MemberLookup lookup;
//   const Json* v = lookup.find(context, "user");  // scan (first read)
//   v = lookup.find(context, "plan");               // index made, constant time
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>

#include "json/json.h"

namespace orvalin {

class MemberLookup {
 public:
  MemberLookup();
  ~MemberLookup();
  MemberLookup(const MemberLookup&);
  MemberLookup& operator=(const MemberLookup&);

  // `object` must be an object.
  const Json* find(const Json& object, std::string_view key);

 private:
  struct Entry;
  std::unordered_map<const Json*, std::unique_ptr<Entry>> entries_;
};

}  // namespace orvalin
