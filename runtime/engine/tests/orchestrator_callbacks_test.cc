#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/orchestrator_callbacks.h"
#include "engine/internal/streaming.h"
#include "engine/tests/engine_test_util.h"
#include "json/writer.h"

namespace orvalin {
namespace orchestrator_callbacks_test {

using engine_test::parse;
using engine_test::same_json;

constexpr auto kHangBound = std::chrono::seconds(30);

// ---- Ready intents -------------------------------------------------------

TEST(ReadyIntentCallbackTest, QueuesOneOfEqualPayloadsWhileTheFirstIsQueued) {
  auto pending = make_cell<std::vector<PendingIntent>>();
  IntentCallback ready = make_ready_intent_callback(std::make_shared<ReadyIntentQueue>(pending));
  ready("tool_call", parse(R"({"type":"s","args":{"q":"x"},"_raw":"A"})"));
  ready("tool_call", parse(R"({"args":{"q":"x"},"_raw":"A","type":"s"})"));  // member order differs
  EXPECT_EQ(pending->get().size(), 1u);
  ready("tool_call", parse(R"({"type":"s","args":{"q":"x"},"_raw":"B"})"));  // differs only in _raw
  ready("workflow_call", parse(R"({"type":"s","args":{"q":"x"},"_raw":"A"})"));  // another name
  auto queued = pending->get();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[1].payload["_raw"], "B");
  EXPECT_EQ(queued[2].id.name(), "workflow_call");

  pending->set({});  // taken out and executed
  ready("tool_call", parse(R"({"type":"s","args":{"q":"x"},"_raw":"A"})"));
  EXPECT_EQ(pending->get().size(), 1u);
}

// ---- Partial intents: the callback ------------------------------------------

struct PartialFixture : ::testing::Test {
  PartialFixture() {
    handler->set(make_intent_partial_handler([](const std::string&, const Json&, const std::string&) {}));
  }
  // The delta the callback added to the last entry, or "<none>".
  std::string send(const std::string& kind, const char* payload) {
    callback(kind, JsonPartial{parse(payload)});
    if (stream->outbox.empty()) return "<nothing>";
    const Json p = stream->outbox.back().filled_payload();
    stream->outbox.clear();
    return p.contains("delta") ? p["delta"].get<std::string>() : "<none>";
  }

  CellPtr<IntentPartialHandler> handler = make_cell<IntentPartialHandler>();
  std::shared_ptr<PartialIntentStream> stream = std::make_shared<PartialIntentStream>("triage", handler);
  PartialCallback callback = make_partial_intent_callback(stream);
};

TEST_F(PartialFixture, DeltasFollowTheTextPerSegment) {
  EXPECT_EQ(send("response_text", R"({"text":"Hel","segment":0})"), "Hel");
  EXPECT_EQ(send("response_text", R"({"text":"Hello","segment":0})"), "lo");
  // -1 and 1.5 count as segment 0.
  EXPECT_EQ(send("response_text", R"({"text":"Hello there","segment":-1})"), " there");
  EXPECT_EQ(send("response_text", R"({"text":"Hello there!","segment":1.5})"), "!");
  // Segment 1 is tracked apart.
  EXPECT_EQ(send("response_text", R"({"text":"Hello","segment":1})"), "Hello");
  EXPECT_EQ(send("response_text", R"({"text":"Hello there!!","segment":0})"), "!");
  // Not a continuation: the whole text.
  EXPECT_EQ(send("response_text", R"({"text":"Bye","segment":1})"), "Bye");
}

TEST_F(PartialFixture, OnlyResponseTextWithAStringTextGetsADelta) {
  EXPECT_EQ(send("tool_call", R"({"type":"search","args":{"q":"x"}})"), "<none>");
  EXPECT_EQ(send("response_text", R"({"text":5})"), "<none>");
  EXPECT_EQ(send("response_text", R"(["text"])"), "<none>");
  // An existing "delta" is replaced in its place.
  callback("response_text", JsonPartial{parse(R"({"delta":"old","text":"abc"})")});
  EXPECT_TRUE(same_json(stream->outbox.back().filled_payload(), R"({"delta":"abc","text":"abc"})"));
}

TEST_F(PartialFixture, WithoutAHandlerNothingIsQueuedButDeltasAreTracked) {
  handler->set(nullptr);
  EXPECT_EQ(send("response_text", R"({"text":"Hel"})"), "<nothing>");
  handler->set(make_intent_partial_handler([](const std::string&, const Json&, const std::string&) {}));
  EXPECT_EQ(send("response_text", R"({"text":"Hello"})"), "lo");
  stream->clear_deltas();
  EXPECT_EQ(send("response_text", R"({"text":"Hello"})"), "Hello");
}

// ---- Partial intents: pending texts shared -------------------------------------

// Sends each payload through the callback and keeps its entry shared, as the
// engine keeps an undelivered one; each entry's payload as the handler gets
// it is the payload as the callback made it (filled in as it came out).
struct SharingFixture : PartialFixture {
  void send_all(const std::vector<std::pair<std::string, const char*>>& partials) {
    for (const auto& [kind, payload] : partials) {
      callback(kind, JsonPartial{parse(payload)});
      std::vector<PartialEntry> entries;
      entries.swap(stream->outbox);
      ASSERT_EQ(entries.size(), 1u);
      made.push_back(entries[0].filled_payload());
      share_partial_texts(*stream, entries);
      pending.push_back(std::move(entries[0]));
    }
  }
  void expect_delivered_as_made() {
    ASSERT_EQ(pending.size(), made.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Json delivered;
      pending[i].with_payload([&](const Json& p) { delivered = p; });
      // The same members in the same order.
      EXPECT_EQ(write_compact(delivered), write_compact(made[i])) << i;
      // Its compact text in pieces is the payload's compact text.
      EXPECT_EQ(in_pieces(pending[i]), write_compact(made[i])) << i;
      // And in one string.
      EXPECT_EQ(in_one_string(pending[i]), write_compact(made[i])) << i;
    }
  }
  // Moves the one entry `from` made for the last partial into `into`, its
  // text shared, as the engine keeps an undelivered entry.
  static void take_one(PartialIntentStream& from, std::vector<PartialEntry>& into) {
    std::vector<PartialEntry> entries;
    entries.swap(from.outbox);
    ASSERT_EQ(entries.size(), 1u);
    share_partial_texts(from, entries);
    into.push_back(std::move(entries[0]));
  }
  // Each pending entry delivers what the entry of `whole` at its place does.
  void expect_delivered_as(std::vector<PartialEntry>& whole) {
    ASSERT_EQ(pending.size(), whole.size());
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Json got;
      Json expected;
      pending[i].with_payload([&](const Json& p) { got = p; });
      whole[i].with_payload([&](const Json& p) { expected = p; });
      EXPECT_EQ(write_compact(got), write_compact(expected)) << i;
      EXPECT_EQ(in_pieces(pending[i]), write_compact(expected)) << i;
      EXPECT_EQ(in_one_string(pending[i]), write_compact(expected)) << i;
    }
  }
  static std::string joined(const JsonTextPieces& text) {
    std::string out;
    for (std::size_t i : text.order) out += text.pieces.at(i);
    return out;
  }
  // The payload's compact text as a binding reads it: a JSON partial's
  // written whole, a text partial's in pieces (joined) or in one string.
  static std::string in_pieces(const PartialEntry& entry) {
    if (const auto* text = std::get_if<TextPartialEntry>(&entry.partial)) return joined(text->compact_text());
    return write_compact(std::get<JsonPartial>(entry.partial).payload);
  }
  static std::string in_one_string(const PartialEntry& entry) {
    if (const auto* text = std::get_if<TextPartialEntry>(&entry.partial)) return text->compact_string();
    return write_compact(std::get<JsonPartial>(entry.partial).payload);
  }
  // The entry's text partial (the test fails when it holds none).
  static const TextPartialEntry& text_of(const PartialEntry& entry) { return std::get<TextPartialEntry>(entry.partial); }

  std::vector<Json> made;
  std::vector<PartialEntry> pending;
};

TEST_F(SharingFixture, PendingTextsOfAGrowingAnswerAreOneText) {
  // Texts longer than a string holds in place.
  const std::string texts[] = {"Hello, this is the", "Hello, this is the answer", "Hello, this is the answer",
                               "Hello, this is the answer, growing"};
  std::vector<std::string> payloads;
  for (const std::string& t : texts) {
    payloads.push_back(R"({"mode":"text","segment":0,"text":")" + t + R"(","raw":")" + t + R"("})");
  }
  send_all({{"response_text", payloads[0].c_str()}});
  std::weak_ptr<const std::string> first = text_of(pending[0]).shared->get();
  send_all({{"response_text", payloads[1].c_str()},
            {"response_text", payloads[2].c_str()},
            {"response_text", payloads[3].c_str()}});
  expect_delivered_as_made();
  for (const PartialEntry& entry : pending) {
    const TextPartialEntry& text = text_of(entry);
    EXPECT_EQ(text.shared, text_of(pending[0]).shared);
    // The entry holds no text but the shared one, nor the room of one: the
    // strings of its syntax's form are empty and hold no more room than an
    // empty string.
    for (const char* key : {"text", "raw", "delta"}) {
      const auto& member = text.syntax->form[key].get_ref<const std::string&>();
      EXPECT_EQ(member, "") << key;
      EXPECT_EQ(member.capacity(), std::string().capacity()) << key;
    }
  }
  EXPECT_EQ(*text_of(pending[0]).shared->get(), texts[3]);
  // The shorter texts went as the longer ones came.
  EXPECT_TRUE(first.expired());
}

TEST_F(SharingFixture, ATextTakenBackOrAnotherSegmentStartsAnotherText) {
  send_all({{"response_text", R"({"segment":0,"text":"Hello","raw":"Hello"})"},
            {"response_text", R"({"segment":1,"text":"Bye","raw":"Bye"})"},
            {"response_text", R"({"segment":0,"text":"Help","raw":"Help"})"},  // taken back
            {"response_text", R"({"segment":0,"text":"Help me","raw":"Help me"})"},
            {"response_text", R"({"segment":1,"text":"Bye now","raw":"raw differs"})"}});
  expect_delivered_as_made();
  auto shared = [&](std::size_t i) { return text_of(pending[i]).shared; };
  EXPECT_NE(shared(0), shared(1));
  EXPECT_NE(shared(0), shared(2));
  EXPECT_EQ(shared(2), shared(3));
  EXPECT_EQ(shared(1), shared(4));
  EXPECT_EQ(*shared(0)->get(), "Hello");
  EXPECT_EQ(*shared(2)->get(), "Help me");
  EXPECT_EQ(*shared(4)->get(), "Bye now");
  // A "raw" that is not the text keeps its own, in the syntax.
  EXPECT_EQ(text_of(pending[4]).syntax->form["raw"], "raw differs");
}

// A text partial (as the orchestrator hands every text over) is delivered
// as its payload handed over whole, with the same delta; the entries, the
// delta state and the one who handed it over keep the very text handed
// over, not a copy.
TEST_F(SharingFixture, TextPartialsAreDeliveredAsWholeOnesAndNotCopied) {
  PartialCallback& text_callback = callback;
  auto whole_stream = std::make_shared<PartialIntentStream>("triage", handler);
  PartialCallback whole_callback = make_partial_intent_callback(whole_stream);
  struct Step {
    std::uint64_t segment;
    const char* text;
  };
  const Step steps[] = {{0, "Hello, this is the"}, {0, "Hello, this is the answer"},
                        {0, "Hello, this is the answer"}, {1, "Bye"},
                        {0, "Help"}, {0, "Help me, as the answer grows"}};
  std::vector<PartialEntry> whole_entries;
  std::shared_ptr<const std::string> last;
  for (const Step& s : steps) {
    Json whole = parse(R"({"partial":true,"complete":false,"mode":"text"})");
    whole["segment"] = s.segment;
    whole["text"] = s.text;
    whole["raw"] = s.text;
    last = std::make_shared<const std::string>(s.text);
    text_callback("response_text", TextPartial{s.segment, last});
    whole_callback("response_text", JsonPartial{whole});
    ASSERT_NO_FATAL_FAILURE(take_one(*stream, pending)) << s.text;
    ASSERT_NO_FATAL_FAILURE(take_one(*whole_stream, whole_entries)) << s.text;
  }
  expect_delivered_as(whole_entries);
  auto shared = [&](std::size_t i) { return text_of(pending[i]).shared; };
  EXPECT_EQ(shared(0), shared(2));
  EXPECT_EQ(shared(4), shared(5));
  EXPECT_NE(shared(3), shared(5));
  // The newest text of segment 0 is the one handed over, held by this test,
  // the entries' shared text and the delta state: no copy of it anywhere.
  EXPECT_EQ(shared(5)->get(), last);
  EXPECT_EQ(last.use_count(), 3);
}

// Text partials of both forms (a text block's, the fallback's) are
// delivered as their payloads handed over whole, whatever partials of other
// forms or segments came between one and the last one of its form; texts
// and deltas that need escapes read as they would whole (one string, or
// pieces). The text partials of one form (a text block's payload handed
// over whole among them) share one syntax, written for the first, until
// one of another form comes.
TEST_F(SharingFixture, TextPartialsOfEitherFormAreDeliveredAsWholeOnes) {
  auto whole_stream = std::make_shared<PartialIntentStream>("triage", handler);
  PartialCallback whole_callback = make_partial_intent_callback(whole_stream);
  struct Step {
    const char* form;  // "block": a text block's `TextPartial`; "fallback": the fallback's;
    std::uint64_t segment;  // "whole": a text block's payload handed over whole; "extra": with a member more
    const char* text;
  };
  const Step steps[] = {
      {"block", 0, "Hel"},           {"block", 0, "Hello"},
      {"fallback", 0, "Hello!"},     {"block", 0, "Hello, you"},
      {"block", 1, "Bye"},           {"block", 1, "Bye now"},
      {"block", 0, "Hello, you!"},   {"whole", 0, "Hello, you!!"},
      {"block", 0, "Hello, you!!!"}, {"extra", 0, "Hello, you!!!!"},
      {"block", 0, "Hi"},            {"block", 12, "Later \"quoted\""},
      {"block", 0, "Say \"hi\""},    {"block", 0, "Say \"hi\"\n\ttab"},
      {"whole", 0, "Say \"hi\"\n\ttab\\"}, {"block", 0, "Say \"hi\"\n\ttab\\\x01"},
      {"block", 3, "\"\""},          {"fallback", 0, "Say"},
      {"fallback", 0, "Say it"},     {"block", 0, "Say"},
      {"block", 0, "Say \u00e9t\u00e9 \"x\""}, {"block", 3, "\"\" later"},
      {"block", 3, ""},
  };
  std::vector<PartialEntry> whole_entries;
  const Step* previous = nullptr;
  for (const Step& s : steps) {
    const std::string form = s.form;
    const bool fallback = form == "fallback";
    Json whole = fallback ? Json::object() : parse(R"({"partial":true,"complete":false,"mode":"text"})");
    if (!fallback) whole["segment"] = s.segment;
    whole["text"] = s.text;
    if (!fallback) whole["raw"] = s.text;
    if (form == "extra") whole["extra"] = 1;
    if (form == "block" || fallback) {
      TextPartial partial{s.segment, std::make_shared<const std::string>(s.text), !fallback};
      EXPECT_EQ(write_compact(partial_payload(partial)), write_compact(whole)) << s.text;
      callback("response_text", std::move(partial));
    } else {
      callback("response_text", JsonPartial{whole});
    }
    whole_callback("response_text", JsonPartial{whole});
    ASSERT_NO_FATAL_FAILURE(take_one(*stream, pending)) << s.text;
    ASSERT_NO_FATAL_FAILURE(take_one(*whole_stream, whole_entries)) << s.text;
    if (previous != nullptr) {
      // A text block's payload handed over whole is of a text block's form.
      auto form_of = [](const Step& step) { return std::string(step.form) == "whole" ? "block" : std::string(step.form); };
      const bool same_form = form_of(*previous) == form_of(s) && previous->segment == s.segment;
      EXPECT_EQ(text_of(pending.end()[-2]).syntax == text_of(pending.back()).syntax, same_form) << s.text;
    }
    previous = &s;
  }
  expect_delivered_as(whole_entries);
}

// Partials of one form share one syntax, written once; a form that
// compares equal to the last but writes otherwise (a float for an integer,
// -0.0 for 0.0, a "raw" of its own) gets a syntax of its own.
TEST_F(SharingFixture, EachFormOfPayloadIsWrittenAsItWasMade) {
  send_all({{"response_text", R"({"text":"a","n":1,"z":0.0})"},
            {"response_text", R"({"text":"ab","n":1.0,"z":0.0})"},
            {"response_text", R"({"text":"abc","n":1.0,"z":-0.0})"},
            {"response_text", R"({"text":"abcd","n":1.0,"z":-0.0})"},
            {"response_text", R"({"text":"abcde","n":1.0,"z":-0.0,"raw":"abcde"})"},
            {"response_text", R"({"text":"abcdef","n":1.0,"z":-0.0,"raw":"other"})"},
            {"response_text", R"({"text":"abcdefg","n":1.0,"z":-0.0,"raw":"abcdefg"})"}});
  expect_delivered_as_made();
  const std::size_t same_form[][2] = {{2, 3}};
  const std::size_t other_form[][2] = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 6}};
  for (const auto& [a, b] : same_form) {
    ASSERT_TRUE(text_of(pending[a]).syntax) << a;
    EXPECT_EQ(text_of(pending[a]).syntax, text_of(pending[b]).syntax) << a << " " << b;
  }
  for (const auto& [a, b] : other_form) {
    EXPECT_NE(text_of(pending[a]).syntax, text_of(pending[b]).syntax) << a << " " << b;
  }
}

TEST_F(SharingFixture, OtherPartialsKeepTheirPayloads) {
  send_all({{"tool_call", R"({"type":"search","args":{"q":"x"},"raw":"q: x"})"},
            {"response_text", R"({"text":5})"},
            {"response_text", R"(["text"])"}});
  expect_delivered_as_made();
  for (const PartialEntry& entry : pending) EXPECT_TRUE(std::holds_alternative<JsonPartial>(entry.partial));
  // A text partial under another name passes whole, filled in, without a
  // "delta".
  callback("tool_call", TextPartial{2, std::make_shared<const std::string>("a \"q\"")});
  callback("tool_call", TextPartial{0, std::make_shared<const std::string>("b"), false});
  ASSERT_EQ(stream->outbox.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<JsonPartial>(stream->outbox[0].partial));
  EXPECT_EQ(write_compact(stream->outbox[0].filled_payload()),
            R"({"partial":true,"complete":false,"mode":"text","segment":2,"text":"a \"q\"","raw":"a \"q\""})");
  EXPECT_EQ(write_compact(stream->outbox[1].filled_payload()), R"({"text":"b"})");
}

TEST_F(SharingFixture, TheTextGoesWithTheLastPendingEntry) {
  send_all({{"response_text", R"({"text":"Hel"})"}, {"response_text", R"({"text":"Hello"})"}});
  std::weak_ptr<const SharedPartialText> text = text_of(pending[0]).shared;
  pending.clear();
  EXPECT_TRUE(text.expired());
  // The next partial starts a text of its own and still carries its delta.
  send_all({{"response_text", R"({"text":"Hello!"})"}});
  Json delivered;
  pending[0].with_payload([&](const Json& p) { delivered = p; });
  EXPECT_EQ(delivered["delta"], "!");
  EXPECT_EQ(delivered["text"], "Hello!");
}

TEST_F(SharingFixture, TheCompactTextIsWrittenFromTheSharedTextOnce) {
  // Escapes, text beyond ASCII and bytes that are not UTF-8, members in any
  // order around the shared ones, a delta that is the whole text.
  send_all({{"response_text", R"({"text":"a \"q\"\n\u0001","raw":"a \"q\"\n\u0001","segment":0})"},
            {"response_text", R"({"mode":"text","text":"a \"q\"\n\u0001 \u00e9\u4e2d","n":[1.5,{"k":null}],"raw":"a \"q\"\n\u0001 \u00e9\u4e2d"})"},
            {"response_text", R"({"delta":"old","raw":"other","text":"a \"q\"\n\u0001 \u00e9\u4e2d\t"})"},
            {"response_text", R"({"text":"Bye","segment":1})"}});
  callback("response_text",
           JsonPartial{Json{{"text", std::string("a \"q\"\n\x01 \xC3\xA9\xE4\xB8\xAD\t\xFF")}, {"segment", 0}}});
  std::vector<PartialEntry> entries;
  entries.swap(stream->outbox);
  made.push_back(entries[0].filled_payload());
  share_partial_texts(*stream, entries);
  pending.push_back(std::move(entries[0]));
  expect_delivered_as_made();
  for (const PartialEntry& entry : pending) ASSERT_TRUE(std::holds_alternative<TextPartialEntry>(entry.partial));
  // "text" and "raw" are one piece, written where the order names it twice.
  const JsonTextPieces second = text_of(pending[1]).compact_text();
  EXPECT_EQ(second.pieces.size() + 1, second.order.size());
  std::size_t with_text = 0;
  for (const std::string& piece : second.pieces) with_text += piece.find("\\u0001") != std::string::npos;
  EXPECT_EQ(with_text, 1u);
}

// A form with a long member of its own, escapes in its members, a "raw"
// that is not the text and a "delta" in its place write as they were
// made, in pieces and in one string, twice over.
TEST_F(SharingFixture, FormsOfAnyShapeWriteAsTheyWereMade) {
  const std::string long_member = R"({"mode":")" + std::string(8 * 1024, 'm') + R"(","text":"a \"q\"\n\u0001"})";
  send_all({{"response_text", R"({"text":"a \"q\"\n","raw":"a \"q\"\n","segment":0})"},
            {"response_text", long_member.c_str()},
            {"response_text", R"({"text":"a \"q\"\n\u0001 \u00e9","n":[1.5,{"k":null}],"raw":"other"})"},
            {"response_text", R"({"delta":"old","text":"Bye","raw":"Bye","segment":1})"}});
  expect_delivered_as_made();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string expected = write_compact(made[i]);
    EXPECT_EQ(in_one_string(pending[i]), expected) << i;
    EXPECT_EQ(in_one_string(pending[i]), expected) << i;
  }
}

// ---- Partial intents through the engine -------------------------------------

struct Seen {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> entries;
  std::vector<std::string> agents;
  void add(const std::string& kind, const Json& payload, const std::string& agent) {
    std::lock_guard l(m);
    entries.emplace_back(kind, payload);
    agents.push_back(agent);
  }
  std::vector<std::string> deltas() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& [kind, p] : entries) {
      if (p.contains("delta")) out.push_back(p["delta"].get<std::string>());
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard l(m);
    return entries.size();
  }
};

IntentPartialHandler recording(Seen& seen) {
  return make_intent_partial_handler(
      [&seen](const std::string& kind, const Json& payload, const std::string& agent) { seen.add(kind, payload, agent); });
}

std::string buffer_of(OrvalinEngine& engine) {
  return engine_state(engine).streaming.orchestrator->with([](const BlockOrchestrator& o) { return o.buffer(); });
}

TEST(PartialDeliveryTest, DeltasReachTheHandlerWithTheAgentName) {
  auto engine = engine_test::engine();
  Seen seen;
  engine->on_intent_partial(recording(seen));
  ASSERT_TRUE(engine->write_llm_chunk("Hel"));
  ASSERT_TRUE(engine->write_llm_chunk("lo"));
  EXPECT_EQ(seen.deltas(), (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(seen.agents, (std::vector<std::string>{"triage", "triage"}));
}

TEST(PartialDeliveryTest, AHandlerRegisteredMidAnswerGetsOnlyTheLaterDeltas) {
  auto engine = engine_test::engine();
  ASSERT_TRUE(engine->write_llm_chunk("Hello"));
  Seen seen;
  engine->on_intent_partial(recording(seen));
  ASSERT_TRUE(engine->write_llm_chunk(" world"));
  EXPECT_EQ(seen.deltas(), (std::vector<std::string>{" world"}));
}

// Without a handler the orchestrator builds no partials; each handler set
// later sees the deltas of the writes after it only.
TEST(PartialDeliveryTest, PartialsAreBuiltOnlyWhileAHandlerIsSet) {
  auto engine = engine_test::engine();
  auto wanted = [&] {
    return engine_state(*engine).streaming.orchestrator->with(
        [](const BlockOrchestrator& o) { return o.partials_wanted(); });
  };
  EXPECT_FALSE(wanted());
  ASSERT_TRUE(engine->write_llm_chunk("Hello"));
  Seen seen;
  engine->on_intent_partial(recording(seen));
  EXPECT_TRUE(wanted());
  ASSERT_TRUE(engine->write_llm_chunk(" world"));
  engine->clear_intent_handlers();
  EXPECT_FALSE(wanted());
  ASSERT_TRUE(engine->write_llm_chunk(" and"));
  engine->on_intent_partial(recording(seen));
  ASSERT_TRUE(engine->write_llm_chunk(" more"));
  engine->on_intent_partial(nullptr);
  EXPECT_FALSE(wanted());
  EXPECT_EQ(seen.deltas(), (std::vector<std::string>{" world", " more"}));
}

TEST(PartialDeliveryTest, ATurnResetStartsTheDeltasAfresh) {
  auto engine = engine_test::engine();
  Seen seen;
  engine->on_intent_partial(recording(seen));
  ASSERT_TRUE(engine->write_llm_chunk("Sure"));
  engine->reset_turn_state();
  ASSERT_TRUE(engine->write_llm_chunk("Sure, here"));
  EXPECT_EQ(seen.deltas(), (std::vector<std::string>{"Sure", "Sure, here"}));
}

// The end of a run's answer queues the intents the host's own end queues,
// and lets go of the stored partials and the delta state first: a write
// after it (none follows in a run) delivers the whole text again, as a
// first write does, where after the host's end it delivers nothing.
TEST(PartialDeliveryTest, AnAnswersEndLetsGoOfWhatOnlyPartialsUse) {
  constexpr const char* kAnswer = "[response_text]Hello[/response_text][tool_call: search]\nq: x\n[/tool_call]";
  std::vector<std::string> ended_by[2];
  std::vector<std::string> written_after[2];
  for (bool run : {false, true}) {
    auto engine = engine_test::engine();
    Seen seen;
    engine->on_intent_partial(recording(seen));
    ASSERT_TRUE(engine->write_llm_chunk(std::string_view(kAnswer).substr(0, 9)));
    ASSERT_TRUE(engine->write_llm_chunk(std::string_view(kAnswer).substr(9)));
    if (run) {
      ASSERT_TRUE(end_answer(*engine, nullptr));
    } else {
      ASSERT_TRUE(engine->end_llm_stream());
    }
    EXPECT_EQ(buffer_of(*engine), kAnswer);
    for (const PendingIntent& intent : engine->take_pending_intents()) {
      ended_by[run].push_back(std::string(intent.id.name()) + " " + write_compact(intent.payload));
    }
    const std::size_t before = seen.size();
    ASSERT_TRUE(engine->write_llm_chunk(""));
    std::lock_guard l(seen.m);
    for (std::size_t i = before; i < seen.entries.size(); ++i) {
      written_after[run].push_back(write_compact(seen.entries[i].second));
    }
  }
  EXPECT_EQ(ended_by[1], ended_by[0]);
  EXPECT_EQ(ended_by[1].size(), 2u);
  EXPECT_TRUE(written_after[0].empty());
  ASSERT_EQ(written_after[1].size(), 2u);
  EXPECT_EQ(Json::parse(written_after[1][0])["delta"], "Hello");
  EXPECT_EQ(Json::parse(written_after[1][1])["type"], "search");
}

// Two tool calls in one write give several partials in one delivery.
constexpr const char* kTwoCalls =
    "[tool_call: search]\nq: one\n[/tool_call]\n[tool_call: search]\nq: two\n[/tool_call]\n[tool_call: search]\nq: th";

std::size_t partials_of_one_write() {
  auto engine = engine_test::engine();
  Seen seen;
  engine->on_intent_partial(recording(seen));
  EXPECT_TRUE(engine->write_llm_chunk(kTwoCalls));
  return seen.size();
}

TEST(PartialDeliveryTest, AHandlerWritingToItsOwnEngineIsRefusedAndTheOuterCallCompletes) {
  const std::size_t expected = partials_of_one_write();
  ASSERT_GE(expected, 2u);

  auto engine = engine_test::engine();
  auto other = engine_test::engine();
  Seen seen;
  std::vector<std::string> refusals;
  bool other_ok = false;
  engine->on_intent_partial(make_intent_partial_handler(
      [&](const std::string& kind, const Json& payload, const std::string& agent) {
        if (seen.size() == 0) {
          auto w = engine->write_llm_chunk("junk");
          refusals.push_back(w ? "accepted" : w.error().text());
          auto e = engine->end_llm_stream();
          refusals.push_back(e ? "accepted" : e.error().text());
          other_ok = other->write_llm_chunk("other text").has_value();
        }
        seen.add(kind, payload, agent);
      }));
  ASSERT_TRUE(engine->write_llm_chunk(kTwoCalls));
  const std::string refusal = "Evaluation error: re-entrant call on the same engine from its own callback";
  EXPECT_EQ(refusals, (std::vector<std::string>{refusal, refusal}));
  EXPECT_EQ(seen.size(), expected);
  EXPECT_EQ(buffer_of(*engine), kTwoCalls);
  EXPECT_TRUE(engine_state(*engine).streaming.pending_intents->get().empty());
  EXPECT_TRUE(other_ok);
  EXPECT_EQ(buffer_of(*other), "other text");
  // Once delivery is over the engine takes writes again.
  EXPECT_TRUE(engine->write_llm_chunk("\n"));
}

TEST(PartialDeliveryTest, AThrowingHandlerLosesOnlyThatPartial) {
  const std::size_t expected = partials_of_one_write();
  auto engine = engine_test::engine();
  std::atomic<std::size_t> calls{0};
  engine->on_intent_partial(make_intent_partial_handler([&](const std::string&, const Json&, const std::string&) {
    if (calls++ == 0) throw std::runtime_error("handler failed");
  }));
  ASSERT_TRUE(engine->write_llm_chunk(kTwoCalls));
  EXPECT_EQ(calls.load(), expected);
}

TEST(PartialDeliveryTest, AHandlerWaitingForAnotherWriterOfTheSameEngineDoesNotDeadlock) {
  auto engine = engine_test::engine();
  std::atomic<bool> first{true};
  std::atomic<bool> other_writer_done{false};
  std::atomic<bool> waited_in_time{false};
  engine->on_intent_partial(make_intent_partial_handler([&](const std::string&, const Json&, const std::string&) {
    if (!first.exchange(false)) return;
    // Another thread takes the orchestrator lock while this handler runs,
    // as a Python thread waiting in write_chunk would.
    auto other = std::async(std::launch::async, [&] {
      auto r = engine->write_llm_chunk(" and more");
      other_writer_done = r.has_value();
    });
    waited_in_time = other.wait_for(kHangBound) == std::future_status::ready;
  }));
  ASSERT_TRUE(engine->write_llm_chunk("Hello"));
  EXPECT_TRUE(waited_in_time);
  EXPECT_TRUE(other_writer_done);
  EXPECT_EQ(buffer_of(*engine), "Hello and more");
}

TEST(PartialDeliveryTest, ASubEnginesPartialsCarryItsOwnName) {
  auto helper = OrvalinEngine::create(engine_test::definition(R"({"name":"writer"})"));
  Seen seen;
  helper->on_intent_partial(recording(seen));
  ASSERT_TRUE(helper->write_llm_chunk("Draft"));
  EXPECT_EQ(seen.agents, (std::vector<std::string>{"writer"}));
}

}  // namespace orchestrator_callbacks_test
}  // namespace orvalin
