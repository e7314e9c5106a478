// The direct session writer against the general path (a JSON value built by
// `to_json`, then the pretty writer): the very same text for every session.
#include "session-state/internal/session_export_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/source.h"
#include "json/spare_text.h"
#include "json/writer.h"
#include "session-state/session_json.h"

namespace orvalin {
namespace {

std::string general(const SessionState& s) { return write_pretty(to_json(s)); }

std::string direct(const SessionState& s) {
  std::string out;
  write_session_document(s, out);
  return out;
}

Json parsed(std::string_view text) { return Json::parse(text); }

// One held JSON value in every place the session holds one.
SessionState holding(const Json& v) {
  SessionState s;
  s.start_turn_parts("in", {v, v});
  s.set_native_assistant_turn(NativeAssistantTurn{"t", {{"id", "p", "c", "tool_call", v}}, v});
  s.append_native_tool_result({"id", "p", "c", "tool_call", v, v});
  s.initial_input = v;
  return s;
}

TEST(SessionExportWriter, HeldValuesAsThePrettyWriterLaysThemOut) {
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      Json(std::uint64_t{0}),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(-0.0),
      Json(1.0),
      Json(1e300),
      Json(0.00001),
      Json(std::nan("")),
      Json(std::numeric_limits<double>::infinity()),
      Json(""),
      Json("quote \" backslash \\ slash / tab \t nl \n ctl \x01 del \x7f é"),
      Json::array(),
      Json::object(),
      parsed(R"([[]])"),
      parsed(R"([{}])"),
      parsed(R"({"a":[]})"),
      parsed(R"({"a":{}})"),
      parsed(R"([1,[2,[3,[4,{"k":[]}]]]])"),
      parsed(R"({"z":1,"a":{"y":[true,null,"s"],"b":{"c":{"d":-2.5}}}})"),
      parsed(R"({"key \"q\"\n":"v","":0})"),
      Json::binary({1, 2, 3}),
  };
  for (const Json& v : values) {
    EXPECT_EQ(direct(holding(v)), general(holding(v))) << write_compact(v);
  }
}

TEST(SessionExportWriter, RecordShapes) {
  struct Case {
    const char* name;
    SessionState state;
  };
  auto with = [](auto edit) {
    SessionState s;
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"empty", SessionState{}},
      {"empty prompt", with([](SessionState& s) { s.set_system_prompt(""); })},
      {"prompt with escapes", with([](SessionState& s) { s.set_system_prompt("a\n\"b\"\\c\x1f\xF0\x9F\x98\x80"); })},
      {"waiting turn", with([](SessionState& s) { s.start_turn(""); })},
      {"two turns", with([](SessionState& s) {
         s.start_turn("What is 2 + 3?");
         s.set_model_response("[tool_call: add]\na: 2\nb: 3\n[/tool_call]");
         s.start_turn("[result]\nadd: 5\n[/result]");
         s.set_model_response("The answer is 5.");
       })},
      {"empty input parts", with([](SessionState& s) { s.start_turn_parts("x", {}); })},
      {"protocol only", with([](SessionState& s) {
         s.start_turn("x");
         s.turns.back().protocol = "";
       })},
      {"native turn without calls", with([](SessionState& s) {
         s.start_turn("x");
         s.set_native_assistant_turn(NativeAssistantTurn{});
       })},
      {"empty tool results", with([](SessionState& s) {
         s.start_turn("x");
         s.turns.back().native_tool_results.emplace();
       })},
      {"calls and results", with([](SessionState& s) {
         s.start_turn("x");
         s.set_native_assistant_turn(NativeAssistantTurn{
             std::nullopt, {{std::nullopt, "a", "b", "c", nullptr}, {"id2", "d", "e", "f", Json::array()}}, nullptr});
         s.append_native_tool_result({std::nullopt, "a", "b", "c", nullptr, nullptr});
         s.append_native_tool_result({"id2", "d", "e", "f", Json::object(), Json("r")});
       })},
      {"stack", with([](SessionState& s) { s.stack = {"root", "helper \"h\"", ""}; })},
      {"initial input", with([](SessionState& s) { s.initial_input = Json("hi"); })},
      {"initial input null", with([](SessionState& s) { s.initial_input = Json(nullptr); })},
      {"cursor without index or input", with([](SessionState& s) { s.binding_cursor = BindingCursor{}; })},
      {"cursor", with([](SessionState& s) { s.binding_cursor = BindingCursor{0, "user", std::string("[binding]\n")}; })},
      {"cursor largest index", with([](SessionState& s) {
         s.binding_cursor = BindingCursor{std::numeric_limits<std::uint64_t>::max(), "", std::nullopt};
       })},
  };
  for (const Case& c : cases) EXPECT_EQ(direct(c.state), general(c.state)) << c.name;
}

// Many sessions from a fixed sequence: every optional part present or not,
// lists of zero to three entries, values of several shapes.
TEST(SessionExportWriter, ManyGeneratedSessions) {
  std::uint64_t seed = 12345;
  auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const std::vector<std::string> texts = {"", "a", "line\nline", "\"q\"", "\\", "\t\x02", "é ü 日本"};
  const std::vector<Json> values = {nullptr,        Json(7),          Json(-1.25),  Json("s"),
                                    Json::array(),  Json::object(),   parsed(R"({"a":[1,{"b":null}]})"),
                                    parsed("[[],{}]")};
  auto text = [&] { return texts[next(texts.size())]; };
  auto value = [&] { return values[next(values.size())]; };
  auto maybe_text = [&]() -> std::optional<std::string> {
    if (next(2)) return text();
    return std::nullopt;
  };
  for (int i = 0; i < 500; ++i) {
    SessionState s;
    if (next(2)) s.system_prompt = text();
    for (std::uint64_t t = next(4); t > 0; --t) {
      Turn turn;
      turn.input = text();
      turn.model_response = text();
      if (next(2)) {
        turn.input_parts.emplace();
        for (std::uint64_t k = next(3); k > 0; --k) turn.input_parts->push_back(value());
      }
      if (next(2)) turn.protocol = text();
      if (next(2)) {
        NativeAssistantTurn native;
        native.text_content = maybe_text();
        for (std::uint64_t k = next(3); k > 0; --k) {
          native.tool_calls.push_back({maybe_text(), text(), text(), text(), value()});
        }
        if (next(2)) native.structured_output = value();
        turn.native_assistant_turn = std::move(native);
      }
      if (next(2)) {
        turn.native_tool_results.emplace();
        for (std::uint64_t k = next(3); k > 0; --k) {
          turn.native_tool_results->push_back({maybe_text(), text(), text(), text(), value(), value()});
        }
      }
      s.turns.push_back(std::move(turn));
    }
    for (std::uint64_t k = next(3); k > 0; --k) s.stack.push_back(text());
    if (next(2)) s.initial_input = value();
    if (next(2)) {
      BindingCursor cursor;
      if (next(2)) cursor.turn_index = next(1000);
      cursor.role = text();
      cursor.input = maybe_text();
      s.binding_cursor = std::move(cursor);
    }
    ASSERT_EQ(direct(s), general(s)) << "session " << i;
    ASSERT_EQ(s.export_json().value_or(""), general(s)) << "session " << i;
  }
}

// `export_surely_reads_back` vouches only for a text that reads back: a
// bad text in any place, a key of a held value that is not UTF-8, or a held
// value nested past what it vouches for makes it refuse; the same session
// with good texts and shallower values is vouched for.
TEST(SessionExportWriter, SurelyReadsBackOnlyWhenItDoes) {
  const std::string bad = "bad \xFF byte";
  const std::string cut = "cut \xE2\x82";
  const auto nested = [](int levels) {
    Json v = "leaf";
    for (int i = 0; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
  };
  Json bad_key = Json::object();
  bad_key[bad] = 1;
  // A text place is given the string of the value.
  using S = SessionState;
  using V = const Json&;
  const auto str = [](V v) { return v.get<std::string>(); };
  struct Case {
    const char* name;
    bool held;  // a held JSON value, else a text
    std::function<void(S&, V)> spoil;
  };
  const Case cases[] = {
      {"system prompt", false, [&](S& s, V v) { s.system_prompt = str(v); }},
      {"input", false, [&](S& s, V v) { s.turns[0].input = str(v); }},
      {"response", false, [&](S& s, V v) { s.turns[0].model_response = str(v); }},
      {"protocol", false, [&](S& s, V v) { s.turns[0].protocol = str(v); }},
      {"text content", false, [&](S& s, V v) { s.turns[0].native_assistant_turn->text_content = str(v); }},
      {"call id", false, [&](S& s, V v) { s.turns[0].native_assistant_turn->tool_calls[0].id = str(v); }},
      {"call name", false, [&](S& s, V v) { s.turns[0].native_assistant_turn->tool_calls[0].canonical_name = str(v); }},
      {"result kind", false, [&](S& s, V v) { (*s.turns[0].native_tool_results)[0].action_kind = str(v); }},
      {"stack", false, [&](S& s, V v) { s.stack.push_back(str(v)); }},
      {"binding role", false, [&](S& s, V v) { s.binding_cursor->role = str(v); }},
      {"binding input", false, [&](S& s, V v) { s.binding_cursor->input = str(v); }},
      {"input part", true, [](S& s, V v) { s.turns[0].input_parts->push_back(v); }},
      {"call arguments", true, [](S& s, V v) { s.turns[0].native_assistant_turn->tool_calls[0].arguments = v; }},
      {"structured output", true, [](S& s, V v) { s.turns[0].native_assistant_turn->structured_output = v; }},
      {"result", true, [](S& s, V v) { (*s.turns[0].native_tool_results)[0].result = v; }},
      {"initial input", true, [](S& s, V v) { s.initial_input = v; }},
  };
  // Each spoiled value, and whether it is vouched for.
  const std::vector<std::pair<Json, bool>> texts = {{Json(bad), false}, {Json(cut), false}, {Json("fine é"), true}};
  const std::vector<std::pair<Json, bool>> values = {
      {Json(bad), false},  {Json::array({1, Json(cut)}), false}, {bad_key, false},
      {nested(64), true}, {nested(65), false},                  {Json("fine"), true}};
  SessionState good = holding(parsed(R"({"é":[1,"ü",{"b":null}]})"));
  good.system_prompt = "p 日本";
  good.turns[0].protocol = "native";
  good.stack = {"a"};
  good.binding_cursor = BindingCursor{0, "user", "b"};
  ASSERT_TRUE(good.export_surely_reads_back());
  for (const Case& c : cases) {
    for (const auto& [value, sure] : c.held ? values : texts) {
      SessionState s = good;
      c.spoil(s, value);
      const bool vouched = s.export_surely_reads_back();
      EXPECT_EQ(vouched, sure) << c.name << ": " << value.dump(-1, ' ', false, Json::error_handler_t::replace);
      if (vouched) {
        EXPECT_TRUE(parse_json(*s.export_json())) << c.name;
      }
    }
  }
}

// The check looks at every text the writer writes: in a session with each
// of the document's records and optional members, any one string of its
// document (a text of the session, or one inside a held value) read back
// as a bad text makes the check refuse, and the export fail to read back.
TEST(SessionExportWriter, SurelyReadsBackLooksAtEveryWrittenText) {
  SessionState full = holding(parsed(R"({"k":["s",{"n":"v"}],"m":"w"})"));
  full.system_prompt = "p";
  full.turns[0].protocol = "native";
  full.turns[0].native_assistant_turn->tool_calls.push_back(full.turns[0].native_assistant_turn->tool_calls[0]);
  full.stack = {"a", "b"};
  full.binding_cursor = BindingCursor{0, "user", "b"};
  ASSERT_TRUE(full.export_surely_reads_back());
  ASSERT_TRUE(parse_json(*full.export_json()));
  const Json document = to_json(full);
  // Each string of the document, as a pointer to it in a copy of it.
  const auto strings = [](Json& j) {
    std::vector<Json*> out;
    std::function<void(Json&)> visit = [&](Json& v) {
      if (v.is_string()) out.push_back(&v);
      if (v.is_structured()) {
        for (Json& e : v) visit(e);
      }
    };
    visit(j);
    return out;
  };
  Json counted = document;
  const std::size_t count = strings(counted).size();
  ASSERT_GE(count, 30u);
  for (std::size_t i = 0; i < count; ++i) {
    Json spoiled = document;
    Json* place = strings(spoiled)[i];
    SCOPED_TRACE("string " + std::to_string(i) + ", \"" + place->get<std::string>() + "\"");
    *place = "bad \xFF byte";
    JsonResult<SessionState> state = read_parsed<SessionState>(spoiled);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->export_surely_reads_back());
    EXPECT_FALSE(parse_json(*state->export_json()));
  }
}

TEST(SessionExportWriter, AppendsToWhatIsThere) {
  std::string out = "before:";
  write_session_document(SessionState{}, out);
  EXPECT_EQ(out, "before:" + general(SessionState{}));
}

// The document's room is made once, whatever its texts take to write: a
// long answer of short lines (each line break written as two bytes), with
// quotes and control bytes in every turn, leaves the text's room over its
// length by the layout's bound alone (some hundred bytes a record). Room
// counted from the texts' bytes fell short of the escapes, and the string
// doubled it, copying the document once more while both were held.
TEST(SessionExportWriter, RoomForTheDocumentIsMadeOnce) {
  std::string lines;
  while (lines.size() < (4u << 20)) lines += "A line of a long answer, \"quoted\".\n";
  const std::vector<std::pair<const char*, SessionState>> cases = [&] {
    std::vector<std::pair<const char*, SessionState>> out;
    SessionState one;
    one.set_system_prompt("Answer.\n");
    one.start_turn("Say it.");
    one.set_model_response(lines);
    out.emplace_back("one long answer", one);
    SessionState many;
    many.stack = {"root", "helper"};
    for (int i = 0; i < 64; ++i) {
      many.start_turn("turn\t" + std::to_string(i));
      many.set_model_response(lines.substr(0, 64 * 1024) + "\x01");
      many.turns.back().protocol = "native";
    }
    many.binding_cursor = BindingCursor{63, "user", std::string("[binding]\n")};
    out.emplace_back("many turns with escapes", many);
    return out;
  }();
  for (const auto& [name, state] : cases) {
    JsonResult<std::string> text = state.export_json();
    ASSERT_TRUE(text.has_value()) << name;
    EXPECT_EQ(*text, general(state)) << name;
    EXPECT_LT(text->capacity(), text->size() + 4096 + 256 * state.turns.size()) << name;
  }
}

// The export is written into the buffer the last large text left
// (json/spare_text.h), room made anew only when it does not fit.
TEST(SessionExportWriter, TheDocumentIsWrittenIntoTheKeptBuffer) {
  SessionState state;
  state.start_turn("Say it.");
  state.set_model_response(std::string(300000, 'a'));
  for (const std::size_t kept_capacity : {kSpareTextMin, 2 * kSpareTextMin}) {
    std::string spent;
    spent.reserve(kept_capacity);
    const char* kept = spent.data();
    keep_spare_text(std::move(spent));
    JsonResult<std::string> text = state.export_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, general(state));
    EXPECT_EQ(text->data() == kept, text->size() <= kept_capacity) << kept_capacity;
  }
}

// The room is counted on the writer's own walk, so it holds every text the
// writer writes: a long text of escapes in any one text place of a session
// with each of the document's records leaves the room over the document's
// length by the layout's bound alone. A text left out of the count made the
// string double its room as that text was written.
TEST(SessionExportWriter, RoomForTheDocumentCountsEveryText) {
  std::string escapes;
  while (escapes.size() < (64u << 10)) escapes += "\"\n\x01";
  using S = SessionState;
  using T = const std::string&;
  const std::pair<const char*, std::function<void(S&, T)>> places[] = {
      {"system prompt", [](S& s, T t) { s.system_prompt = t; }},
      {"input", [](S& s, T t) { s.turns[0].input = t; }},
      {"response", [](S& s, T t) { s.turns[0].model_response = t; }},
      {"protocol", [](S& s, T t) { s.turns[0].protocol = t; }},
      {"text content", [](S& s, T t) { s.turns[0].native_assistant_turn->text_content = t; }},
      {"call id", [](S& s, T t) { s.turns[0].native_assistant_turn->tool_calls[0].id = t; }},
      {"call provider name", [](S& s, T t) { s.turns[0].native_assistant_turn->tool_calls[0].provider_name = t; }},
      {"call name", [](S& s, T t) { s.turns[0].native_assistant_turn->tool_calls[0].canonical_name = t; }},
      {"call kind", [](S& s, T t) { s.turns[0].native_assistant_turn->tool_calls[0].action_kind = t; }},
      {"result call id", [](S& s, T t) { (*s.turns[0].native_tool_results)[0].call_id = t; }},
      {"result provider name", [](S& s, T t) { (*s.turns[0].native_tool_results)[0].provider_name = t; }},
      {"result name", [](S& s, T t) { (*s.turns[0].native_tool_results)[0].canonical_name = t; }},
      {"result kind", [](S& s, T t) { (*s.turns[0].native_tool_results)[0].action_kind = t; }},
      {"stack", [](S& s, T t) { s.stack.push_back(t); }},
      {"binding role", [](S& s, T t) { s.binding_cursor->role = t; }},
      {"binding input", [](S& s, T t) { s.binding_cursor->input = t; }},
  };
  // Held values of a few bytes: the count leaves them to the string.
  SessionState full = holding(Json("v"));
  full.system_prompt = "p";
  full.turns[0].protocol = "native";
  full.stack = {"a"};
  full.binding_cursor = BindingCursor{0, "user", "b"};
  for (const auto& [name, put] : places) {
    SessionState s = full;
    put(s, escapes);
    JsonResult<std::string> text = s.export_json();
    ASSERT_TRUE(text.has_value()) << name;
    EXPECT_EQ(*text, general(s)) << name;
    EXPECT_LT(text->capacity(), text->size() + 4096) << name;
  }
}

}  // namespace
}  // namespace orvalin
