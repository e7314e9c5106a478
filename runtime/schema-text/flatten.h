// Flattening of field maps into flat field specs and back.
//
// A field map is a JSON object from field name to field schema; anything
// else is a map without fields. A field schema is an object whose keys read
// here are "type" (a type name or a type object), "optional" (only a JSON
// boolean counts), "description" (only a JSON string counts), "properties"
// (nested fields of an "object" type) and "name" (the declared type of a
// "typeRef"). Nested fields are flattened depth-first, keys in byte-wise
// sorted order; only leaves yield specs.
//
//   flatten_named_field_specs({"b": {"type": "string"},
//                              "a": {"type": "number", "optional": true}})
//     -> [{a, ["a"], "number", -, optional}, {b, ["b"], "string", -, -}]
//
// A declared type that refers to itself (directly or through other types)
// is expanded once per path: a reference to a type already being expanded
// on the current path is a leaf, with the type text of that reference. A
// field whose path already holds `kMaxFieldDepth` keys is a leaf the same
// way, whatever nested fields it has: a chain of declared types, each with
// a member of the next, stops there (no written value nests that deep).
//
// Nothing here fails: values of the wrong kind have no fields, an unknown
// declared type makes its field a leaf. All functions are pure; `types` is
// null when the definition declares no types.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/json.h"
#include "json/json_value.h"
#include "schema-text/declared_types.h"
#include "schema-text/flat_field_spec.h"

namespace orvalin::flat {

// Keys a spec path may hold; a field at this depth is a leaf.
inline constexpr std::size_t kMaxFieldDepth = 128;

// The specs of a field map, top-level keys sorted.
FlatFieldSpecs flatten_named_field_specs(const Json& fields, const DeclaredTypes* types);

// Appends to `out` the specs of one field at `path` (which names it and is
// its spec path). The field is optional when `inherited_optional` is set or
// its own "optional" is true. A field with nested fields
// (`resolve_nested_properties`) recurses into them in sorted key order and
// yields no spec itself, unless those fields come from a declared type named
// in `expanding` (the types being expanded on the current path): then, like
// any other field, it is a leaf. `used_names` holds the names taken in this
// flattening call and gains the new ones; `expanding` is back to its entry
// state on return. A field whose path holds `kMaxFieldDepth` keys is a leaf.
// Works without recursion, in time linear in the specs it yields.
void collect_specs_for_field(const std::vector<std::string>& path, const Json& field, bool inherited_optional,
                             const DeclaredTypes* types, std::unordered_set<std::string>& used_names,
                             std::unordered_set<std::string>& expanding, FlatFieldSpecs& out);

// The nested field map of a field schema, first rule that applies:
//   1. "type" is "object": its "properties" object, else none;
//   2. "type" is an object T: T's "properties" when T's "type" is "object"
//      (else none); the declared type named by T's "name" when T's "type" is
//      "typeRef" (else none); any other T goes on;
//   3. "type" is "typeRef": the declared type named by the field's "name";
//   4. none.
// A declared type gives its field map (declared_type_fields).
std::optional<Json> resolve_nested_properties(const Json& field, const DeclaredTypes* types);

// The specs of a helper's "input" (null when the helper has none), first
// rule that applies:
//   1. absent or JSON null: the default text input spec;
//   2. "kind" "properties" with "fields": the specs of "fields";
//   3. "kind" "direct" with "type": the specs of that type's nested fields,
//      or else one spec "input" with the type's text and the input's
//      "description";
//   4. the input's own nested fields, read as a field schema;
//   5. an object: its members as a field map, leaving out keys that begin
//      with "@" or "__" and the key "kind";
//   6. anything else: no specs.
FlatFieldSpecs flatten_helper_input_specs(const Json* input, const DeclaredTypes* types);
FlatFieldSpecs flatten_helper_input_specs(const std::optional<JsonValue>& input, const DeclaredTypes* types);

// {name "input", path ["input"], type_text "string", no description, not
// optional}.
FlatFieldSpec default_text_input_spec();

// The output groups of an output schema: with a "__variants" object, one
// group per variant (named by it) from the variant's normalized fields;
// otherwise one group "Output" from the whole output's normalized fields.
// Groups without specs are left out, so the result may be empty.
OutputGroups flatten_output_specs(const Json& output, const DeclaredTypes* types);

// The field map of one output schema or output variant:
//   1. not an object: {};
//   2. a "properties" object: a copy of it;
//   3. a "type" member that is plainly the map's own type (a string, or every
//      other member is a schema member, below): the normalized fields of that
//      "type" when they have members, else rule 4;
//   4. the value's own members, leaving out keys that begin with "@" or "__".
// Schema members, next to "type": "properties", "items", "options" (any
// value), "optional" (a boolean), "description" and "name" (strings); keys
// that begin with "@" or "__" are ignored. So {"type": {"type": "string"},
// "n": {...}} is a field map of the two fields "type" and "n", while
// {"type": {"type": "object", "properties": {...}}} reads through its type.
// Declared types play no part: a type reference is not resolved.
Json normalize_output_fields(const Json& output);

// Flat name -> a copy of the path, for each spec (a later equal name wins).
AliasMap alias_map_from_specs(const FlatFieldSpecs& specs);

// A non-object is returned as it is. An object is rebuilt member by member in
// its order, each value inserted at the alias map's path for its key (or at
// [key]): {"a_b": 1, "c": 3} with a_b -> ["a", "b"] gives {"a": {"b": 1}, "c": 3}.
Json unflatten_object(const Json& value, const AliasMap& aliases);

// Sets `value` at `path` inside `target`: an empty path drops it; the last
// key is set in place (an existing member keeps its position); keys before it
// open an object there, replacing a member that is not an object. A `target`
// that is not an object is made an empty object first.
void insert_value_at_path(Json& target, std::span<const std::string> path, Json value);

// For each spec in order, the value of `example` at the field spec's path, named by
// the field spec's name; specs whose path the example lacks are skipped, and a
// non-object example gives no pairs.
ExamplePairs flatten_example_object(const Json& example, const FlatFieldSpecs& specs);

}  // namespace orvalin::flat
