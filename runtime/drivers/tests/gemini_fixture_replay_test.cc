/*
 * Replays recorded Gemini SSE fixtures through gemini::StreamParser without HTTP. Each body is fed
 * whole, cut once at chosen offsets and cut into many random pieces, and every run must give the
 * same items as the fixture's sidecar. It also reads the recorded batch embedding answer with the
 * embedding readers. replay is the single path for the streams: it makes one parser per call and
 * appends the items of every piece in order.
 */
#include <gtest/gtest.h>

#include <random>

#include "json/writer.h"
#include "drivers/internal/gemini_embeddings.h"
#include "drivers/gemini_events.h"
#include "drivers/tests/provider_fixtures.h"
#include "drivers/tests/stream_notation.h"

namespace orvalin {
namespace {

using testing_notation::notation;

// The items of a body fed to one parser in pieces ending at `cuts`.
std::string replay(std::string_view body, const std::vector<std::size_t>& cuts) {
  gemini::StreamParser parser;
  std::vector<ModelStreamItem> items;
  std::size_t start = 0;
  // feed passes bytes [start, end) and moves start to end, so cuts must be ascending.
  auto feed = [&](std::size_t end) {
    for (ModelStreamItem& item : parser.parse_sse_chunk(body.substr(start, end - start))) {
      items.push_back(std::move(item));
    }
    start = end;
  };
  for (std::size_t cut : cuts) feed(cut);
  // The last feed carries the tail after the final cut. No separate end-of-stream call is made, so
  // every item must appear by then.
  feed(body.size());
  return write_compact(notation(items));
}

TEST(GeminiFixtureReplayTest, StreamsWholeAndCutAnywhere) {
  ORVALIN_FIXTURES(dir);
  std::vector<std::string> streams = testing_fixtures::names(dir, "gemini-", ".sse");
  ASSERT_FALSE(streams.empty());
  std::mt19937 random(17);
  for (const std::string& name : streams) {
    std::string body = testing_fixtures::read_bytes(dir / name);
    std::string expected = write_compact(testing_fixtures::sidecar(dir, name)["expected"]["events"]);
    // Guards against a sidecar with no expected events, which writes as "null".
    ASSERT_NE(expected, "null") << name;
    EXPECT_EQ(replay(body, {}), expected) << name;
    // Single cuts: next to every byte that is not plain ASCII text (inside
    // multi-byte characters, between CR and LF) and at every 11th byte.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      auto special = [&](std::size_t i) {
        auto b = static_cast<unsigned char>(body[i]);
        return b >= 0x80 || b == '\r' || b == '\n';
      };
      // A cut is tried when the byte on either side of it is non-ASCII, CR or LF, or when it falls
      // on a multiple of 11.
      if (cut % 11 != 0 && !special(cut) && !special(cut - 1)) continue;
      ASSERT_EQ(replay(body, {cut}), expected) << name << " cut at " << cut;
    }
    // Many small pieces of random sizes.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0;;) {
        // Pieces are 1 to 24 bytes long and drawn from a fixed seed, so the rounds repeat exactly
        // on every run.
        at += 1 + random() % 24;
        if (at >= body.size()) break;
        cuts.push_back(at);
      }
      ASSERT_EQ(replay(body, cuts), expected) << name << " round " << round;
    }
  }
}

TEST(GeminiFixtureReplayTest, CrLfFramingIsKept) {
  ORVALIN_FIXTURES(dir);
  std::string body = testing_fixtures::read_bytes(dir / "gemini-35flash-text-crlf.sse");
  // Makes sure the fixture really contains a CR LF blank line, so the comparison below covers that
  // framing.
  EXPECT_NE(body.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(replay(body, {}),
            write_compact(testing_fixtures::sidecar(dir, "gemini-35flash-text-crlf.sse")["expected"]["events"]));
}

TEST(GeminiFixtureReplayTest, BatchEmbeddingAnswer) {
  ORVALIN_FIXTURES(dir);
  auto answer = parse_json(testing_fixtures::read_bytes(dir / "gemini-batch-embedding-3072.json"));
  ASSERT_TRUE(answer.has_value());
  Json expected = testing_fixtures::sidecar(dir, "gemini-batch-embedding-3072.json")["expected"];
  auto vectors = gemini::embedding_vectors(*answer);
  ASSERT_TRUE(vectors.has_value());
  const Json& wanted = expected["embed_batch"]["vectors"];
  ASSERT_EQ(vectors->size(), wanted.size());
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const std::vector<float>& v = (*vectors)[i];
    ASSERT_EQ(v.size(), wanted[i]["dimensions"].get<std::size_t>());
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(v[k], wanted[i]["first_8_float32"][k].get<float>()) << k;
      EXPECT_EQ(v[v.size() - 8 + k], wanted[i]["last_8_float32"][k].get<float>()) << k;
    }
  }
  // The same answer read as an ":embedContent" answer.
  std::string prefix = expected["embed_if_this_body_answered_embedContent"]["error_prefix"];
  // embedding_vector expects a top-level embedding member, so this batch answer must fail with the
  // recorded prefix.
  EXPECT_TRUE(gemini::embedding_vector(*answer).error().starts_with(prefix));
}

}  // namespace
}  // namespace orvalin
