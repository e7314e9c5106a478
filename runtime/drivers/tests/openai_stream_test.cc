/*
 * Tests the decoding of an OpenAI-compatible server-sent event body. Raw body pieces go through
 * parse_sse_chunk with one OpenAIStreamState, and finish_stream ends the body; the items that come
 * out are compared as compact JSON in the test notation. Tool-call pieces are buffered by index in
 * a ToolCallTable and come out as ToolCall items after any Finish item. read_usage is checked on
 * its own. read_document_text, which reads a document straight from its text, is checked against
 * parse_json followed by handle_document, both for the events they give and for the table they
 * leave.
 */
#include "drivers/openai_stream.h"

#include <gtest/gtest.h>

#include "drivers/tests/stream_notation.h"
#include "json/source.h"
#include "json/writer.h"

namespace orvalin::openai {
namespace {

using testing_notation::notation;

// Feeds `body` in pieces of `piece` bytes (0: whole), then ends the body;
// returns every item in the notation, as compact JSON.
std::string run(std::string_view body, std::size_t piece = 0) {
  // One state per body: it carries a partial line and the buffered tool calls from one
  // parse_sse_chunk call to the next, so it must not be shared between bodies.
  OpenAIStreamState state;
  std::vector<ModelStreamItem> items;
  auto take = [&](std::vector<ModelStreamItem> more) {
    for (auto& i : more) items.push_back(std::move(i));
  };
  // A piece of size plus one makes the loop run once over the whole body, since substr clamps the
  // length. With 10 bytes and piece 4, the pieces are 0..4, 4..8 and a last piece of 2 bytes. An
  // empty body skips the loop and only finish_stream runs.
  if (piece == 0) piece = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    take(parse_sse_chunk(state, body.substr(at, piece)));
  }
  // finish_stream comes after the last piece and hands out what is still buffered. In the cases
  // below, a final line without a newline yields nothing.
  take(finish_stream(state));
  return write_compact(notation(items));
}

// A single call at index 0 split over two deltas: the first gives the id, the name and the start
// of the arguments, and the second gives only the rest of the arguments. The arguments become
// {"q":"x"} only once both are joined. There is no finish reason, so each user adds its own.
constexpr const char* kToolPieces =
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"search\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"x\\\"}\"}}]}}]}\n\n";

// The item expected once the two pieces are joined, with the argument text parsed into a JSON
// value.
constexpr const char* kSearchCall = R"({"ToolCall":{"name":"search","id":"c1","arguments":{"q":"x"}}})";

// Ends each event with a single newline; the cases show that one newline is enough to close a data
// line.
std::string tool_piece(const std::string& fields) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + fields + "]}}]}\n";
}
// A finish reason with an empty delta, so the document carries no text.
std::string finish(const std::string& reason) {
  return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"" + reason + "\"}]}\n";
}

TEST(OpenAIStreamTest, Documents) {
  struct Case {
    std::string body;
    std::string items;
  };
  // Among these cases: usage fills missing counts with 0, and only the first choice is read, so
  // "second" is dropped. Unparsable arguments are kept as _raw_arguments, and missing ones become
  // {}. A call without an id or without a name (indices 3 and 4) is dropped, while empty strings
  // are kept. " 7 " parses to 7. An unknown finish reason becomes {"other":...}, and a null one
  // yields nothing. A "data:" line without a space, comments, "event:" lines and a broken document
  // also yield nothing.
  const Case cases[] = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":\"stop\"}],"
       "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1,\"total_tokens\":4}}\n",
       R"([{"TextDelta":"Hi"},{"Finish":"stop"},{"Usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"reasoning_tokens":0,"cached_tokens":0}}])"},
      {std::string(kToolPieces) + finish("tool_calls"), std::string(R"([{"Finish":"tool_calls"},)") + kSearchCall + "]"},
      // Indices come out in ascending order; a piece without "index" is index 0.
      {tool_piece(R"({"index":2,"id":"b","function":{"name":"g","arguments":"1"}})") +
           tool_piece(R"({"id":"a","function":{"name":"f","arguments":"[]"}})") + finish("tool_calls"),
       R"([{"Finish":"tool_calls"},{"ToolCall":{"name":"f","id":"a","arguments":[]}},{"ToolCall":{"name":"g","id":"b","arguments":1}}])"},
      {tool_piece(R"({"index":0,"id":"a","function":{"name":"f","arguments":"{oops"}},)"
                  R"({"index":1,"id":"b","function":{"name":"g"}},)"
                  R"({"index":2,"id":"c","function":{"name":"h","arguments":"null"}},)"
                  R"({"index":3,"function":{"name":"no_id"}},)"
                  R"({"index":4,"id":"no_name"},)"
                  R"({"index":5,"id":"","function":{"name":"","arguments":" 7 "}})") +
           finish("tool_calls"),
       R"([{"Finish":"tool_calls"},{"ToolCall":{"name":"f","id":"a","arguments":{"_raw_arguments":"{oops"}}},)"
       R"({"ToolCall":{"name":"g","id":"b","arguments":{}}},{"ToolCall":{"name":"h","id":"c","arguments":null}},)"
       R"({"ToolCall":{"name":"","id":"","arguments":7}}])"},
      // A negative or fractional index counts as 0; a large one keeps its low 32 bits.
      {tool_piece(R"({"index":-1,"id":"a","function":{"name":"f"}},{"index":4294967297,"id":"b","function":{"name":"g"}})") +
           tool_piece(R"({"index":1.0,"function":{"arguments":"[1]"}})") + finish("tool_calls"),
       R"([{"Finish":"tool_calls"},{"ToolCall":{"name":"f","id":"a","arguments":[1]}},{"ToolCall":{"name":"g","id":"b","arguments":{}}}])"},
      {"data: [DONE]\n\n  data: [DONE]  \r\n", "[]"},
      {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\n",
       R"([{"Usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0}}])"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}},{\"delta\":{\"content\":\"second\"}}]}\n", R"([{"TextDelta":""}])"},
      {"data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n" + finish("content_filter") + finish("eos") +
           "data: {\"choices\":[{\"finish_reason\":null}]}\n",
       R"([{"Finish":"length"},{"Finish":"content_filter"},{"Finish":{"other":"eos"}}])"},
      {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\nevent: x\n: c\ndata: {oops\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"last\"}}]}",
       "[]"},
      {"data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n", R"([{"TextDelta":"ok"}])"},
  };
  // Running each case whole and then one byte at a time checks that the items do not depend on
  // where piece boundaries fall, even inside a line or a multi-byte character.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.body), c.items) << c.body;
    EXPECT_EQ(run(c.body, 1), c.items) << "byte by byte: " << c.body;
  }
}

// TokenUsage is compared as prompt, completion, total, reasoning, cached; the first and fourth
// cases fix that order.
TEST(OpenAIStreamTest, Usage) {
  struct Case {
    const char* usage;
    TokenUsage expected;
  };
  // Counts that are negative, fractional or strings read as 0, and 4294967301 (2^32 + 5) keeps its
  // low 32 bits, giving 5. Reasoning comes from completion_tokens_details, and falls back to
  // prompt_tokens_details only when that member is absent; a null there gives 0. Cached comes from
  // prompt_tokens_details, or from input_tokens_details only when prompt_tokens_details is absent,
  // since a null one blocks the fallback.
  const Case cases[] = {
      {R"({"prompt_tokens":3,"completion_tokens":1,"total_tokens":4})", {3, 1, 4, 0, 0}},
      {R"({"prompt_tokens":-3,"completion_tokens":1.0,"total_tokens":"4"})", {0, 0, 0, 0, 0}},
      {R"({"prompt_tokens":4294967301})", {5, 0, 0, 0, 0}},
      {R"({"prompt_tokens_details":{"cached_tokens":2,"reasoning_tokens":7}})", {0, 0, 0, 7, 2}},
      {R"({"prompt_tokens_details":null,"input_tokens_details":{"cached_tokens":5}})", {0, 0, 0, 0, 0}},
      {R"({"input_tokens_details":{"cached_tokens":5}})", {0, 0, 0, 0, 5}},
      {R"({"completion_tokens_details":{"reasoning_tokens":64},"prompt_tokens_details":{"reasoning_tokens":7}})",
       {0, 0, 0, 64, 0}},
      {R"({"completion_tokens_details":{"reasoning_tokens":null},"prompt_tokens_details":{"reasoning_tokens":7}})",
       {0, 0, 0, 0, 0}},
      {R"({"completion_tokens_details":{},"prompt_tokens_details":{"reasoning_tokens":7}})", {0, 0, 0, 7, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_usage(Json::parse(c.usage)), c.expected) << c.usage;
}

// Each failure is one Error item: a transport error comes in as an unexpected string and is given
// the "Stream error: " prefix.
TEST(OpenAIStreamTest, FailuresAreSingleItems) {
  OpenAIStreamState state;
  // The same state is used for every call below, to show that a failure does not end the stream.
  std::vector<ModelStreamItem> items = parse_sse_chunk(state, std::unexpected(std::string("connection reset")));
  EXPECT_EQ(write_compact(notation(items)), R"([{"Error":"Stream error: connection reset"}])");
  // A text line, then a line that is not UTF-8: one error item, the text lost.
  items = parse_sse_chunk(state, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: \xFF\n");
  // Index 6 is where 0xFF sits after the six bytes of "data: ". The valid "a" delta earlier in the
  // same chunk is not handed out.
  EXPECT_EQ(write_compact(notation(items)),
            R"([{"Error":"OpenAI stream contained invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"}])");
  // Reading goes on.
  items = parse_sse_chunk(state, "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n");
  // The next piece decodes normally, so the invalid line was dropped and not kept in the buffer.
  EXPECT_EQ(write_compact(notation(items)), R"([{"TextDelta":"b"}])");
}

// Faults of services in the wild that the stream must not turn into lost or
// wrong events.
TEST(OpenAIStreamTest, ServiceQuirks) {
  struct Case {
    const char* what;
    std::string body;
    std::string items;
  };
  // Here "stop" still flushes the buffered calls, and with no finish reason at all finish_stream
  // flushes them. A later empty name does not replace an earlier name, but a later non-empty one
  // does. "usage": null, and usage that is not an object, emit nothing. x_groq.usage is read only
  // when there is no top-level usage, and an x_groq without usage adds nothing. An error document
  // yields a single Error item with its value in compact JSON, and the partial text before it in
  // the same chunk is lost.
  const Case cases[] = {
      {"tool calls ended by \"stop\"", std::string(kToolPieces) + finish("stop"),
       std::string(R"([{"Finish":"stop"},)") + kSearchCall + "]"},
      {"tool calls without a finish reason", kToolPieces, std::string("[") + kSearchCall + "]"},
      {"an empty name repeated with the arguments",
       tool_piece(R"({"index":0,"id":"c1","function":{"name":"search","arguments":""}})") +
           tool_piece(R"({"index":0,"function":{"name":"","arguments":"{}"}})") + finish("tool_calls"),
       R"([{"Finish":"tool_calls"},{"ToolCall":{"name":"search","id":"c1","arguments":{}}}])"},
      {"a later non-empty name still replaces",
       tool_piece(R"({"index":0,"id":"c1","function":{"name":""}})") +
           tool_piece(R"({"index":0,"function":{"name":"b"}})") + finish("tool_calls"),
       R"([{"Finish":"tool_calls"},{"ToolCall":{"name":"b","id":"c1","arguments":{}}}])"},
      {"usage before a chunk with usage null",
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3,\"total_tokens\":5}}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"usage\":null}\n",
       R"([{"Usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":5,"reasoning_tokens":0,"cached_tokens":0}},{"TextDelta":"x"}])"},
      {"usage null alone", "data: {\"choices\":[],\"usage\":null}\ndata: {\"usage\":[1]}\n", "[]"},
      {"Groq usage",
       R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"x_groq":{"usage":{"prompt_tokens":23,"completion_tokens":19,"total_tokens":42}}})"
       "\n",
       R"([{"Finish":"stop"},{"Usage":{"prompt_tokens":23,"completion_tokens":19,"total_tokens":42,"reasoning_tokens":0,"cached_tokens":0}}])"},
      {"top-level usage wins over Groq's",
       R"(data: {"usage":{"prompt_tokens":1},"x_groq":{"usage":{"prompt_tokens":9}}})"
       "\n"
       R"(data: {"x_groq":{"id":"q"}})"
       "\n",
       R"([{"Usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0}}])"},
      {"an error document",
       "data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n"
       R"(data: {"error":{"message":"overloaded","type":"server_error"}})"
       "\n",
       R"([{"Error":"OpenAI streaming error: {\"message\":\"overloaded\",\"type\":\"server_error\"}"}])"},
  };
  // Each case runs only as a whole body; the labels name the quirk in failure output.
  for (const Case& c : cases) EXPECT_EQ(run(c.body), c.items) << c.what;
}

TEST(OpenAIStreamTest, ErrorDocumentKeepsTheRestOfTheBuffer) {
  OpenAIStreamState state;
  // One chunk holds a tool piece, an error document and then a text line; decoding stops at the
  // error.
  auto items = parse_sse_chunk(state, tool_piece(R"({"index":0,"id":"c1","function":{"name":"f"}})") +
                                          "data: {\"error\":\"boom\"}\ndata: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n");
  // Only the error comes out; the tool call stays buffered and the "y" line stays unread in the
  // state.
  EXPECT_EQ(write_compact(notation(items)), R"([{"Error":"OpenAI streaming error: \"boom\""}])");
  // The line after the error document is handled with the next piece.
  items = parse_sse_chunk(state, finish("tool_calls"));
  // The held "y" line is decoded before the new piece. The call buffered before the error is then
  // flushed by the tool_calls finish.
  EXPECT_EQ(write_compact(notation(items)),
            R"([{"TextDelta":"y"},{"Finish":"tool_calls"},{"ToolCall":{"name":"f","id":"c1","arguments":{}}}])");
  // Flushing empties the table, so ending the body finds nothing left to hand out.
  EXPECT_TRUE(finish_stream(state).empty());
}

// The table as text: index, id, name and arguments of each entry.
std::string table_text(const ToolCallTable& table) {
  std::string out;
  // Iterates in the table's own order; comparing two tables this way also compares which indices
  // they hold.
  for (const auto& [index, entry] : table) {
    out += std::to_string(index) + "|" + entry.id.value_or("<none>") + "|" + entry.name.value_or("<none>") + "|" +
           entry.arguments + ";";
  }
  return out;
}

// A table with one whole call and one without a name, as a finish reason
// would find it.
ToolCallTable buffered_calls() {
  // Prefilled entries let the cases show pieces appended to a buffered call (index 1), a missing
  // name filled in later (index 3), and that a declined reading leaves both entries untouched.
  ToolCallTable table;
  table[1] = BufferedToolCall{"c1", "search", R"({"q":"x"})"};
  table[3] = BufferedToolCall{"c3", std::nullopt, ""};
  return table;
}

// The direct reading of a document against the parsed one: the same events
// and the same table afterwards, whichever path took the document, and the
// direct path taken for the forms it is meant for.
TEST(OpenAIStreamTest, DirectReadingMatchesParsedHandling) {
  // A text counts as direct only if read_document_text returns true. True means it handled the
  // text without building the document, and the events and table it leaves must then match the
  // parsed path.
  struct Case {
    std::string text;
    bool direct;  // read without building the document
  };
  // Declined cases include bad escapes, lone surrogates, bytes that are not UTF-8, raw control
  // bytes, numbers out of range, trailing text, a top level that is not an object, x_groq, error
  // objects, and duplicate choices, delta, content, finish_reason, usage, error or tool_calls.
  // Duplicates of members that are not read pass, and inside a tool-call element the last one
  // wins. For depth: the top object plus 126 arrays is 127 levels and passes, while 127 arrays is
  // declined. Inside delta, 4 + 123 = 127 passes, and 62 + 1 + 64 arrays plus the top object is
  // 128 and is declined.
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"Hi"}}]})", true},
      {R"( {"choices" : [ {"delta" : {"content" : "a\"b\n\u00e9\ud83d\ude00"} } ] } )", true},
      {R"({"choices":[{"delta":{"content":""}}]})", true},
      {R"({"choices":[{"delta":{"role":"assistant","content":null}}]})", true},
      {R"({"choices":[{"delta":{"content":7}}]})", true},
      {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":null,)"
       R"("choices":[{"index":0,"delta":{"content":"x"},"logprobs":null,"finish_reason":null}]})",
       true},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
      {R"({"choices":[{"finish_reason":"tool_calls"}]})", true},
      {R"({"choices":[{"delta":{"content":"end"},"finish_reason":"length"}],"usage":null})", true},
      {R"({"choices":[{"delta":{},"finish_reason":"eos"}]})", true},
      {R"({"choices":[{"delta":{},"finish_reason":7}]})", true},
      {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}},3]})", true},
      {R"({"choices":[7,{"delta":{"content":"second"}}]})", true},
      {R"({"choices":[]})", true},
      {R"({"choices":{"delta":{"content":"x"}}})", true},
      {R"({"choices":[{"delta":"text"}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":null,"content":"x"}}]})", true},
      {R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})", true},
      {R"({"usage":[1],"choices":[{"delta":{"content":"ok"}}]})", true},
      {R"({"other":{"deep":[1,2,{"x":null}],"n":-1.5e3},"choices":[{"delta":{"content":"ok"}}]})", true},
      {R"({"a":1,"a":2,"choices":[{"delta":{"content":"ok"}}]})", true},
      // Members read past without being built, then the content.
      {R"({"s":"esc \" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 long enough","choices":[{"delta":{"content":"ok"}}]})",
       true},
      {R"({"o":{"a":{"b":[[],{},[{"c":"d"}]]},"e":[true,false,null]},"choices":[{"delta":{"content":"ok"}}]})", true},
      {R"({"n":[0,-0,12345678901234567890123,1.5e-400,-2E+3,18446744073709551616],"choices":[{"delta":{}}]})", true},
      {"{\"s\":\"caf\xC3\xA9 and more than eight bytes\",\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}", true},
      {R"({"s":"bad \x escape","choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"s":"\udc00","choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"s":"\u12","choices":[{"delta":{"content":"ok"}}]})", false},
      {"{\"s\":\"bad \xFF byte\",\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}", false},
      {"{\"s\":\"a control \x1F byte\",\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}", false},
      {R"({"n":1e400,"choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"n":01,"choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"n":)" + std::string(400, '9') + R"(,"choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"l":nul,"choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"o":{"a":1,},"choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"o":{1:2},"choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"o":[1 2],"choices":[{"delta":{"content":"ok"}}]})", false},
      {R"({"choices":[{"index":0,"logprobs":{"content":[{"token":"x","bytes":[120]}]},"delta":{"content":"ok"}}]})",
       true},
      {R"({"choices":[{"delta":{"content":"ok","refusal":"\ud800"}}]})", false},
      {R"({})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", true},
      {R"({"usage":{"prompt_tokens":900,"completion_tokens":700,"total_tokens":1600,)"
       R"("prompt_tokens_details":{"cached_tokens":5}},"choices":[{"delta":{},"finish_reason":"stop"}]})",
       true},
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":-1,"x":[1,{"y":null}]}})", true},
      {"[DONE]", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"q\""}}]}}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"[1]"}},{"index":3,"id":"c3"}]},)"
       R"("finish_reason":"tool_calls"}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":9,"id":"d","function":{"name":"g"}}],"content":"t"}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[7,null,{"function":{"name":""}}]}}]})", true},
      // Tool-call pieces read from the text: repeated keys (the last wins),
      // odd kinds of index, function and element.
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"index":3,"id":"a","id":null,"function":{"name":"f",)"
       R"("arguments":"x","name":"g"},"function":{"arguments":"y"}}]},"finish_reason":"stop"}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"n"},{"index":2.0,"id":"d"},{"index":"1","id":"s"},)"
       R"({"index":4294967299,"id":"w","function":"f"},{"index":-0,"function":{"name":null,"arguments":7}}]}}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"","arguments":"\"\u00e9\n"},"x":[{}]}]}}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c3","function":{"name":"late"}},{"index":3}]},)"
       R"("finish_reason":"tool_calls"}]})",
       true},
      // Left to the parsed path.
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1e400}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\x"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0}],"content":"x"}}],"usage":{"a":1,}})", false},
      {R"({"choices":[{"delta":{"tool_calls":[],"tool_calls":[{"index":0,"id":"c"}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c"},]}}]})", false},
      {R"({"error":{"m":1},"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c"}]}}]})", false},
      {R"({"usage":{"prompt_tokens":1},"usage":null})", false},
      {R"({"usage":{"prompt_tokens":1,}})", false},
      {" [DONE]", false},
      {"[DONE] ", false},
      {R"({"choices":[{"delta":{"content":"x"}}],"x_groq":{"id":"q"}})", false},
      {R"({"error":{"message":"overloaded"}})", false},
      {R"({"error":"boom","choices":[{"delta":{"content":"x"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", false},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", false},
      {R"({"error":null,"error":{"m":1}})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {"", false},
      {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", false},
      {R"({"choices":[{"delta":{"content":"x"}}],})", false},
      {R"({"choices":[{"delta":{"content":"x\q"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"n":1e999,"choices":[{"delta":{"content":"x"}}]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", false},
      {R"({"choices":[{"delta":{"content":"x"}})", false},
      {R"({"deep":)" + std::string(126, '[') + std::string(126, ']') + R"(,"choices":[{"delta":{"content":"x"}}]})",
       true},
      {R"({"deep":)" + std::string(127, '[') + std::string(127, ']') + R"(,"choices":[{"delta":{"content":"x"}}]})",
       false},
      {R"({"deep":)" + std::string(62, '[') + R"({"a":)" + std::string(64, '[') + std::string(64, ']') + "}" +
           std::string(62, ']') + R"(,"choices":[{"delta":{"content":"x"}}]})",
       false},
      {R"({"choices":[{"delta":{"deep":)" + std::string(123, '[') + std::string(123, ']') + R"(,"content":"x"}}]})",
       true},
      {R"({"choices":[{"delta":{"deep":)" + std::string(124, '[') + std::string(124, ']') + R"(,"content":"x"}}]})",
       false},
  };
  for (const Case& c : cases) {
    // Each path starts from its own copy of the same prefilled table.
    ToolCallTable parsed_table = buffered_calls();
    std::vector<ModelStreamItem> parsed;
    // Text that does not parse leaves parsed empty. A failure from handle_document becomes one
    // error item, in the same shape as a stream item.
    if (JsonResult<Json> doc = parse_json(c.text)) {
      std::vector<ModelEvent> events;
      if (auto handled = handle_document(parsed_table, *doc, events); !handled) {
        parsed.emplace_back(std::unexpected(handled.error()));
      } else {
        for (ModelEvent& e : events) parsed.emplace_back(std::move(e));
      }
    }

    ToolCallTable direct_table = buffered_calls();
    // The "before" event checks that read_document_text appends to events and does not clear them.
    std::vector<ModelEvent> events{ModelEvent::TextDelta{"before"}};
    EXPECT_EQ(read_document_text(direct_table, c.text, events), c.direct) << c.text;
    // A declined text must leave no trace, so that the caller can hand the same text to the parsed
    // path.
    if (!c.direct) {
      // Declined: nothing appended, nothing changed.
      EXPECT_EQ(events.size(), 1u) << c.text;
      EXPECT_EQ(table_text(direct_table), table_text(buffered_calls())) << c.text;
      continue;
    }
    std::vector<ModelStreamItem> direct;
    // Starts at 1 to skip the "before" event, leaving only what the direct reading appended.
    for (std::size_t i = 1; i < events.size(); ++i) direct.emplace_back(std::move(events[i]));
    EXPECT_EQ(write_compact(notation(direct)), write_compact(notation(parsed))) << c.text;
    EXPECT_EQ(table_text(direct_table), table_text(parsed_table)) << c.text;
  }
}

}  // namespace
}  // namespace orvalin::openai
