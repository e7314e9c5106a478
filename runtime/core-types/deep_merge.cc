/*
 * Lays one JSON value over another: two objects are merged member by member with recursion, and in
 * every other case the overlay wins.
 */
#include "core-types/deep_merge.h"

namespace orvalin::json_util {

Json deep_merge_json(Json base, Json overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    // Merging into the found member in place keeps it at its position in the base.
    if (auto found = base.find(it.key()); found != base.end()) {
      *found = deep_merge_json(std::move(*found), std::move(it.value()));
    } else {
      base.emplace(it.key(), std::move(it.value()));
    }
  }
  return base;
}

}  // namespace orvalin::json_util
