/*
 * Checks the media-file helpers against a fresh temporary directory. read_media_file must give a
 * regular file's exact bytes and nullopt for anything else that could hang or never end.
 * media_file_data turns a part's "path" into base64 of that file. media_mime_type,
 * media_inline_data and media_label read a JSON part's fields and fall back when a field is absent
 * or of the wrong type.
 */
#include "drivers/internal/media_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace orvalin {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed at the end.
class MediaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvalin-media-XXXXXX").string();
    // mkdtemp fills in the X's of the buffer in place, so tmpl then names the created directory. A
    // failure stops SetUp.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form makes a failed cleanup no exception in TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string write_file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(MediaFileTest, RegularFileGivesItsBytes) {
  // The length is given because the bytes include a NUL, which would end a C string early; a
  // binary read must keep all ten bytes.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  EXPECT_EQ(read_media_file(write_file("a.png", bytes)), bytes);
  EXPECT_EQ(read_media_file(write_file("empty", "")), std::string());
}

TEST_F(MediaFileTest, AnythingButARegularFileIsUnreadable) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each must come back at once: a FIFO without a writer and an endless
  // device are the cases that would hang or exhaust memory.
  for (const std::string& path : {dir_.string(), std::string("/dev/zero"), fifo,
                                  (dir_ / "missing").string(), std::string(),
                                  write_file("nul", "x") + std::string(1, '\0') + "y"}) {
    // The last path names an existing file up to its NUL. A read that stopped at the NUL would
    // therefore succeed instead of giving nullopt.
    EXPECT_EQ(read_media_file(path), std::nullopt) << path;
  }
}

TEST_F(MediaFileTest, FileDataIsBase64OfTheFile) {
  std::string path = write_file("f.bin", "hello");
  // "hello" is five bytes, which base64 encodes as eight characters with one '=' pad. A directory
  // path, a non-string path or no path gives nullopt.
  EXPECT_EQ(media_file_data(Json{{"type", "image"}, {"path", path}}), "aGVsbG8=");
  EXPECT_EQ(media_file_data(Json{{"type", "image"}, {"path", dir_.string()}}), std::nullopt);
  EXPECT_EQ(media_file_data(Json{{"type", "image"}, {"path", 5}}), std::nullopt);
  EXPECT_EQ(media_file_data(Json{{"type", "image"}}), std::nullopt);
}

TEST(MediaPartTest, MimeType) {
  // A string mimeType is kept even when empty; a non-string or missing one falls back to
  // application/octet-stream.
  EXPECT_EQ(media_mime_type(Json::parse(R"({"mimeType":"image/png"})")), "image/png");
  EXPECT_EQ(media_mime_type(Json::parse(R"({"mimeType":""})")), "");
  EXPECT_EQ(media_mime_type(Json::parse(R"({"mimeType":5})")), "application/octet-stream");
  EXPECT_EQ(media_mime_type(Json::parse(R"({})")), "application/octet-stream");
}

TEST(MediaPartTest, InlineData) {
  struct Case {
    const char* part;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {R"({"data":"hi","encoding":"utf-8"})", "aGk="},
      {R"({"data":"hi","encoding":"utf8"})", "aGk="},
      {R"({"data":"\u00e9","encoding":"utf8"})", "w6k="},
      {R"({"data":"aGk=","encoding":"UTF-8"})", "aGk="},
      {R"({"data":"aGk=","encoding":"base64"})", "aGk="},
      {R"({"data":"aGk="})", "aGk="},
      {R"({"data":"","encoding":"utf-8"})", ""},
      {R"({"data":null})", std::nullopt},
      {R"({"encoding":"utf-8"})", std::nullopt},
  };
  // "utf-8" and "utf8" mean the data is text whose bytes are base64 encoded: "hi" gives "aGk=",
  // and é is two UTF-8 bytes, giving "w6k=". "UTF-8", "base64" or no encoding keep the data
  // unchanged. Null or missing data gives nullopt.
  for (const Case& c : cases) EXPECT_EQ(media_inline_data(Json::parse(c.part)), c.payload) << c.part;
}

TEST(MediaPartTest, Label) {
  struct Case {
    const char* part;
    const char* label;
  };
  const Case cases[] = {
      {R"({"type":"image","name":"n","path":"p"})", "n"},
      {R"({"type":"image","name":"","path":"p"})", "p"},
      {R"({"type":"file","url":"https://x/f.pdf"})", "https://x/f.pdf"},
      {R"({"type":"file","ref":"r","mimeType":"m"})", "r"},
      {R"({"type":"image","mimeType":"image/png"})", "image/png"},
      {R"({"type":"image","name":5,"data":null})", "inline data"},
      {R"({"type":"audio"})", "attached"},
  };
  // A nonempty name wins over path, and ref wins over mimeType. A non-string name is skipped. A
  // data key, even a null one, gives "inline data"; a part with none of these fields gives
  // "attached".
  for (const Case& c : cases) EXPECT_EQ(media_label(Json::parse(c.part)), c.label) << c.part;
}

}  // namespace
}  // namespace orvalin
