// Recorded answers of real OpenAI-compatible services, replayed through the
// loopback server: streams (whole and cut at many offsets), error bodies and
// embedding answers, compared with the results their sidecars record.
//
// Where the sidecars record the literal rules that this driver deliberately
// changes, the expectation is adjusted here:
//   - a "usage": null chunk yields no Usage event: the all-zero Usage events
//     of the sidecars (exactly those from null usage) are removed;
//   - an error body that echoes the call's key (8 characters or more) shows
//     "[REDACTED]" in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "drivers/openai_stream.h"
#include "drivers/tests/openai_driver_util.h"
#include "drivers/tests/stream_notation.h"
#include "drivers/tests/provider_fixtures.h"
#include "json/source.h"
#include "json/value_helpers.h"
#include "json/writer.h"
#include "support/loopback_server.h"

namespace orvalin::openai {
namespace {

namespace fs = std::filesystem;
using orvalin::testing::LoopbackServer;
using orvalin::testing::RecordedRequest;
using orvalin::testing::Reply;
using testing_notation::notation;

// Returns the "expected" member of the fixture's sidecar, which holds the events, summary, error
// texts or vectors that the tests compare against.
Json expected_of(const fs::path& dir, const std::string& name) {
  return testing_fixtures::sidecar(dir, name)["expected"];
}

// True only for an event that has a "Usage" member whose every value equals 0. An empty Usage
// object also counts, and an event without Usage never does.
bool all_zero_usage(const Json& event) {
  auto it = event.find("Usage");
  if (it == event.end()) return false;
  for (const auto& [k, v] : it->items()) {
    if (v != 0) return false;
  }
  return true;
}

// The recorded events without those of "usage": null.
Json mended_events(const Json& recorded) {
  Json out = Json::array();
  for (const Json& e : recorded) {
    if (!all_zero_usage(e)) out.push_back(e);
  }
  return out;
}

// Splits body at the offsets but skips any offset that is not past the previous cut or that is at
// or beyond the end, so the pieces are never empty except for an empty body. The tail is always
// pushed, so the pieces join back into body. Example: "abcdef" with {2,2,4,9} gives
// "ab","cd","ef".
std::vector<std::string> cut(const std::string& body, const std::vector<std::size_t>& offsets) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at : offsets) {
    if (at <= from || at >= body.size()) continue;
    pieces.push_back(body.substr(from, at - from));
    from = at;
  }
  pieces.push_back(body.substr(from));
  return pieces;
}

// Ways to cut a body: whole, fixed sizes, and seeded random offsets.
std::vector<std::vector<std::string>> cuttings(const std::string& body) {
  std::vector<std::vector<std::string>> out;
  out.push_back({body});
  // Fixed sizes cut at every multiple of the size. A body no longer than the size stays in one
  // piece.
  for (std::size_t size : {7u, 64u, 1000u}) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = size; at < body.size(); at += size) offsets.push_back(at);
    out.push_back(cut(body, offsets));
  }
  // A fixed seed gives the same random offsets on every run, so a failing cutting can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::size_t> offsets;
    // The offsets are drawn strictly inside the body, so that cut never has to drop them for being
    // at 0 or at the end.
    std::uniform_int_distribution<std::size_t> pick(1, body.size() - 1);
    for (int i = 0; i < 40; ++i) offsets.push_back(pick(rng));
    // Sorting is needed because cut drops any offset not past the previous one. Unsorted offsets
    // would lose most cuts, while duplicates still collapse.
    std::sort(offsets.begin(), offsets.end());
    out.push_back(cut(body, offsets));
  }
  return out;
}

TEST(OpenAIFixtureReplayTest, StreamsWholeAndCut) {
  ORVALIN_FIXTURES(dir);
  std::vector<std::string> names = testing_fixtures::names(dir, "openai-", ".sse");
  // The exact count pins the fixture set, so the loop cannot pass over fewer streams than
  // expected.
  ASSERT_EQ(names.size(), 12u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string body = testing_fixtures::read_bytes(dir / name);
    Json expected = expected_of(dir, name);
    Json events = mended_events(expected["events"]);
    // The mended list is checked against the sidecar summary. When it records last_usage, exactly
    // one Usage event must remain and equal it; otherwise no Usage event may remain.
    std::size_t usage_events = std::count_if(events.begin(), events.end(), [](const Json& e) { return e.contains("Usage"); });
    const Json& summary = expected["summary"];
    if (summary.contains("last_usage")) {
      // One Usage event is left, the last one recorded.
      EXPECT_EQ(usage_events, 1u);
      auto last = std::find_if(events.rbegin(), events.rend(), [](const Json& e) { return e.contains("Usage"); });
      ASSERT_NE(last, events.rend());
      EXPECT_TRUE(json_equal((*last)["Usage"], summary["last_usage"]));
    } else {
      EXPECT_EQ(usage_events, 0u);
    }

    // In-process, byte by byte.
    OpenAIStreamState state;
    std::vector<ModelStreamItem> items;
    for (std::size_t i = 0; i < body.size(); ++i) {
      for (auto& item : parse_sse_chunk(state, std::string_view(body).substr(i, 1))) items.push_back(std::move(item));
    }
    for (auto& item : finish_stream(state)) items.push_back(std::move(item));
    EXPECT_TRUE(json_equal(notation(items), events)) << write_compact(notation(items));

    // Over HTTP.
    for (const std::vector<std::string>& pieces : cuttings(body)) {
      LoopbackServer server([&](const RecordedRequest&) { return Reply::sse(pieces); });
      auto driver = std::make_shared<const OpenAIDriver>("sk-test-key", server.url("/v1"));
      testing::ChatOutcome out = testing::chat(driver, {testing::text_message(Role::User, "hi")});
      // The streamed message is evaluated only when the assertion fails, that is when error holds
      // a value, so dereferencing it there always finds one.
      ASSERT_FALSE(out.error) << *out.error;
      EXPECT_TRUE(json_equal(notation(out.items), events))
          << pieces.size() << " pieces: " << write_compact(notation(out.items));
    }
  }
}

TEST(OpenAIFixtureReplayTest, ErrorBodies) {
  ORVALIN_FIXTURES(dir);
  std::vector<std::string> names = testing_fixtures::names(dir, "openai-error-", ".json");
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string body = testing_fixtures::read_bytes(dir / name);
    Json expected = expected_of(dir, name);
    int status = expected["http_status"].get<int>();
    std::string chat_text, embed_text;
    // Each sidecar key names an operation. Both embed and embed_batch are checked against the text
    // of whichever key starting with "embed" is read last.
    for (const auto& [operation, text] : expected["error_text_by_operation"].items()) {
      if (operation.starts_with("stream_generate")) chat_text = text.get<std::string>();
      if (operation.starts_with("embed")) embed_text = text.get<std::string>();
    }
    // Both texts are asserted to be non-empty so that a sidecar without either key cannot turn the
    // checks into comparisons with "".
    ASSERT_FALSE(chat_text.empty());
    ASSERT_FALSE(embed_text.empty());
    LoopbackServer server([&](const RecordedRequest&) { return Reply::text(status, body, "application/json"); });
    // "DEADBEEF" is the key that the 401 body echoes.
    for (std::string key : {"sk-unrelated-key", "DEADBEEF"}) {
      // Keys shorter than 8 characters are left as they are. Otherwise every occurrence is
      // replaced; the search restarts from the start, which ends because "[REDACTED]" does not
      // contain the key.
      auto redacted = [&](std::string text) {
        if (key.size() < 8) return text;
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), "[REDACTED]");
        return text;
      };
      auto driver = std::make_shared<const OpenAIDriver>(key, server.url("/v1"));
      // One server answers all three calls with the same status and body, so chat, embed and
      // embed_batch are each held to the redacted sidecar text.
      EXPECT_EQ(testing::chat(driver, {testing::text_message(Role::User, "hi")}).error, redacted(chat_text)) << key;
      EXPECT_EQ(testing::embed(driver, "t"), std::unexpected(redacted(embed_text))) << key;
      EXPECT_EQ(testing::embed_batch(driver, {"t"}), std::unexpected(redacted(embed_text))) << key;
    }
  }
}

// Narrows each number from double to float, the same conversion the driver's vectors are compared
// with.
std::vector<float> floats(const Json& values) {
  std::vector<float> out;
  for (const Json& v : values) out.push_back(static_cast<float>(v.get<double>()));
  return out;
}

TEST(OpenAIFixtureReplayTest, EmbeddingAnswers) {
  ORVALIN_FIXTURES(dir);
  std::vector<std::string> names = testing_fixtures::names(dir, "openai-embedding-", ".json");
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string body = testing_fixtures::read_bytes(dir / name);
    Json expected = expected_of(dir, name);
    LoopbackServer server([&](const RecordedRequest&) { return Reply::text(200, body, "application/json"); });
    auto driver = std::make_shared<const OpenAIDriver>("sk-test-key", server.url("/v1"));

    // For the single call and the batch separately, the sidecar records either an "error" text or
    // the float32 values.
    auto one = testing::embed(driver, "t");
    const Json& e1 = expected["embed"];
    if (e1.contains("error")) {
      EXPECT_EQ(one, std::unexpected(e1["error"].get<std::string>()));
    } else {
      EXPECT_EQ(one, floats(e1["vector"]["values_float32"]));
    }
    // Two inputs; the expected vectors come from the sidecar in the listed order.
    auto batch = testing::embed_batch(driver, {"a", "b"});
    const Json& eb = expected["embed_batch"];
    if (eb.contains("error")) {
      EXPECT_EQ(batch, std::unexpected(eb["error"].get<std::string>()));
    } else {
      std::vector<std::vector<float>> vectors;
      for (const Json& v : eb["vectors"]) vectors.push_back(floats(v["values_float32"]));
      EXPECT_EQ(batch, vectors);
    }
  }
}

}  // namespace
}  // namespace orvalin::openai
