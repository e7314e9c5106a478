// One spent text buffer of a session's size, kept for the next text of that
// size.
//
// A run writes its request bodies and then the session's JSON, each a text
// about the size of the whole session, one after the other, and lets each
// go. glibc hands a free region back to the kernel once it reaches twice
// the largest block it has mapped and freed; two such texts (the session's
// own and one in flight) come right to that line, so a large session could
// take its pages anew, a fault on each, every run. The runtime keeps one
// spent buffer instead, the largest offered, and the next such text is
// written into it.
//
//   std::string body = take_spare_text();   // empty, with the kept capacity
//   write_compact(request, body);
//   ...                                      // sent
//   keep_spare_text(std::move(body));       // kept, or freed
//
// Any thread. Lock-free, so a forked child cannot inherit it locked; the
// child keeps the buffer as its own copy. What stays kept is one buffer of at
// most `kSpareTextMax` bytes, until the next take or `drop_spare_text`, which
// whoever knows the process idle calls (the binding, a second after its
// last pending operation ended).
#pragma once

#include <cstddef>
#include <string>

namespace orvalin {

// Smaller buffers stay in the allocator's own pools anyway.
inline constexpr std::size_t kSpareTextMin = std::size_t{256} << 10;
// glibc maps anything larger afresh for every allocation whatever is kept,
// so keeping a larger one would only hold memory.
inline constexpr std::size_t kSpareTextMax = std::size_t{32} << 20;

// An empty string with the kept buffer's capacity, the buffer then no longer
// kept; an empty string with none when none is kept (none was offered, or
// another thread took it).
[[nodiscard]] std::string take_spare_text() noexcept;

// Offers a spent text. Kept, emptied, when its capacity is from
// `kSpareTextMin` to `kSpareTextMax` and larger than that of the one kept
// (which is then freed); otherwise left in `text` for the caller to free.
// Never throws.
void keep_spare_text(std::string&& text) noexcept;

// Frees the kept buffer, if any.
void drop_spare_text() noexcept;

}  // namespace orvalin
