/*
 * Tests the conversion of chat messages and input parts into Gemini request JSON by comparing
 * compact JSON text with expected strings. Small helpers build `Message` values of each role from
 * plain text or JSON text, and feed them to `gemini::contents`, `gemini::input_part` or
 * `gemini::chat_body`. Most tests are case tables whose loop names the failing case. A fixture
 * gives each media-file test its own temporary directory, so real files, a FIFO, a socket and
 * device paths can be handed to `input_part`.
 */
#include "drivers/internal/gemini_contents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "json/source.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// A parse failure is reported here, but a null `Json` is still returned so the test goes on and
// the case then fails at its own comparison.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

Message text_message(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content = MessageContent::Text{std::move(text)};
  return m;
}

// `parts` must be JSON array text; each element becomes one part of a user message.
Message parts_message(std::string_view parts) {
  Message m;
  m.role = Role::User;
  Json list = parse(parts);
  m.content = MessageContent::Parts{std::vector<Json>(list.begin(), list.end())};
  return m;
}

// `calls` is JSON array text; each element becomes one entry of `tool_calls`, beside the given
// text.
Message assistant(std::string text, std::string_view calls) {
  Message m = text_message(Role::Assistant, std::move(text));
  Json list = parse(calls);
  m.tool_calls = std::vector<Json>(list.begin(), list.end());
  return m;
}

// Name and id are optional so the cases can check what a tool result falls back to when either is
// missing.
Message tool(std::string text, std::optional<std::string> name, std::optional<std::string> id) {
  Message m = text_message(Role::Tool, std::move(text));
  m.name = std::move(name);
  m.tool_call_id = std::move(id);
  return m;
}

// The contents are gathered into one array, so a whole conversation is compared as a single
// string.
std::string contents_text(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (Json& c : gemini::contents(messages)) out.push_back(std::move(c));
  return write_compact(out);
}

// "none" stands for a part that converts to nothing, so the expected strings can show a dropped
// part.
std::string part_text(std::string_view part) {
  std::optional<Json> converted = gemini::input_part(parse(part));
  return converted ? write_compact(*converted) : "none";
}

TEST(GeminiContentsTest, Conversations) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    const char* contents;
  };
  // The expectations show several rules: system messages are dropped and do not separate turns; a
  // model turn "Acknowledged." is put between two user turns; a blank model text becomes
  // "Acknowledged."; consecutive tool results share one user content; a call's arguments are
  // parsed when they are JSON and kept as text otherwise; a tool result falls back from its name
  // to its id, then to "tool_result".
  const Case cases[] = {
      {"nothing", {}, "[]"},
      {"system messages are skipped",
       {text_message(Role::System, "s1"), text_message(Role::System, "s2"), text_message(Role::User, "u")},
       R"([{"role":"user","parts":[{"text":"u"}]}])"},
      {"two users get the filler, also with a system message between",
       {text_message(Role::User, "a"), text_message(Role::System, "s"), text_message(Role::User, "")},
       R"([{"role":"user","parts":[{"text":"a"}]},{"role":"model","parts":[{"text":"Acknowledged."}]},)"
       R"({"role":"user","parts":[{"text":""}]}])"},
      {"two models stay as they are",
       {text_message(Role::Assistant, "a"), text_message(Role::Assistant, " \n")},
       R"([{"role":"model","parts":[{"text":"a"}]},{"role":"model","parts":[{"text":"Acknowledged."}]}])"},
      {"an exact Acknowledged. is not doubled",
       {text_message(Role::Assistant, "Acknowledged.")},
       R"([{"role":"model","parts":[{"text":"Acknowledged."}]}])"},
      {"calls and their results",
       {assistant("", R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
                      R"({"id":"c2","type":"function","function":{"name":"g","arguments":"not json"}}])"),
        tool("42", "f", "c1"), tool("plain", std::nullopt, "c2")},
       R"([{"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1}}},)"
       R"({"functionCall":{"name":"g","args":"not json"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":42}},)"
       R"({"functionResponse":{"name":"c2","response":{"output":"plain"}}}]}])"},
      {"results in a row share one content; a user message after them does not",
       {assistant("", R"([{"id":"c1","function":{"name":"f"}}])"), tool("1", "f", "c1"), tool("2", "f", "c1"),
        text_message(Role::User, "next")},
       R"([{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":1}},)"
       R"({"functionResponse":{"name":"f","response":2}}]},)"
       R"({"role":"model","parts":[{"text":"Acknowledged."}]},)"
       R"({"role":"user","parts":[{"text":"next"}]}])"},
      {"text beside calls; missing, non-string and odd members",
       {assistant("see", R"([{"function":{"name":5}},{"id":"no function"},{"function":{"name":"h","arguments":[1]}}])")},
       R"([{"role":"model","parts":[{"text":"see"},{"functionCall":{"name":"","args":{}}},)"
       R"({"functionCall":{"name":"h","args":[1]}}]}])"},
      {"a tool result without name and id is never read as JSON",
       {tool(R"({"x":1})", std::nullopt, std::nullopt), tool(R"("s")", "n", std::nullopt)},
       R"([{"role":"user","parts":[{"functionResponse":{"name":"tool_result","response":{"output":"{\"x\":1}"}}},)"
       R"({"functionResponse":{"name":"n","response":"s"}}]}])"},
      {"parts that all drop give the text view; an empty list the empty text",
       {parts_message(R"([{"type":"text","text":5},{"type":"sound"},{"type":"image","name":"cat"}])"),
        parts_message(R"([{"type":"text","text":1}])"), parts_message("[]")},
       R"([{"role":"user","parts":[{"text":"[image: cat]"}]},{"role":"model","parts":[{"text":"Acknowledged."}]},)"
       R"({"role":"user","parts":[{"text":""}]},{"role":"model","parts":[{"text":"Acknowledged."}]},)"
       R"({"role":"user","parts":[{"text":""}]}])"},
  };
  // `what` labels the case when its comparison fails.
  for (const Case& c : cases) {
    EXPECT_EQ(contents_text(c.messages), c.contents) << c.what;
  }
}

TEST(GeminiContentsTest, InputParts) {
  struct Case {
    const char* part;
    const char* converted;
  };
  // The expectations show that "type" is compared with its exact letter case, and that a "url" is
  // tried before a "ref". Data marked "utf-8" or "utf8" is expected base64-encoded, while "UTF-8"
  // is kept as given. A missing "mimeType" becomes "application/octet-stream". A part with no
  // usable source becomes a bracketed text placeholder.
  const Case cases[] = {
      {R"({"type":"text","text":""})", R"({"text":""})"},
      {R"({"type":"text","text":null})", "none"},
      {R"({"type":"Text","text":"x"})", "none"},
      {R"({"type":7})", "none"},
      {R"("text")", "none"},
      {R"({"type":"image","url":"https://x/a.png"})",
       R"({"file_data":{"mime_type":"application/octet-stream","file_uri":"https://x/a.png"}})"},
      {R"({"type":"file","ref":"files/1","mimeType":"application/pdf"})",
       R"({"file_data":{"mime_type":"application/pdf","file_uri":"files/1"}})"},
      // A "url" that is not a string ends the URI step without trying "ref".
      {R"({"type":"file","url":5,"ref":"files/1"})", R"({"text":"[file: files/1]"})"},
      {R"({"type":"image","data":"aGk=","mimeType":"image/png"})",
       R"({"inline_data":{"mime_type":"image/png","data":"aGk="}})"},
      {R"({"type":"image","data":"hi","encoding":"utf-8","mimeType":""})",
       R"({"inline_data":{"mime_type":"","data":"aGk="}})"},
      {R"({"type":"image","data":"hi","encoding":"utf8"})",
       R"({"inline_data":{"mime_type":"application/octet-stream","data":"aGk="}})"},
      {R"({"type":"image","data":"hi","encoding":"UTF-8"})",
       R"({"inline_data":{"mime_type":"application/octet-stream","data":"hi"}})"},
      {R"({"type":"image","path":"/nope"})", R"({"text":"[image: /nope]"})"},
      {R"({"type":"image","path":"/nope","url":"u"})",
       R"({"file_data":{"mime_type":"application/octet-stream","file_uri":"u"}})"},
      {R"({"type":"audio"})", R"({"text":"[audio: attached]"})"},
      {R"({"type":"video","data":null})", R"({"text":"[video: inline data]"})"},
      {R"({"type":"image","mimeType":"image/png"})", R"({"text":"[image: image/png]"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(part_text(c.part), c.converted) << c.part;
  }
}

// Each test gets its own directory, named from the process id and the test name, so parallel
// processes and tests never share files.
class GeminiMediaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("gemini_media_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // The `error_code` overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// A regular file at "path" is expected to be read and sent as base64 inline data with the given
// mime type.
TEST_F(GeminiMediaFileTest, RegularFileIsSentInline) {
  std::string file = path("cat.png");
  // The explicit length keeps the embedded zero byte, and binary mode keeps the bytes
  // untranslated.
  std::ofstream(file, std::ios::binary) << std::string("\x89PNG\0\x01", 6);
  Json part = Json{{"type", "image"}, {"path", file}, {"mimeType", "image/png"}};
  EXPECT_EQ(write_compact(*gemini::input_part(part)),
            R"({"inline_data":{"mime_type":"image/png","data":"iVBORwAB"}})");
}

// A directory, an endless device, a FIFO and a socket must each give the text placeholder. A FIFO
// opened for reading with no writer blocks, and /dev/zero never ends, so these cases would hang if
// the path were simply read.
TEST_F(GeminiMediaFileTest, OtherFileKindsAreUnreadableAtOnce) {
  std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = path("sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `sun_path` has a fixed size that includes the terminating zero; a temporary path too long for
  // it leaves the socket case out instead of failing the test.
  bool bound = sock.size() < sizeof addr.sun_path;
  if (bound) {
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // Binding creates the socket file at `sock`; only then is that path added to the cases.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  std::vector<std::string> paths = {dir_.string(), "/dev/zero", fifo};
  if (bound) paths.push_back(sock);
  for (const std::string& p : paths) {
    Json part = Json{{"type", "image"}, {"path", p}};
    EXPECT_EQ(write_compact(*gemini::input_part(part)), write_compact(Json{{"text", "[image: " + p + "]"}})) << p;
  }
  ::close(fd);
}

// The body of a chat call with `config` and the native members, each given
// as JSON text ("" for none).
std::string body_text(const std::vector<Message>& messages, std::string_view config, std::string_view tools = "",
                      std::string_view format = "") {
  // An empty text means the member is absent, unlike the text "null", which gives a present null
  // value.
  auto maybe = [](std::string_view text) -> std::optional<Json> {
    if (text.empty()) return std::nullopt;
    return parse(text);
  };
  // The native tools and output format are passed together as one braced pair, tools first.
  return write_compact(gemini::chat_body(messages, maybe(config), {maybe(tools), maybe(format)}));
}

TEST(GeminiChatBodyTest, Members) {
  const std::vector<Message> user = {text_message(Role::User, "u")};
  const std::string contents = R"("contents":[{"role":"user","parts":[{"text":"u"}]}])";
  struct Case {
    const char* what;
    std::vector<Message> messages;
    const char* config;
    const char* tools;   // the native members, "" for none
    const char* format;
    std::string body;
  };
  // The expectations show that only the first system message becomes "system_instruction", even
  // when it is empty. Config members such as "model", "url", "tools", "contents", "toolConfig",
  // "systemInstruction" and the host's "orvalin_native_*" members are left out. Every other config
  // member goes into "generationConfig" in its given order. An output format replaces an existing
  // "responseFormat" where it stands and is otherwise appended last, and a null format is still
  // written. The call's native members win over the host's.
  const Case cases[] = {
      {"no messages, no config", {}, "", "", "", R"({"contents":[]})"},
      {"first system message only",
       {text_message(Role::System, ""), text_message(Role::System, "2"), text_message(Role::User, "u")}, "", "", "",
       R"({"system_instruction":{"parts":[{"text":""}]},)" + contents + "}"},
      {"url is never a generation setting", user, R"({"temperature":0.2,"model":"z","url":"http://127.0.0.1:9/s"})",
       "", "", "{" + contents + R"(,"generationConfig":{"temperature":0.2}})"},
      {"url of another type neither", user, R"({"url":5,"topK":3})", "", "",
       "{" + contents + R"(,"generationConfig":{"topK":3}})"},
      {"only excluded members", user, R"({"model":"z","tools":[],"contents":1,"toolConfig":{},"systemInstruction":"s"})",
       "", "", "{" + contents + "}"},
      {"a null output format", user, "", "", "null",
       "{" + contents + R"(,"generationConfig":{"responseFormat":null}})"},
      {"the output format keeps an existing place", user, R"({"responseFormat":1,"topP":0.5})", "",
       R"({"type":"object"})", "{" + contents + R"(,"generationConfig":{"responseFormat":{"type":"object"},"topP":0.5}})"},
      {"the output format goes last otherwise", user, R"({"topP":0.5})", "", R"({"type":"object"})",
       "{" + contents + R"(,"generationConfig":{"topP":0.5,"responseFormat":{"type":"object"}}})"},
      {"empty native tools", user, "", "[]", "", "{" + contents + R"(,"tools":[]})"},
      {"native tools copied", user, R"({"x":null})", R"([{"functionDeclarations":[]}])", "",
       "{" + contents + R"(,"tools":[{"functionDeclarations":[]}],"generationConfig":{"x":null}})"},
      {"a config that is not an object", user, R"([{"temperature":1}])", "", "", "{" + contents + "}"},
      {"the host's members only", user, R"({"model":"z","orvalin_native_tools":5,"toolConfig":{}})", "", "",
       "{" + contents + "}"},
      {"the host's null output format", user, R"({"orvalin_native_output_schema":null})", "", "",
       "{" + contents + R"(,"generationConfig":{"responseFormat":null}})"},
      {"the host's output format keeps an existing place", user,
       R"({"responseFormat":1,"topP":0.5,"orvalin_native_output_schema":{"type":"object"}})", "", "",
       "{" + contents + R"(,"generationConfig":{"responseFormat":{"type":"object"},"topP":0.5}})"},
      {"the host's empty tools", user, R"({"orvalin_native_tools":[]})", "", "", "{" + contents + R"(,"tools":[]})"},
      {"the call's members replace the host's", user,
       R"({"orvalin_native_tools":[1],"orvalin_native_output_schema":2,"topK":1})", "[3]", "4",
       "{" + contents + R"(,"tools":[3],"generationConfig":{"topK":1,"responseFormat":4}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_text(c.messages, c.config, c.tools, c.format), c.body) << c.what;
  }
}

// Only a string "url" member of an object counts, the empty string included; a null value, a
// non-object or no config at all gives none.
TEST(GeminiChatBodyTest, UrlOverride) {
  EXPECT_EQ(gemini::url_override(parse(R"({"url":"http://127.0.0.1:1/s?key=K"})")), "http://127.0.0.1:1/s?key=K");
  EXPECT_EQ(gemini::url_override(parse(R"({"url":""})")), "");
  EXPECT_EQ(gemini::url_override(parse(R"({"url":null})")), std::nullopt);
  EXPECT_EQ(gemini::url_override(parse(R"(["url"])")), std::nullopt);
  EXPECT_EQ(gemini::url_override(std::nullopt), std::nullopt);
}

// The expectations show that letter case is ignored, that underscores are not read as hyphens, and
// that a bare "image" or "imagen" is not enough to make a single call.
TEST(GeminiChatBodyTest, CallKind) {
  struct Case {
    const char* model;
    bool single;
  };
  const Case cases[] = {
      {"Gemini-2-IMAGE-x", true}, {"x-image-preview", true}, {"ximage-preview", true},
      {"gemini-2.5-flash-image", true}, {"imagen", false}, {"gemini-imagen", true},
      {"image", false},            {"gemini-2.5-flash", false}, {"x_image_preview", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini::uses_single_call(c.model), c.single) << c.model;
  }
}

}  // namespace
}  // namespace orvalin
