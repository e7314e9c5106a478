// Items taken without waiting: both drivers hand out, through `take_ready`,
// what the last network read decoded and then what the transport has
// received since, decoded piece by piece. A consumer that prefers
// `take_ready` gets the very items, in the very order, that one pulling
// everything with `next` gets, whatever size the body's pieces have.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "drivers/gemini_driver.h"
#include "drivers/openai_driver.h"
#include "drivers/tests/stream_notation.h"
#include "json/writer.h"
#include "support/loopback_server.h"
#include "support/run_coroutine.h"

namespace orvalin {
namespace {

using namespace std::chrono_literals;
using testing_notation::notation;
using testing::Gate;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_coroutine;

// The last text of every answer below: once it has come through
// `take_ready`, the queued pieces were decoded without waiting.
constexpr std::string_view kLastText = "The end.";

std::string sse(std::string_view doc) { return "data: " + std::string(doc) + "\n\n"; }

std::string openai_text(std::string_view text) {
  Json doc = Json::parse(R"({"choices":[{"delta":{"content":""}}]})");
  doc["choices"][0]["delta"]["content"] = std::string(text);
  return sse(write_compact(doc));
}

std::string gemini_text(std::string_view text) {
  Json doc = Json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]}}]})");
  doc["candidates"][0]["content"]["parts"][0]["text"] = std::string(text);
  return sse(write_compact(doc));
}

// Text (with characters of several bytes, cut anywhere by small pieces), a
// tool call in two pieces, lines the framing skips, the last text, then the
// finish, the flushed call and the usage.
std::string openai_body() {
  std::string body;
  for (std::string_view t : {"Grüße ", "aus ", "日本, ", "and more text "}) body += openai_text(t);
  body += sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"search","arguments":"{\"q\":"}}]}}]})");
  body += ": a comment\n\nevent: ping\n\n";
  body += sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]}}]})");
  body += openai_text(kLastText);
  body += sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  body += sse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5,"total_tokens":8}})");
  body += "data: [DONE]\n\n";
  return body;
}

std::string gemini_body() {
  std::string body;
  for (std::string_view t : {"Grüße ", "aus ", "日本, ", "and more text "}) body += gemini_text(t);
  body += sse(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"search","args":{"q":"x"}}}]}}]})");
  body += ": a comment\n\n";
  body += gemini_text(kLastText);
  body += sse(R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":5,"totalTokenCount":8}})");
  return body;
}

// `body` in chunks of `size` bytes, all sent at once.
Reply in_pieces(const std::string& body, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  return Reply::sse(std::move(pieces));
}

// How the stream was read, as notation text, and how many items came
// through `take_ready`.
struct Reading {
  std::string items;
  std::size_t ready = 0;
};

// Every item through `next`.
asio::awaitable<Reading> by_next(std::shared_ptr<const ModelDriver> driver) {
  ChatRequest request{.model = "m"};
  auto stream = co_await driver->stream_generate(std::move(request));
  if (!stream) co_return Reading{"call failed: " + stream.error()};
  std::vector<ModelStreamItem> items;
  while (std::optional<ModelStreamItem> item = co_await (*stream)->next()) items.push_back(std::move(*item));
  co_return Reading{write_compact(notation(items))};
}

// The first item through `next`, then `take_ready` (looking again a
// millisecond later while nothing is ready) until the last text came
// through it, then `next` to the end. `gate`, when given, is opened once
// the first item is in.
asio::awaitable<Reading> taking_ready(std::shared_ptr<const ModelDriver> driver, std::shared_ptr<Gate> gate = nullptr) {
  ChatRequest request{.model = "m"};
  auto stream = co_await driver->stream_generate(std::move(request));
  if (!stream) co_return Reading{"call failed: " + stream.error()};
  std::vector<ModelStreamItem> items;
  Reading out;
  std::optional<ModelStreamItem> first = co_await (*stream)->next();
  if (!first) co_return Reading{"no first item"};
  items.push_back(std::move(*first));
  if (gate) gate->open();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto is_last = [](const ModelStreamItem& item) {
    const auto* delta = item ? std::get_if<ModelEvent::TextDelta>(&item->value) : nullptr;
    return delta != nullptr && delta->text == kLastText;
  };
  while (!is_last(items.back())) {
    if (std::optional<ModelStreamItem> ready = (*stream)->take_ready()) {
      items.push_back(std::move(*ready));
      ++out.ready;
      continue;
    }
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  while (std::optional<ModelStreamItem> item = co_await (*stream)->next()) items.push_back(std::move(*item));
  out.items = write_compact(notation(items));
  co_return out;
}

struct Api {
  const char* name;
  std::string body;
  std::shared_ptr<const ModelDriver> (*driver)(const LoopbackServer&);
};

std::vector<Api> apis() {
  return {
      {"OpenAI-compatible", openai_body(),
       [](const LoopbackServer& s) -> std::shared_ptr<const ModelDriver> {
         return std::make_shared<const OpenAIDriver>("k", s.url("/v1"));
       }},
      {"Gemini", gemini_body(),
       [](const LoopbackServer& s) -> std::shared_ptr<const ModelDriver> {
         return std::make_shared<const GeminiDriver>("k", s.url(""));
       }},
  };
}

TEST(ReadyItemsTest, TakingWhatArrivedGivesWhatWaitingGives) {
  for (const Api& api : apis()) {
    for (std::size_t size : {1u, 4u, 64u, 100000u}) {
      const std::string label = std::string(api.name) + ", pieces of " + std::to_string(size) + " bytes";
      LoopbackServer server([&](const RecordedRequest&) { return in_pieces(api.body, size); });
      const Reading waiting = run_coroutine(by_next(api.driver(server)));
      const Reading taking = run_coroutine(taking_ready(api.driver(server)));
      EXPECT_NE(waiting.items.find(std::string(kLastText)), std::string::npos) << label << ": " << waiting.items;
      EXPECT_EQ(taking.items, waiting.items) << label;
      EXPECT_GT(taking.ready, 0u) << label;
    }
  }
}

// The first document comes alone; the rest, in one-byte pieces, only once
// it has been read. None of the rest came with the read that `next` waited
// for: the reading can only get to its last text by decoding the pieces
// that the transport queued after that read.
TEST(ReadyItemsTest, WhatArrivedAfterTheLastReadIsReady) {
  for (const Api& api : apis()) {
    auto gate = std::make_shared<Gate>();
    LoopbackServer server([&](const RecordedRequest&) {
      const std::size_t first = api.body.find("\n\n") + 2;
      Reply r = in_pieces(api.body.substr(first), 1);
      r.pieces.front().gate = gate;
      r.pieces.insert(r.pieces.begin(), testing::Piece{api.body.substr(0, first), 0ms, nullptr});
      return r;
    });
    const Reading taking = run_coroutine(taking_ready(api.driver(server), gate));
    gate->open();  // for the second request's gated piece
    const Reading waiting = run_coroutine(by_next(api.driver(server)));
    EXPECT_EQ(taking.items, waiting.items) << api.name;
    EXPECT_GT(taking.ready, 3u) << api.name;
  }
}

}  // namespace
}  // namespace orvalin
