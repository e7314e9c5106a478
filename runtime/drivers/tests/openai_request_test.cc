/*
 * Checks the pieces that build OpenAI requests: endpoint URLs from a base and an optional per-call
 * "url", the chat body's fixed head and which config members are copied or overridden by native
 * tools and schema, the direct body writer matching the JSON writer byte for byte, the kept buffer
 * it writes into, the embeddings body, the Authorization check and the key choice. Most tests are
 * tables of exact compact text.
 */
#include "drivers/internal/openai_request.h"

#include <gtest/gtest.h>

#include "json/spare_text.h"
#include "json/writer.h"

namespace orvalin::openai {
namespace {

TEST(OpenAIRequestTest, ChatEndpoint) {
  struct Case {
    const char* base;
    std::optional<Json> config;
    const char* endpoint;
  };
  // Trailing slashes are trimmed, and /chat/completions is appended unless the base already ends
  // with it; an empty base gives the bare path. A string "url" in an object config replaces the
  // endpoint as given, trailing slash included. A non-string url, or a url inside a non-object
  // config, is ignored.
  const Case cases[] = {
      {"http://h/v1", std::nullopt, "http://h/v1/chat/completions"},
      {"http://h/v1//", std::nullopt, "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", std::nullopt, "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions", std::nullopt, "http://h/v1/chat/completions"},
      {"", std::nullopt, "/chat/completions"},
      {"http://h/v1", Json{{"url", "http://o/x/"}}, "http://o/x/"},
      {"http://h/v1", Json{{"url", 5}}, "http://h/v1/chat/completions"},
      {"http://h/v1", Json::array({Json{{"url", "http://o/x"}}}), "http://h/v1/chat/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_endpoint(c.base, c.config), c.endpoint) << c.base;
}

// The same trimming and suffix rule applies, but the function takes only the base, so no config
// can redirect embeddings.
TEST(OpenAIRequestTest, EmbeddingsEndpointIgnoresConfig) {
  EXPECT_EQ(embeddings_endpoint("http://h/v1/"), "http://h/v1/embeddings");
  EXPECT_EQ(embeddings_endpoint("http://h/v1/embeddings//"), "http://h/v1/embeddings");
  EXPECT_EQ(embeddings_endpoint("http://h/v1/embeddings"), "http://h/v1/embeddings");
}

TEST(OpenAIRequestTest, ChatBody) {
  Message sys;
  sys.role = Role::System;
  sys.content = MessageContent::Text{"S"};
  Message user;
  user.content = MessageContent::Text{"hi"};
  // Every body starts with this head: model, messages, streaming on and usage requested. Config
  // members can never change any of it.
  const std::string head =
      R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}],)"
      R"("stream":true,"stream_options":{"include_usage":true})";
  struct Case {
    std::optional<Json> config;
    // The first member is the call's tools and the second its output schema; a set value, even an
    // empty array or JSON null, is written.
    NativeMembers native;
    std::string tail;
  };
  // Config members are copied after the head except url, stream, model, messages and
  // stream_options. A non-object config adds nothing. The call's native tools and schema replace
  // config's tools and response_format. The host's orvalin_native_* members stand in when the call
  // gives none; a non-array native tools member is ignored, while a null schema is written.
  const Case cases[] = {
      {std::nullopt, {}, "}"},
      {Json::parse(R"({"temperature":0.5,"url":"http://127.0.0.1:1/x","stream":false,"model":"z"})"), {},
       R"(,"temperature":0.5})"},
      {Json::parse(R"({"url":5,"messages":[],"stream_options":null,"top_p":1})"), {}, R"(,"top_p":1})"},
      {Json::object(), {Json::array(), std::nullopt}, R"(,"tools":[]})"},
      {Json::object(), {std::nullopt, Json(nullptr)}, R"(,"response_format":null})"},
      {Json::parse(R"({"tools":"mine","seed":1})"), {Json::parse(R"([{"t":1}])"), std::nullopt},
       R"(,"tools":[{"t":1}],"seed":1})"},
      {Json::parse(R"({"response_format":"mine"})"), {}, R"(,"response_format":"mine"})"},
      {Json::parse(R"({"response_format":"mine"})"), {std::nullopt, Json::parse(R"({"s":1})")},
       R"(,"response_format":{"s":1}})"},
      {Json::parse(R"(["temperature"])"), {}, "}"},
      // The host's own native members, and the call's in their stead.
      {Json::parse(R"({"orvalin_native_tools":[]})"), {}, R"(,"tools":[]})"},
      {Json::parse(R"({"orvalin_native_tools":{"a":1}})"), {}, "}"},
      {Json::parse(R"({"orvalin_native_output_schema":null})"), {}, R"(,"response_format":null})"},
      {Json::parse(R"({"tools":"mine","seed":1,"orvalin_native_tools":[{"t":1}]})"), {},
       R"(,"tools":[{"t":1}],"seed":1})"},
      {Json::parse(R"({"response_format":"mine","orvalin_native_output_schema":{"s":1}})"), {},
       R"(,"response_format":{"s":1}})"},
      {Json::parse(R"({"orvalin_native_tools":[{"h":1}],"orvalin_native_output_schema":{"h":2}})"),
       {Json::parse(R"([{"t":1}])"), std::nullopt}, R"(,"tools":[{"t":1}],"response_format":{"h":2}})"},
      {Json::parse(R"({"orvalin_native_output_schema":{"h":2}})"), {std::nullopt, Json::parse(R"({"s":1})")},
       R"(,"response_format":{"s":1}})"},
  };
  // Both the JSON tree written compactly and the direct text writer must give the same text for
  // every case.
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(chat_body("m", {sys, user}, c.config, c.native)), head + c.tail) << c.tail;
    EXPECT_EQ(chat_body_text("m", {sys, user}, c.config, c.native), head + c.tail) << c.tail;
  }
}

// The body text written straight from the messages is the JSON body's text,
// for every kind of message.
TEST(OpenAIRequestTest, ChatBodyTextIsTheBodyWritten) {
  auto message = [](Role role, MessageContent content) {
    Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
  };
  auto text = [](std::string t) { return MessageContent::Text{std::move(t)}; };
  // Parses a JSON array text into the vector of parts that MessageContent::Parts holds.
  auto parts = [](const char* list) { return MessageContent::Parts{Json::parse(list).get<std::vector<Json>>()}; };
  Message called = message(Role::Assistant, text(""));
  // Tool calls of unusual shape, without arguments or with extra members, a float and null, check
  // that tool_calls are copied as written.
  called.tool_calls = std::vector<Json>{Json::parse(R"({"id":"c1","type":"function","function":{"name":"f"}})"),
                                        Json::parse(R"({"id":"c2","n":[1,2.5,null]})")};
  Message none_called = message(Role::Assistant, text("a"));
  none_called.tool_calls = std::vector<Json>{};
  Message answer = message(Role::Tool, text(R"({"r":1})"));
  answer.tool_call_id = "c1";
  answer.name = "f";
  // The messages cover escapes (quote, backslash, tab, newline, a 0x01 control byte), multi-byte
  // UTF-8 and a lone 0xFF byte, which is not valid UTF-8. The direct writer must treat each of
  // them exactly as write_compact does.
  const std::vector<Message> messages = {
      message(Role::System, text("line\n\"quoted\" \\ \t\x01 caf\xC3\xA9 \xFF")),
      message(Role::User, text("")),
      message(Role::User, parts(R"([{"type":"text","text":"t"},{"type":"image","url":"http://i","detail":"low"},)"
                                R"({"type":"audio","mimeType":"audio/wav"},{"type":"other"}])")),
      message(Role::User, parts("[]")),
      message(Role::System, parts(R"([{"type":"text","text":"s"}])")),
      called,
      none_called,
      answer,
      message(Role::Tool, text("no id")),
      message(Role::Assistant, parts(R"([{"type":"text","text":"p"}])")),
  };
  struct Case {
    std::optional<Json> config;
    NativeMembers native;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {std::nullopt, {Json::parse(R"([{"t":1}])"), Json::parse(R"({"s":1})")}},
      {Json::parse(R"({"tools":"mine","seed":1,"messages":[1]})"), {Json::parse(R"([{"t":1}])"), std::nullopt}},
      {Json::parse(R"({"response_format":1,"tools":null,"url":"u"})"),
       {Json::parse("[2]"), Json::parse(R"({"s":1})")}},
      {Json::parse(R"({"top_p":0.25})"), {Json::parse(R"([{"a":"\u00e9\n"}])"), Json::parse("[1]")}},
      {Json::parse(R"({"tools":"mine","response_format":"mine"})"), {}},
      {Json::parse(R"({"stream":false,"model":"z","stream_options":{},"t\"k":1,"":2})"), {}},
      {Json::parse("{}"), {}},
      {Json::parse("null"), {}},
      {Json::parse("[1]"), {}},
      {Json::parse("[1]"), {Json::array(), Json(nullptr)}},
      {Json::parse(R"({"tools":"mine","seed":1,"orvalin_native_tools":[{"t":1}],"messages":[1]})"), {}},
      {Json::parse(R"({"response_format":1,"orvalin_native_output_schema":{"s":1},"orvalin_native_tools":[2],)"
                   R"("tools":null,"url":"u"})"),
       {}},
      {Json::parse(R"({"response_format":1,"orvalin_native_output_schema":{"s":1},"orvalin_native_tools":[2],)"
                   R"("tools":null,"url":"u"})"),
       {Json::parse("[3]"), std::nullopt}},
      {Json::parse(R"({"orvalin_native_output_schema":[1],"orvalin_native_tools":[{"a":"\u00e9\n"}],"top_p":0.25})"),
       {}},
      {Json::parse(R"({"orvalin_native_tools":"x","tools":"mine","response_format":"mine"})"), {}},
      {Json::parse(R"({"orvalin_native_tools":"x","orvalin_native_output_schema":null})"),
       {std::nullopt, Json::parse(R"({"s":1})")}},
  };
  // The model name with a quote must be escaped too, and the empty message list is checked for
  // every config and native combination.
  for (const Case& c : cases) {
    EXPECT_EQ(chat_body_text("m\"", messages, c.config, c.native),
              write_compact(chat_body("m\"", messages, c.config, c.native)));
    EXPECT_EQ(chat_body_text("m", {}, c.config, c.native), write_compact(chat_body("m", {}, c.config, c.native)));
  }
}

// The body's room is made once, escapes counted: a long text of short
// lines (each line break written as two bytes) is not copied halfway into a
// buffer twice its size.
TEST(OpenAIRequestTest, ChatBodyTextRoomIsMadeOnce) {
  std::string lines;
  // Each line is 17 bytes raw and 21 escaped, because the two quotes, the tab and the newline each
  // gain a backslash. Each message therefore adds 420000 body bytes, and the three add 1260000.
  for (int i = 0; i < 20000; ++i) lines += "a \"line\"\tof text\n";
  Message user;
  user.content = MessageContent::Text{lines};
  Message answer;
  answer.role = Role::Assistant;
  answer.content = MessageContent::Text{lines};
  const std::vector<Message> messages = {user, answer, user};
  (void)take_spare_text();  // one kept by an earlier test would be larger
  const std::string body = chat_body_text("m", messages, std::nullopt, {});
  EXPECT_EQ(body, write_compact(chat_body("m", messages, std::nullopt, {})));
  // Capacity within 1024 bytes of the size means the room was computed with escapes counted, not
  // grown as the text was written.
  EXPECT_LE(body.capacity(), body.size() + 1024);
}

// A body is written into the buffer the last large text left
// (json/spare_text.h), whether it fits there or not.
TEST(OpenAIRequestTest, ChatBodyTextIsWrittenIntoTheKeptBuffer) {
  Message user;
  user.content = MessageContent::Text{std::string(100000, 'a')};
  // For each capacity a buffer is handed over through keep_spare_text and its address is recorded
  // first. The message counts vary the body size against that capacity.
  for (const std::size_t kept_capacity : {kSpareTextMin, 4 * kSpareTextMin}) {
    std::string spent;
    spent.reserve(kept_capacity);
    const char* kept = spent.data();
    keep_spare_text(std::move(spent));
    const std::vector<Message> messages(kept_capacity == kSpareTextMin ? 5 : 2, user);
    const std::string body = chat_body_text("m", messages, std::nullopt, {});
    EXPECT_EQ(body, write_compact(chat_body("m", messages, std::nullopt, {})));
    // The kept buffer must be reused exactly when the body fits in its capacity; a larger body
    // must end up elsewhere.
    EXPECT_EQ(body.data() == kept, body.size() <= kept_capacity) << kept_capacity;
  }
}

TEST(OpenAIRequestTest, EmbeddingsBodyCopiesEveryMember) {
  EXPECT_EQ(write_compact(embeddings_body("m", Json("t"), std::nullopt)), R"({"model":"m","input":"t"})");
  // A config "model" replaces the given model in place, and every other member, url included, is
  // copied after input.
  EXPECT_EQ(write_compact(embeddings_body("m", Json::array({"a", "b"}),
                                          Json::parse(R"({"dimensions":3,"model":"z","url":"http://o"})"))),
            R"({"model":"z","input":["a","b"],"dimensions":3,"url":"http://o"})");
}

TEST(OpenAIRequestTest, AuthorizationInAnyLetterCase) {
  struct Case {
    std::optional<Json> headers;
    bool own;
  };
  // Header names are matched ignoring letter case, and a value of any type counts. Other
  // spellings, and headers given as an array of pairs, do not count.
  const Case cases[] = {
      {std::nullopt, false},
      {Json::parse(R"({"X-Trace":"1"})"), false},
      {Json::parse(R"({"Authorization":5})"), true},
      {Json::parse(R"({"authorization":"Bearer host"})"), true},
      {Json::parse(R"({"AUTHORIZATION":"x"})"), true},
      {Json::parse(R"({"Authorisation":"x"})"), false},
      {Json::parse(R"([["Authorization","x"]])"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_authorization_header(c.headers), c.own) << (c.headers ? write_compact(*c.headers) : "none");
  }
}

TEST(OpenAIRequestTest, CallKey) {
  std::string stored = "sk-stored";
  // Only an absent call key falls back to the stored key; an empty call key is used as it is.
  EXPECT_EQ(call_key(std::nullopt, stored), "sk-stored");
  EXPECT_EQ(call_key(std::string(), stored), "");
  EXPECT_EQ(call_key(std::string("sk-call"), stored), "sk-call");
}

}  // namespace
}  // namespace orvalin::openai
