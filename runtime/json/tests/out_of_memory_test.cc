// Running out of memory while a value is read or dismantled. This test
// program's global operator new can be given a budget of bytes for the
// calling thread (`Budget`): past it, allocations throw `std::bad_alloc` as
// they would when memory runs out. A JSON value destroyed as nlohmann
// destroys it asks for memory inside a noexcept destructor, which would end
// the program here; `Json` lets go of its members without asking for any
// (json.h), and the reader dismantles what it built when a read fails.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "json/source.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace {

// The bytes the calling thread may still take, while a `Budget` is set.
thread_local std::size_t* t_budget = nullptr;

}  // namespace

void* operator new(std::size_t n) {
  if (t_budget != nullptr) {
    if (n > *t_budget) throw std::bad_alloc();
    *t_budget -= n;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
// another thread. Branching deeper than the walk's path (128 levels) and a
// long chain of single members as well. Under nlohmann's own destructor
// each of these ends the program.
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
