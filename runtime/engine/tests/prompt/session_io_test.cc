/*
 * Tests session export and import on an agent whose prompt is "Hi " followed by ctx.user. Export
 * renders the current system prompt and, when the context yields a binding block, a bindingCursor
 * naming the last turn, without storing either in the session. Import parses the whole document
 * and replaces the session, or leaves it untouched on a serialization error. A threaded case
 * checks that the cursor and the turns in one export agree while turns are appended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/engine_test_util.h"

namespace orvalin {
namespace session_io_test {

using engine_test::definition;
using engine_test::parse;
using engine_test::same_json;

constexpr std::string_view kAgent =
    R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"toolProtocol":"native",)"
    R"("prompt":{"type":"parts","value":[{"type":"literal","value":"Hi "},)"
    R"({"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":["user"]}]}}}]})";

// A failed export is recorded by the EXPECT and gives null Json, so later lookups fail their own
// checks.
Json exported(OrvalinEngine& engine) {
  auto text = engine.export_session();
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text ? parse(*text) : Json();
}

TEST(SessionIoTest, FreshEngine) {
  auto engine = OrvalinEngine::create(definition(kAgent));
  auto text = engine->export_session();
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // Exact pretty-printed text with two-space indent and this key order; the member access shows as
  // @@user, and with no context there is no bindingCursor.
  EXPECT_EQ(*text, "{\n  \"systemPrompt\": \"Hi @@user\",\n  \"turns\": [],\n  \"stack\": [],\n  \"initialInput\": null\n}");
}

TEST(SessionIoTest, BindingCursor) {
  auto engine = OrvalinEngine::create(definition(kAgent));
  engine->set_context(parse(R"({"user":"ann","k":1})"));
  // No turns yet gives a null turnIndex; the input is the rendered block, with user bound and k
  // injected.
  EXPECT_TRUE(same_json(exported(*engine)["bindingCursor"],
                        R"({"turnIndex":null,"role":"user",)"
                        R"("input":"[binding]\n@@user is \"ann\"\n[/binding]\n\n[injected_context]\nk = 1\n[/injected_context]"})"));
  engine_state(*engine).run_state.session->with([](SessionState& s) {
    s.start_turn("one");
    s.start_turn("two");
  });
  Json doc = exported(*engine);
  // With two turns the cursor names index 1, the last one.
  EXPECT_EQ(doc["bindingCursor"]["turnIndex"], Json(1));
  EXPECT_EQ(doc["turns"].size(), 2u);
  // Nothing was stored by the export.
  EXPECT_EQ(engine_state(*engine).run_state.session->get().binding_cursor, std::nullopt);
  EXPECT_EQ(engine_state(*engine).run_state.session->get().system_prompt, std::nullopt);
}

TEST(SessionIoTest, StoredCursorIsNotExported) {
  auto engine = OrvalinEngine::create(definition(kAgent));
  ASSERT_TRUE(engine->import_session(
      R"({"systemPrompt":"old","turns":[{"input":"q","model_response":"r"}],"stack":["a"],"initialInput":{"x":1},)"
      R"("bindingCursor":{"turnIndex":0,"role":"user","input":"stale"}})"));
  ASSERT_TRUE(engine_state(*engine).run_state.session->get().binding_cursor.has_value());
  // The stored cursor and the prompt "old" are not echoed: the prompt is rendered again and no
  // block means no cursor.
  EXPECT_TRUE(same_json(exported(*engine), R"({"systemPrompt":"Hi @@user",)"
                                           R"("turns":[{"input":"q","model_response":"r"}],)"
                                           R"("stack":["a"],"initialInput":{"x":1}})"));
  engine->set_context(parse(R"({"empty":""})"));
  // A context whose only value is empty renders no block, so there is still no cursor.
  EXPECT_FALSE(exported(*engine).contains("bindingCursor"));
}

TEST(SessionIoTest, UnreadablePromptFailsEveryExport) {
  auto engine = OrvalinEngine::create(definition(
      R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"prompt":7}}]})"));
  ASSERT_TRUE(engine->import_session(R"({"turns":[{"input":"q","model_response":"r"}],"stack":[]})"));
  // Prompt 7 is not an expression, so each export fails with the same error, and the imported turn
  // is kept.
  for (int i = 0; i < 2; ++i) {
    auto text = engine->export_session();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text(),
              "Evaluation error: Prompt parse error: invalid type: integer `7`, expected internally tagged enum "
              "ExpressionIR");
  }
  EXPECT_EQ(engine_state(*engine).run_state.session->get().turns.size(), 1u);
}

TEST(SessionIoTest, FailedImportKeepsTheSession) {
  auto engine = OrvalinEngine::create(definition(kAgent));
  ASSERT_TRUE(engine->import_session(R"({"turns":[{"input":"q","model_response":"r"}],"stack":["a"]})"));
  // The export text before the failed imports, compared after each one.
  const std::string before = engine->export_session().value_or("");
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Empty text, a missing "turns" field and trailing characters each fail as a serialization
  // error.
  const Case cases[] = {
      {"", "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"{}", "Serialization error: missing field `turns` at line 1 column 2"},
      {R"({"turns":[],"stack":[]} x)", "Serialization error: trailing characters at line 1 column 25"},
  };
  for (const Case& c : cases) {
    auto r = engine->import_session(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().is<OrvalinError::SerializationError>());
    EXPECT_EQ(r.error().text(), c.error);
    // The export is unchanged after each failure, so a failed import alters nothing.
    EXPECT_EQ(engine->export_session().value_or(""), before);
  }
}

TEST(SessionIoTest, ImportReplacesTheWholeStateOnly) {
  auto engine = OrvalinEngine::create(definition(kAgent));
  engine_state(*engine).run_state.session->with([](SessionState& s) { s.start_turn("gone"); });
  // The turn "gone" disappears: the document's empty turns and its stack replace the session.
  ASSERT_TRUE(engine->import_session(R"({"turns":[],"stack":["root","helper"]})"));
  const SessionState state = engine_state(*engine).run_state.session->get();
  EXPECT_TRUE(state.turns.empty());
  EXPECT_EQ(state.stack, (std::vector<std::string>{"root", "helper"}));
  EXPECT_EQ(engine_state(*engine).run_state.fast_forward->get(), std::nullopt);
}

TEST(SessionIoTest, CursorNamesTheLastExportedTurnWhileTurnsAreAppended) {
  auto engine = OrvalinEngine::create(definition(kAgent));
  engine->set_context(parse(R"({"user":"ann"})"));
  std::atomic<bool> done{false};
  // Appends 300 turns, each under the session's with, while the main thread exports.
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) engine_state(*engine).run_state.session->with(
        [](SessionState& s) { s.start_turn("t"); });
    done = true;
  });
  int exports = 0;
  // Keeps exporting until the writer is done and at least 50 exports have run.
  while (!done || exports < 50) {
    Json doc = exported(*engine);
    const std::size_t turns = doc["turns"].size();
    const Json& index = doc["bindingCursor"]["turnIndex"];
    if (turns == 0) {
      ASSERT_TRUE(index.is_null());
    } else {
      // turnIndex must be one less than the turn count in the same document, so both come from one
      // snapshot.
      ASSERT_EQ(index, Json(turns - 1)) << "after " << exports << " exports";
    }
    ++exports;
  }
  writer.join();
}

}  // namespace session_io_test
}  // namespace orvalin
