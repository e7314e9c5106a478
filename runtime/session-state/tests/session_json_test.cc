/*
 * Pins the exact pretty text that `SessionState::export_json` writes and what
 * `SessionState::import_json` accepts or refuses. `exported` and `import_error` reduce each call
 * to one string, so every case is a single comparison. The literal documents fix the layout: a
 * two-space indent, keys in field order, and which optional keys are left out. `rich_state` builds
 * the session that `kRich` describes and is checked through a full round trip. The import tables
 * give each refused text with its error and position, and re-export each accepted form to show
 * what it was read as.
 */
#include "session-state/session_json.h"

#include <gtest/gtest.h>

#include "core-types/error.h"

namespace orvalin {
namespace {

// A failed export is recorded as a test failure, but "" is still returned so the comparison that
// follows also runs.
std::string exported(const SessionState& s) {
  auto text = s.export_json();
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

std::string import_error(std::string_view text) {
  auto r = SessionState::import_json(text);
  // The marker turns an unexpected success into a visible mismatch in the error table.
  if (r) return "(imported)";
  return r.error().text();
}

// The system prompt and initial input are none, so both are written as null; "bindingCursor" is
// left out.
constexpr const char* kEmpty = R"({
  "systemPrompt": null,
  "turns": [],
  "stack": [],
  "initialInput": null
})";

// All of the turn's optional fields are none, so only "input" and "model_response" are written.
constexpr const char* kOneWaitingTurn = R"({
  "systemPrompt": null,
  "turns": [
    {
      "input": "",
      "model_response": ""
    }
  ],
  "stack": [],
  "initialInput": null
})";

constexpr const char* kRich = R"({
  "systemPrompt": "You are \"helpful\".\n/path é\\",
  "turns": [
    {
      "input": "look at this",
      "inputParts": [
        {
          "type": "text",
          "text": "look at this"
        },
        {
          "type": "image",
          "url": "https://x/y.png"
        }
      ],
      "model_response": "ok"
    },
    {
      "input": "",
      "model_response": "",
      "protocol": "native",
      "nativeAssistantTurn": {
        "text_content": null,
        "tool_calls": [
          {
            "id": "c1",
            "provider_name": "tool_search",
            "canonical_name": "search",
            "action_kind": "tool_call",
            "arguments": {
              "q": "a\tb",
              "n": 2,
              "f": 1.5,
              "w": 1.0,
              "neg": -3
            }
          }
        ],
        "structured_output": null
      },
      "nativeToolResults": [
        {
          "call_id": null,
          "provider_name": "tool_search",
          "canonical_name": "search",
          "action_kind": "tool_call",
          "arguments": null,
          "result": {
            "hits": [],
            "e": {}
          }
        }
      ]
    }
  ],
  "stack": [
    "root",
    "helper"
  ],
  "initialInput": {
    "k": [
      1,
      true,
      null
    ]
  },
  "bindingCursor": {
    "turnIndex": 1,
    "role": "user",
    "input": "ctx \u0001"
  }
})";

SessionState rich_state() {
  SessionState s;
  s.set_system_prompt("You are \"helpful\".\n/path \xC3\xA9\\");
  // These parts carry text and an image; the turn's input text is kept alongside them.
  s.start_turn_parts("look at this", {Json{{"type", "text"}, {"text", "look at this"}},
                                      Json{{"type", "image"}, {"url", "https://x/y.png"}}});
  s.set_model_response("ok");
  // The second turn's empty input and response, with protocol "native", exercise the optional keys
  // written after "model_response".
  s.start_turn("");
  s.turns.back().protocol = "native";
  Json args = Json::object();
  args["q"] = "a\tb";
  // Unsigned, signed and float numbers are set explicitly so the round trip can check that each
  // kind survives.
  args["n"] = std::uint64_t{2};
  args["f"] = 1.5;
  args["w"] = 1.0;
  args["neg"] = std::int64_t{-3};
  s.set_native_assistant_turn(
      NativeAssistantTurn{std::nullopt, {{"c1", "tool_search", "search", "tool_call", args}}, std::nullopt});
  Json result = Json::object();
  result["hits"] = Json::array();
  result["e"] = Json::object();
  // A result record's call id is optional and written as null here; its arguments are a held value
  // and are also written as null.
  s.append_native_tool_result({std::nullopt, "tool_search", "search", "tool_call", nullptr, result});
  s.stack = {"root", "helper"};
  s.initial_input = Json{{"k", Json::array({std::uint64_t{1}, true, nullptr})}};
  // A cursor with every field set, so all three of its keys are written.
  s.binding_cursor = BindingCursor{1, "user", std::string("ctx \x01")};
  return s;
}

TEST(SessionExportTest, EmptyAndWaitingTurnDocuments) {
  SessionState s;
  EXPECT_EQ(exported(s), kEmpty);
  // A turn started with "" and no response gives `kOneWaitingTurn`.
  s.start_turn("");
  EXPECT_EQ(exported(s), kOneWaitingTurn);
}

TEST(SessionExportTest, RichSessionDocumentAndRoundTrip) {
  const SessionState s = rich_state();
  const std::string text = exported(s);
  EXPECT_EQ(text, kRich);
  auto back = SessionState::import_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Equal records and an identical second export show the import lost nothing the export wrote.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(exported(*back), text);
  // Number kinds survive the trip: 2 stays unsigned, -3 signed, 1.0 a float.
  const Json& args = back->turns[1].native_assistant_turn->tool_calls[0].arguments;
  EXPECT_TRUE(args["n"].is_number_unsigned());
  EXPECT_TRUE(args["neg"].is_number_integer() && !args["neg"].is_number_unsigned());
  EXPECT_TRUE(args["w"].is_number_float());
}

TEST(SessionExportTest, OperationsShowInExport) {
  SessionState s;
  // An empty prompt that has been set is written as "" rather than null.
  s.set_system_prompt("");
  s.start_turn_parts("", {});
  s.start_turn("x");
  const std::string text = exported(s);
  EXPECT_NE(text.find("\"systemPrompt\": \"\","), std::string::npos);
  EXPECT_NE(text.find("\"inputParts\": [],"), std::string::npos);
  // The search starts after the second turn's input, so it finds only a stray "inputParts" on a
  // turn started without parts.
  EXPECT_EQ(text.find("inputParts", text.find("\"input\": \"x\"")), std::string::npos);
}

TEST(SessionExportTest, LastTurnOperationsWithoutTurnsKeepText) {
  SessionState s;
  s.set_system_prompt("p");
  const std::string before = exported(s);
  // With no turns, each of these last-turn operations leaves the exported text exactly as it was.
  s.set_model_response("r");
  s.append_native_tool_result({});
  s.set_native_assistant_turn({});
  EXPECT_EQ(exported(s), before);
}

TEST(SessionExportTest, ClearLeavesPromptInputAndCursor) {
  SessionState s = rich_state();
  // `clear` empties the turns and stack but leaves the prompt, initial input and cursor as they
  // were, turn index included.
  s.clear();
  EXPECT_EQ(exported(s), R"({
  "systemPrompt": "You are \"helpful\".\n/path é\\",
  "turns": [],
  "stack": [],
  "initialInput": {
    "k": [
      1,
      true,
      null
    ]
  },
  "bindingCursor": {
    "turnIndex": 1,
    "role": "user",
    "input": "ctx \u0001"
  }
})");
}

TEST(SessionImportTest, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The column 165 in the expected error is the 127th `[`, so counting the outer object the reader
  // stops at 128 open levels.
  const std::string deep = "{\"turns\":[],\"stack\":[],\"initialInput\":" + std::string(130, '[') +
                           std::string(130, ']') + "}";
  // Positions are the line and column where the reader stands when it fails. The array form of
  // `SessionState` takes 5 elements, but a 4-element array is also accepted because the cursor may
  // be left out. A negative index is an invalid value, while a float index is an invalid type. The
  // "pretty_text_line" case shows that lines are counted across line breaks.
  const Case cases[] = {
      {"empty_text", "", "EOF while parsing a value at line 1 column 0"},
      {"empty_object", "{}", "missing field `turns` at line 1 column 2"},
      {"missing_stack", R"({"turns": []})", "missing field `stack` at line 1 column 13"},
      {"null", "null", "invalid type: null, expected struct SessionState at line 1 column 4"},
      {"empty_array", "[]", "invalid length 0, expected struct SessionState with 5 elements at line 1 column 2"},
      {"short_array", R"(["",[],[]])",
       "invalid length 3, expected struct SessionState with 5 elements at line 1 column 10"},
      {"long_array", "[null,[],[],null,null,1]", "trailing characters at line 1 column 23"},
      {"array_trailing_comma", "[null,[],[],null,]", "trailing comma at line 1 column 18"},
      {"duplicate_turns", R"({"turns":[],"turns":[]})", "duplicate field `turns` at line 1 column 19"},
      {"duplicate_then_blank", R"({"turns":[],"turns" :[]})", "duplicate field `turns` at line 1 column 20"},
      {"duplicate_after_null", R"({"systemPrompt":null,"turns":[],"systemPrompt":"x","stack":[]})",
       "duplicate field `systemPrompt` at line 1 column 46"},
      {"prompt_not_text", R"({"systemPrompt":1,"turns":[],"stack":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 17"},
      {"prompt_is_list", R"({"systemPrompt":[],"turns":[],"stack":[]})",
       "invalid type: sequence, expected a string at line 1 column 16"},
      {"turns_null", R"({"turns":null,"stack":[]})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"turn_not_record", R"({"turns":["x"],"stack":[]})",
       "invalid type: string \"x\", expected struct Turn at line 1 column 13"},
      {"stack_element_not_text", R"({"turns":[],"stack":["a",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 26"},
      {"turn_missing_response", R"({"turns":[{"input":""}],"stack":[]})",
       "missing field `model_response` at line 1 column 22"},
      {"turn_array_one_string", R"({"turns":[[""]],"stack":[]})",
       "invalid length 2, expected struct Turn with 6 elements at line 1 column 14"},
      {"assistant_turn_not_record", R"({"turns":[{"input":"","model_response":"","nativeAssistantTurn":"x"}],"stack":[]})",
       "invalid type: string \"x\", expected struct NativeAssistantTurn at line 1 column 67"},
      {"result_missing",
       R"({"turns":[{"input":"","model_response":"","nativeToolResults":[{"call_id":null,"provider_name":"p","canonical_name":"c","action_kind":"tool_call","arguments":{}}]}],"stack":[]})",
       "missing field `result` at line 1 column 161"},
      {"call_missing_arguments",
       R"({"turns":[{"input":"","model_response":"","nativeAssistantTurn":{"tool_calls":[{"provider_name":"p","canonical_name":"c","action_kind":"k"}]}}],"stack":[]})",
       "missing field `arguments` at line 1 column 139"},
      {"call_array_without_arguments",
       R"({"turns":[{"input":"","model_response":"","nativeAssistantTurn":{"tool_calls":[["i","p","c","k"]]}}],"stack":[]})",
       "invalid length 4, expected struct NativeToolCallRecord with 5 elements at line 1 column 96"},
      {"assistant_turn_array_without_structured_output",
       R"({"turns":[{"input":"","model_response":"","nativeAssistantTurn":[null,[]]}],"stack":[]})",
       "invalid length 2, expected struct NativeAssistantTurn with 3 elements at line 1 column 73"},
      {"cursor_negative_index", R"({"turns":[],"stack":[],"bindingCursor":{"turnIndex":-1,"role":"user"}})",
       "invalid value: integer `-1`, expected usize at line 1 column 54"},
      {"cursor_float_index", R"({"turns":[],"stack":[],"bindingCursor":{"turnIndex":2.0}})",
       "invalid type: floating point `2.0`, expected usize at line 1 column 55"},
      {"cursor_short_array", R"({"turns":[],"stack":[],"bindingCursor":[0]})",
       "invalid length 1, expected struct BindingCursor with 3 elements at line 1 column 42"},
      {"cursor_missing_role", R"({"turns":[],"stack":[],"bindingCursor":{}})",
       "missing field `role` at line 1 column 41"},
      {"second_value", R"({"turns":[],"stack":[]} {})", "trailing characters at line 1 column 25"},
      {"pretty_text_line", "{\n  \"turns\": [],\n  \"stack\": 5\n}",
       "invalid type: integer `5`, expected a sequence at line 3 column 12"},
      {"nesting", deep, "recursion limit exceeded at line 1 column 165"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_error(c.text), c.expected) << c.name;
}

TEST(SessionImportTest, ErrorBecomesSerializationError) {
  auto r = SessionState::import_json("");
  ASSERT_FALSE(r.has_value());
  // Wrapping a JSON error makes a serialization error whose text adds a prefix to the reader's
  // message.
  const OrvalinError e = OrvalinError::from_json_error(r.error());
  EXPECT_TRUE(e.is<OrvalinError::SerializationError>());
  EXPECT_EQ(e.text(), "Serialization error: EOF while parsing a value at line 1 column 0");
}

TEST(SessionImportTest, AcceptedForms) {
  struct Case {
    const char* name;
    const char* text;
    const char* exported;
  };
  // Unknown keys are skipped even when repeated, and so are blanks around the document. A cursor
  // given only its role writes its other keys as null. A repeated key inside a held value is not
  // refused: the later value wins but keeps the key's first place. Numbers come back as 1.5, -0.0
  // and 100.0.
  const Case cases[] = {
      {"minimal_object", R"({"turns":[],"stack":[]})", kEmpty},
      {"nulls_and_white_space", " \n{\"systemPrompt\":null,\"initialInput\":null,\"turns\":[],\"stack\":[]}\r\n\t ",
       kEmpty},
      {"unknown_keys_dropped", R"({"x":1,"x":{"a":[1,2,{"b":null}]},"turns":[],"y":"z","stack":[]})", kEmpty},
      {"array_form", "[null,[],[],null]", kEmpty},
      {"array_form_null_cursor", "[null,[],[],null,null]", kEmpty},
      {"waiting_turn_in_array_form", R"({"turns":[["",null,""]],"stack":[]})", kOneWaitingTurn},
      {"turn_without_optional_keys", R"({"turns":[{"model_response":"","input":""}],"stack":[]})", kOneWaitingTurn},
      {"turn_optional_nulls",
       R"({"turns":[{"input":"","inputParts":null,"model_response":"","protocol":null,"nativeAssistantTurn":null,"nativeToolResults":null}],"stack":[]})",
       kOneWaitingTurn},
      {"turn_array_texts", R"({"turns":[["in",null,"out"]],"stack":["a"]})", R"({
  "systemPrompt": null,
  "turns": [
    {
      "input": "in",
      "model_response": "out"
    }
  ],
  "stack": [
    "a"
  ],
  "initialInput": null
})"},
      {"empty_lists_kept", R"({"turns":[{"input":"","inputParts":[],"model_response":"","nativeToolResults":[]}],"stack":[]})",
       R"({
  "systemPrompt": null,
  "turns": [
    {
      "input": "",
      "inputParts": [],
      "model_response": "",
      "nativeToolResults": []
    }
  ],
  "stack": [],
  "initialInput": null
})"},
      {"cursor_only_role", R"({"turns":[],"stack":[],"bindingCursor":{"role":"user"}})", R"({
  "systemPrompt": null,
  "turns": [],
  "stack": [],
  "initialInput": null,
  "bindingCursor": {
    "turnIndex": null,
    "role": "user",
    "input": null
  }
})"},
      {"cursor_max_index", R"({"turns":[],"stack":[],"bindingCursor":[18446744073709551615,"user",null]})", R"({
  "systemPrompt": null,
  "turns": [],
  "stack": [],
  "initialInput": null,
  "bindingCursor": {
    "turnIndex": 18446744073709551615,
    "role": "user",
    "input": null
  }
})"},
      {"result_null_arguments_and_repeated_value_key",
       R"({"turns":[],"stack":[],"initialInput":{"a":1,"b":2,"a":[1.50,-0,1e2]}})", R"({
  "systemPrompt": null,
  "turns": [],
  "stack": [],
  "initialInput": {
    "a": [
      1.5,
      -0.0,
      100.0
    ],
    "b": 2
  }
})"},
  };
  for (const auto& c : cases) {
    auto r = SessionState::import_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    // Comparing the re-exported text shows what each accepted form was read as, without checking
    // fields one by one.
    EXPECT_EQ(exported(*r), c.exported) << c.name;
  }
}

// A result's arguments are a held value, not an optional, so a null stays a null value and is
// written back as "arguments": null.
TEST(SessionImportTest, NullArgumentsStayAValue) {
  auto r = SessionState::import_json(
      R"({"turns":[{"input":"","model_response":"","nativeToolResults":[{"call_id":"i","provider_name":"p",)"
      R"("canonical_name":"c","action_kind":"k","arguments":null,"result":"r"}]}],"stack":[]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const NativeToolResult& result = (*r->turns[0].native_tool_results)[0];
  EXPECT_TRUE(result.arguments.is_null());
  EXPECT_EQ(result.result, Json("r"));
  EXPECT_NE(exported(*r).find("\"arguments\": null,"), std::string::npos);
}

TEST(SessionImportTest, NullInitialInputIsNone) {
  // For optional fields, an explicit null reads as none, the same as an absent key.
  auto r = SessionState::import_json(R"({"turns":[],"stack":[],"initialInput":null,"systemPrompt":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->initial_input.has_value());
  EXPECT_FALSE(r->system_prompt.has_value());
}

TEST(SessionExportTest, DeepValueExportsButDoesNotImport) {
  SessionState s;
  Json deep = Json::array();
  // 129 wraps around an empty array make 130 nested arrays. The writer exports them, but the
  // reader's depth limit refuses the text.
  for (int i = 0; i < 129; ++i) deep = Json::array({std::move(deep)});
  s.initial_input = std::move(deep);
  const std::string text = exported(s);
  auto r = SessionState::import_json(text);
  ASSERT_FALSE(r.has_value());
  // Only the message is compared, so the position the reader reports is not pinned.
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace orvalin
