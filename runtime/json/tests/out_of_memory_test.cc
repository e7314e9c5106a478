// Running out of memory while a value is read or dismantled. This test
// program's global operator new can be given a budget of bytes for the
// calling thread (`Budget`): past it, allocations throw `std::bad_alloc` as
// they would when memory runs out. A JSON value destroyed as nlohmann
// destroys it asks for memory inside a noexcept destructor, which would end
// the program here; `Json` lets go of its members without asking for any
// (json.h), and the reader dismantles what it built when a read fails.
// The calling thread's allocations and frees can be counted too (`Tally`),
// to show that letting go of a value of any shape and depth frees every
// block it held and asks for none.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/source.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace {

// The bytes the calling thread may still take, while a `Budget` is set.
thread_local std::size_t* t_budget = nullptr;

// What the calling thread asked for and gave back, while a `Tally` is set.
struct Blocks {
  std::size_t allocated = 0;
  std::size_t freed = 0;
};
thread_local Blocks* t_blocks = nullptr;

void count_free(void* p) {
  if (t_blocks != nullptr && p != nullptr) ++t_blocks->freed;
}

}  // namespace

void* operator new(std::size_t n) {
  if (t_budget != nullptr) {
    if (n > *t_budget) throw std::bad_alloc();
    *t_budget -= n;
  }
  if (t_blocks != nullptr) ++t_blocks->allocated;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  count_free(p);
  std::free(p);
}

namespace orvalin {
namespace {

// Allocations of this thread beyond `bytes` fail while it lives.
class Budget {
 public:
  explicit Budget(std::size_t bytes) : left_(bytes) { t_budget = &left_; }
  ~Budget() { t_budget = nullptr; }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  std::size_t left_;
};

// Counts this thread's allocations and frees into `blocks` while it lives.
class Tally {
 public:
  explicit Tally(Blocks& blocks) { t_blocks = &blocks; }
  ~Tally() { t_blocks = nullptr; }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
};

TEST(OutOfMemoryTest, DismantleEmptiesEveryShape) {
  struct Case {
    const char* name;
    const char* json;
    const char* after;
  };
  const Case cases[] = {
      {"scalar", "5", "5"},
      {"text", R"("x")", R"("x")"},
      {"empty array", "[]", "[]"},
      {"flat array", "[1,2,3]", "[]"},
      {"object", R"({"a":1,"b":"x"})", "{}"},
      {"nested", R"([[1,[2,{"a":[3,{}]}]],{"b":[[],[4]]}])", "[]"},
      {"object of arrays", R"({"a":[[1],[2,[3]]],"b":{"c":{"d":[5]}}})", "{}"},
  };
  for (const Case& c : cases) {
    Json value = Json::parse(c.json);
    dismantle(value);
    EXPECT_EQ(write_compact(value), c.after) << c.name;
  }
}

TEST(OutOfMemoryTest, DismantlingAllocatesNothing) {
  Json value = Json::array();
  for (int i = 0; i < 1000; ++i) value.push_back(Json::parse(R"([1,{"a":[2,3]},"text of some length, not inline"])"));
  {
    Budget none(0);
    dismantle(value);
  }
  EXPECT_EQ(value, Json::array());
  // A deep value as well: the walk neither recurses nor keeps a stack.
  Json deep = Json::array();
  Json* at = &deep;
  for (int i = 0; i < 2000; ++i) at = &at->emplace_back(Json::array());
  {
    Budget none(0);
    dismantle(deep);
  }
  EXPECT_EQ(deep, Json::array());
}

// A wide array, a wide object and nested shapes, let go while no memory is
// left: by the end of their scope, by an assignment, by `clear`, and on
// another thread. Branching deeper than any reader accepts (128 levels)
// and a long chain of single members as well. Under nlohmann's own
// destructor each of these ends the program.
TEST(OutOfMemoryTest, LettingGoOfAnyShapeAllocatesNothing) {
  auto wide_array = [] {
    Json v = Json::array();
    for (int i = 0; i < 100000; ++i) v.push_back(i);
    return v;
  };
  auto wide_object = [] {
    Json v = Json::object();
    // Appended as they come: the keys differ, and a lookup per key would
    // cost a walk over those before.
    auto& members = static_cast<Json::object_t::Container&>(v.get_ref<Json::object_t&>());
    for (int i = 0; i < 20000; ++i) members.emplace_back("key " + std::to_string(i), "a text too long to be stored inline");
    return v;
  };
  auto nested = [&] {
    Json v = Json::object();
    v["numbers"] = wide_array();
    v["names"] = wide_object();
    Json rows = Json::array();
    for (int i = 0; i < 2000; ++i) rows.push_back(Json::array({i, Json::object({{"a", Json::array({1, 2})}}), "x"}));
    v["rows"] = std::move(rows);
    return v;
  };
  auto deep_branching = [] {
    Json v = Json::array();
    Json* at = &v;
    for (int i = 0; i < 1000; ++i) {
      at->push_back(Json::object({{"n", i}, {"s", "a text too long to be stored inline"}}));
      at = &at->emplace_back(Json::array());
    }
    return v;
  };
  auto long_chain = [] {
    Json v = Json::array();
    Json* at = &v;
    for (int i = 0; i < 100000; ++i) at = at->is_array() ? &at->emplace_back(Json::object()) : &((*at)["k"] = Json::array());
    return v;
  };
  struct Case {
    const char* name;
    std::function<Json()> make;
  };
  const Case cases[] = {{"wide array", wide_array},
                        {"wide object", wide_object},
                        {"nested", nested},
                        {"deep branching", deep_branching},
                        {"long chain", long_chain}};
  for (const Case& c : cases) {
    {
      Json value = c.make();
      Budget none(0);
    }
    {
      Json value = c.make();
      Budget none(0);
      value = 1;
      EXPECT_EQ(value, 1) << c.name;
    }
    {
      Json value = c.make();
      Budget none(0);
      value.clear();
      EXPECT_TRUE(value.empty()) << c.name;
    }
    {
      Json value = c.make();
      std::thread([&value] {
        Budget none(0);
        Json gone = std::move(value);
      }).join();
      EXPECT_TRUE(value.is_null()) << c.name;
    }
    {
      Json value = c.make();
      {
        Budget none(0);
        dismantle(value);
      }
      EXPECT_TRUE(value.empty()) << c.name;
      EXPECT_EQ(value.type(), c.make().type()) << c.name;
    }
  }
}

}  // namespace

namespace out_of_memory_test {

// The containers of a shape: arrays, objects, or arrays and objects by
// turns, level by level.
enum class Kind { Arrays, Objects, Mixed };
// What a level holds beside the next level.
enum class Beside { Nothing, Number, Text, Empty, Small };
// Where the next level sits among the members of its level: first, last,
// or between two members of `Beside`.
enum class Place { First, Last, Middle };

struct Shape {
  const char* name;
  Kind kind;
  Beside beside;
  Place place;
  std::size_t levels;
};

bool object_at(Kind kind, std::size_t level) {
  return kind == Kind::Objects || (kind == Kind::Mixed && level % 2 == 1);
}

// Appends `member` to the array or object `into` (keys "k0", "k1", ...,
// appended without a lookup) and returns where it now is.
Json& append(Json& into, Json member) {
  if (into.is_array()) return into.get_ref<Json::array_t&>().emplace_back(std::move(member));
  auto& members = static_cast<Json::object_t::Container&>(into.get_ref<Json::object_t&>());
  return members.emplace_back("k" + std::to_string(members.size()), std::move(member)).second;
}

// The member `i` of the array or object `of`.
Json& member_at(Json& of, std::size_t i) {
  if (of.is_array()) return of.get_ref<Json::array_t&>()[i];
  return static_cast<Json::object_t::Container&>(of.get_ref<Json::object_t&>())[i].second;
}

Json beside(Beside what, std::size_t level) {
  switch (what) {
    case Beside::Number:
      return level;
    case Beside::Text:
      return "a text too long to be stored inline, level " + std::to_string(level);
    case Beside::Empty:
      return level % 2 == 0 ? Json::array() : Json::object();
    case Beside::Small: {
      Json small = Json::array();
      append(small, level);
      append(append(small, Json::object()), "a text too long to be stored inline");
      append(small, Json::array());
      return small;
    }
    default:
      return nullptr;
  }
}

// The shape built from the top down, one level at a time: no recursion,
// whatever its depth. The innermost level holds the `Beside` member alone
// (nothing: it is empty).
Json build(const Shape& shape) {
  Json root;
  Json* at = &root;
  for (std::size_t level = 0; level <= shape.levels; ++level) {
    *at = object_at(shape.kind, level) ? Json::object() : Json::array();
    const bool innermost = level == shape.levels;
    if (innermost || shape.beside == Beside::Nothing) {
      if (!innermost) at = &append(*at, nullptr);
      else if (shape.beside != Beside::Nothing) append(*at, beside(shape.beside, level));
      continue;
    }
    if (shape.place != Place::First) append(*at, beside(shape.beside, level));
    // The slot is taken after the last append: a later one may move it.
    const std::size_t next = at->size();
    append(*at, nullptr);
    if (shape.place != Place::Last) append(*at, beside(shape.beside, level));
    at = &member_at(*at, next);
  }
  return root;
}

// A tree in which every container below `levels` holds two more: both
// members branch, 2^levels containers at the bottom, arrays and objects by
// turns. Built a level at a time.
Json full_tree(std::size_t levels) {
  Json root;
  std::vector<Json*> row{&root}, below;
  for (std::size_t level = 0; level < levels; ++level) {
    below.clear();
    for (Json* at : row) {
      *at = level % 2 == 0 ? Json::array() : Json::object();
      append(*at, nullptr);
      append(*at, nullptr);
      below.push_back(&member_at(*at, 0));
      below.push_back(&member_at(*at, 1));
    }
    row.swap(below);
  }
  for (Json* at : row) *at = Json::array({1, "a text too long to be stored inline"});
  return root;
}

// Any reader stops 128 levels down; these go far beyond, as a program may.
// Letting go of each, by its end and by `dismantle`, frees every block the
// value held and asks for none, which also shows that no walk keeps a
// stack; the time it takes is the benchmark's concern (bench_json_reader).
TEST(OutOfMemoryTest, LettingGoOfAnyShapeAtAnyDepthFreesEveryBlockAndAsksForNone) {
  const Shape shapes[] = {
      {"one level", Kind::Arrays, Beside::Small, Place::Last, 1},
      {"empty array", Kind::Arrays, Beside::Nothing, Place::Last, 0},
      {"empty object", Kind::Objects, Beside::Nothing, Place::Last, 0},
      {"chain of arrays", Kind::Arrays, Beside::Nothing, Place::Last, 1000000},
      {"chain of objects", Kind::Objects, Beside::Nothing, Place::Last, 100000},
      {"chain, mixed", Kind::Mixed, Beside::Nothing, Place::Last, 100000},
      {"just past the readers", Kind::Mixed, Beside::Small, Place::Last, 129},
      {"arrays, small containers before", Kind::Arrays, Beside::Small, Place::Last, 100000},
      {"arrays, small containers after", Kind::Arrays, Beside::Small, Place::First, 100000},
      {"arrays, numbers before", Kind::Arrays, Beside::Number, Place::Last, 100000},
      {"arrays, empty containers after", Kind::Arrays, Beside::Empty, Place::First, 100000},
      {"objects, small containers before", Kind::Objects, Beside::Small, Place::Last, 100000},
      {"objects, small containers after", Kind::Objects, Beside::Small, Place::First, 100000},
      {"objects, texts before", Kind::Objects, Beside::Text, Place::Last, 100000},
      {"objects, empty containers between", Kind::Objects, Beside::Empty, Place::Middle, 100000},
      {"mixed, small containers before", Kind::Mixed, Beside::Small, Place::Last, 100000},
      {"mixed, numbers before", Kind::Mixed, Beside::Number, Place::Last, 1000000},
      {"mixed, small containers after", Kind::Mixed, Beside::Small, Place::First, 100000},
      {"mixed, small containers between", Kind::Mixed, Beside::Small, Place::Middle, 100000},
      {"mixed, texts between", Kind::Mixed, Beside::Text, Place::Middle, 100000},
  };
  struct Case {
    std::string name;
    std::function<Json()> make;
  };
  std::vector<Case> cases;
  for (const Shape& shape : shapes) cases.push_back({shape.name, [&shape] { return build(shape); }});
  cases.push_back({"full tree, 17 levels", [] { return full_tree(17); }});
  cases.push_back({"wide array of small containers", [] {
                     Json v = Json::array();
                     for (std::size_t i = 0; i < 100000; ++i) append(v, beside(Beside::Small, i));
                     return v;
                   }});
  for (const Case& c : cases) {
    for (bool dismantled_first : {false, true}) {
      Blocks built, released;
      std::optional<Json> value;
      {
        Tally tally(built);
        value.emplace(c.make());
      }
      const Json::value_t kind = value->type();
      {
        Tally tally(released);
        if (dismantled_first) {
          dismantle(*value);
          EXPECT_TRUE(value->empty()) << c.name;
          EXPECT_EQ(value->type(), kind) << c.name;
        }
        value.reset();
      }
      EXPECT_EQ(released.allocated, 0u) << c.name;
      EXPECT_EQ(released.freed, built.allocated - built.freed) << c.name << (dismantled_first ? ", dismantled" : "");
    }
  }
}

}  // namespace out_of_memory_test

namespace {

// The budget runs out while a large array grows, at the top level, inside
// an object, and in the value of a repeated key (read aside before it
// replaces the first one): the read throws `std::bad_alloc` rather than
// ending the program, and reads again once memory is back.
TEST(OutOfMemoryTest, ReadingPastTheBudgetThrowsAndTheNextReadWorks) {
  std::string numbers = "[";
  for (int i = 0; i < 200000; ++i) numbers += "0,";
  numbers += "0]";
  const std::string texts[] = {numbers, R"({"a":{"b":)" + numbers + "}}", R"({"a":1,"a":)" + numbers + "}"};
  for (const std::string& text : texts) {
    {
      Budget small(1 << 20);
      EXPECT_THROW((void)parse_json(text), std::bad_alloc) << text.substr(0, 12);
    }
    JsonResult<Json> read = parse_json(text);
    ASSERT_TRUE(read.has_value()) << text.substr(0, 12);
  }
}

}  // namespace
}  // namespace orvalin
