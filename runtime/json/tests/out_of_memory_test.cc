// Running out of memory while a value is read or dismantled. This test
// program's global operator new can be given a budget of bytes for the
// calling thread (`Budget`): past it, allocations throw `std::bad_alloc` as
// they would when memory runs out. A JSON value destroyed as nlohmann
// destroys it asks for memory inside a noexcept destructor, which would end
// the program here; the reader dismantles what it built instead.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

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
