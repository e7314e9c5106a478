// Deep merge of JSON values.
//
// `json_util::deep_merge_json(base, overlay)` lays `overlay` over `base`:
//   - both objects: every overlay member is merged into the base member of the
//     same key (compared byte for byte), which keeps its place; a key the base
//     lacks is appended at the end with the overlay's value. Base members the
//     overlay does not name are kept where they are.
//   - otherwise (either side not an object): the result is `overlay`. An
//     overlay null replaces the base, an array replaces an array whole.
//
//   deep_merge_json({"a":{"x":1,"y":2}}, {"a":{"y":3,"z":4}}) == {"a":{"x":1,"y":3,"z":4}}
//
// Takes both values over and cannot fail.
#pragma once

#include "json/json.h"

namespace orvalin::json_util {

Json deep_merge_json(Json base, Json overlay);

}  // namespace orvalin::json_util
