// Flat field specs: the leaf fields of a nested field map, each under a
// unique flat name, as the block protocol carries them ("key: value" lines).
//
// A field map {"user": {"type": "object", "properties": {"name": {...}}}}
// has the one leaf spec {name "user_name", path ["user", "name"], ...}.
// The flatteners that build these live in schema-text/flatten.h.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"

namespace orvalin {

struct FlatFieldSpec {
  // The path joined with "_"; when that name was already taken in the same
  // flattening call, followed by "__" and the first free number from 2.
  std::string name;
  // The keys from the top-level field map down to the leaf; never empty.
  std::vector<std::string> path;
  // The leaf's type text (format::format_type_value).
  std::string type_text;
  // The leaf's "description" when that is a JSON string.
  std::optional<std::string> description;
  // True when the leaf or any field above it has "optional": true.
  bool optional = false;

  friend bool operator==(const FlatFieldSpec&, const FlatFieldSpec&) = default;
};

// The specs of one flattening call, in order; their names are distinct.
using FlatFieldSpecs = std::vector<FlatFieldSpec>;

// Flat name -> path. Lookups only; no order.
using AliasMap = std::unordered_map<std::string, std::vector<std::string>>;

// Output group name ("Output" or a variant name) -> its specs, never empty.
// Lookups only: consumers that show groups sort them by name.
using OutputGroups = std::unordered_map<std::string, FlatFieldSpecs>;

// (flat name, value) pairs pulled out of an example object, in spec order.
using ExamplePairs = std::vector<std::pair<std::string, Json>>;

}  // namespace orvalin
