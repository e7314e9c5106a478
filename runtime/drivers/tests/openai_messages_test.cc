/*
 * Checks how openai_message and openai_content turn Message values into chat-completions JSON: the
 * role mapping and which optional members are sent, how each content part becomes a text part, an
 * image_url part or a bracketed placeholder, and which image paths are inlined. Cases compare
 * compact JSON text, so member order is checked as well.
 */
#include "drivers/internal/openai_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "drivers/internal/base64.h"
#include "json/writer.h"

namespace orvalin::openai {
namespace {

namespace fs = std::filesystem;

Message msg(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content = MessageContent::Text{std::move(text)};
  return m;
}

// Each element of the JSON array becomes a part as given, non-objects such as "x" included, so odd
// parts reach the converter unchanged.
Message user_parts(const char* parts_json) {
  Message m;
  m.role = Role::User;
  std::vector<Json> parts;
  for (const Json& p : Json::parse(parts_json)) parts.push_back(p);
  m.content = MessageContent::Parts{std::move(parts)};
  return m;
}

TEST(OpenAIMessageTest, Roles) {
  Message assistant = msg(Role::Assistant, "");
  assistant.tool_calls = std::vector<Json>{Json::parse(
      R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})")};
  Message assistant_empty_list = msg(Role::Assistant, "ok");
  assistant_empty_list.tool_calls = std::vector<Json>{};
  Message tool = msg(Role::Tool, "42");
  tool.tool_call_id = "c1";
  tool.name = "f";
  Message tool_no_id = msg(Role::Tool, "42");
  tool_no_id.name = "f";
  Message named_user = msg(Role::User, "hi");
  named_user.name = "n";

  struct Case {
    Message message;
    const char* json;
  };
  // A user's name is not sent. A tool message keeps tool_call_id but drops name, and without an id
  // it is sent as a user message. An assistant's tool_calls list is written even when empty, and
  // empty content stays "".
  const Case cases[] = {
      {msg(Role::System, "S"), R"({"role":"system","content":"S"})"},
      {named_user, R"({"role":"user","content":"hi"})"},
      {msg(Role::Assistant, "a"), R"({"role":"assistant","content":"a"})"},
      {assistant,
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {assistant_empty_list, R"({"role":"assistant","content":"ok","tool_calls":[]})"},
      {tool, R"({"role":"tool","content":"42","tool_call_id":"c1"})"},
      {tool_no_id, R"({"role":"user","content":"42"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_compact(openai_message(c.message)), c.json) << c.json;
}

TEST(OpenAIMessageTest, UserParts) {
  struct Case {
    const char* parts;
    const char* content;
  };
  // A text part whose text is not a string is dropped. detail is kept only when it is a string.
  // Data becomes a data URL: with mimeType it uses that type, otherwise octet-stream, and
  // lowercase "utf-8" data is base64-encoded while "UTF-8" is passed as given. Parts that cannot
  // be sent give bracketed placeholders; a video whose data member is present but null still reads
  // "inline data".
  const Case cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":5}])",
       R"([{"type":"text","text":"a"},{"type":"text","text":""}])"},
      {R"([{"type":"image","url":"https://x/a.png","detail":"low"}])",
       R"([{"type":"image_url","image_url":{"url":"https://x/a.png","detail":"low"}}])"},
      {R"([{"type":"image","url":"u","detail":5}])", R"([{"type":"image_url","image_url":{"url":"u"}}])"},
      {R"([{"type":"image","data":"aGk=","mimeType":"image/png"}])",
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,aGk="}}])"},
      {R"([{"type":"image","data":"hi","encoding":"UTF-8"}])",
       R"([{"type":"image_url","image_url":{"url":"data:application/octet-stream;base64,hi"}}])"},
      {R"([{"type":"image","data":"hi","encoding":"utf-8"}])",
       R"([{"type":"image_url","image_url":{"url":"data:application/octet-stream;base64,aGk="}}])"},
      {R"([{"type":"image","mimeType":"image/png"}])", R"([{"type":"text","text":"[image: image/png]"}])"},
      {R"([{"type":"file","url":"https://x/f.pdf"}])", R"([{"type":"text","text":"[file: https://x/f.pdf]"}])"},
      {R"([{"type":"audio"},{"type":"video","data":null}])",
       R"([{"type":"text","text":"[audio: attached]"},{"type":"text","text":"[video: inline data]"}])"},
      {R"([{"type":"image","path":"/no/such/file.png"}])",
       R"([{"type":"text","text":"[image: /no/such/file.png]"}])"},
      // Nothing usable: the text view.
      {R"([{"type":"sticker"},{"type":5},"x"])", R"("")"},
      {R"([])", R"("")"},
      {R"([{"type":"Image","url":"u"},{"type":"text"}])", R"("")"},
  };
  // Only the content member is compared, so these cases test part conversion apart from roles.
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(openai_message(user_parts(c.parts))["content"]), c.content) << c.parts;
  }
}

// A part list whose only text is the view: unknown parts give their text view.
TEST(OpenAIMessageTest, UnknownPartsSendTheTextView) {
  // An unknown part carrying text must come back as the content's text view itself, whatever
  // text() gives for it.
  Message m = user_parts(R"([{"type":"sticker","text":"x"}])");
  EXPECT_EQ(openai_content(m.content), Json(m.content.text()));
}

// A regular file is inlined as a base64 data URL. A directory, /dev/zero and a FIFO fall back to
// the placeholder; reading /dev/zero never ends and opening a FIFO with no writer blocks, so the
// test only finishes if none of them is read.
TEST(OpenAIMessageTest, ImagePathReadsOnlyRegularFiles) {
  std::string tmpl = (fs::temp_directory_path() / "orvalin-oai-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  // The explicit length is needed because the bytes contain a NUL, where the C-string constructor
  // would stop.
  std::string bytes("\x89PNG\0\1", 6);
  std::ofstream(dir / "a.png", std::ios::binary) << bytes;
  std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto content = [](const std::string& path) {
    Json part{{"type", "image"}, {"path", path}, {"mimeType", "image/png"}};
    return openai_content(MessageContent::Parts{{part}});
  };
  EXPECT_EQ(content((dir / "a.png").string())[0]["image_url"]["url"],
            "data:image/png;base64," + base64_encode(bytes));
  for (const std::string& path : {dir.string(), std::string("/dev/zero"), fifo}) {
    EXPECT_EQ(write_compact(content(path)), R"([{"type":"text","text":"[image: )" + path + R"(]"}])");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvalin::openai
