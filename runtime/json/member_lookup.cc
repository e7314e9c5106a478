#include "json/member_lookup.h"

#include <cstddef>
#include <optional>

#include "json/internal/key_index.h"

namespace orvalin {
namespace {

using Members = Json::object_t::Container;

// The keys of the object an entry indexes, read through the entry's pointer
// to it, which `find` sets to the object being read before each use.
struct KeyAt {
  const Members* const* members;
  std::string_view operator()(std::size_t i) const { return (**members)[i].first; }
};

}  // namespace

struct MemberLookup::Entry {
  const Members* members = nullptr;
  std::size_t size = 0;  // the object's size when it was indexed
  std::optional<json_detail::KeyIndex<KeyAt>> index;

  // A fresh index of `object`, filled at its first find.
  void make_index(const Members& object) {
    size = object.size();
    index.emplace(KeyAt{&members});
  }
};

MemberLookup::MemberLookup() = default;
MemberLookup::~MemberLookup() = default;
MemberLookup::MemberLookup(const MemberLookup&) {}
MemberLookup& MemberLookup::operator=(const MemberLookup& other) {
  if (this != &other) entries_.clear();
  return *this;
}

const Json* MemberLookup::find(const Json& object, std::string_view key) {
  const auto& members = static_cast<const Members&>(object.get_ref<const Json::object_t&>());
  const auto scan = [&]() -> const Json* {
    for (const auto& member : members) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  };
  if (members.size() < json_detail::kLinearScanLimit) return scan();

  std::unique_ptr<Entry>& slot = entries_[&object];
  if (!slot) {
    // First read: a scan costs less than an index that may serve no other.
    slot = std::make_unique<Entry>();
    return scan();
  }
  Entry& entry = *slot;
  entry.members = &members;
  if (!entry.index || entry.size != members.size()) entry.make_index(members);
  const std::size_t at = entry.index->find(key, entry.size);
  if (at != json_detail::KeyIndex<KeyAt>::npos) return &members[at].second;
  // Unknown to the index: absent, or the object is another one since.
  const Json* found = scan();
  if (found != nullptr) entry.make_index(members);
  return found;
}

}  // namespace orvalin
