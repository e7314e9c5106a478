// `FakeDriver`: a `ModelDriver` for engine tests that records every call and
// answers each chat call with the next scripted reply, without any HTTP.
//
// Chat calls (`stream_generate`) take the replies in the order they were
// queued with `push`; once the queue is empty, the handler given to
// `on_call` answers (it sees the recorded call), and without one the answer
// is an empty stream. A reply either fails the call with an error text or
// opens a stream that plays its items in order, each after its own delay
// (a timer on the caller's executor, so a cancelled caller stops waiting),
// then ends. A reply marked `as_bursts` lets the stream hand out the items
// that follow without a delay through `take_ready`, as a driver does with
// what has already arrived.
//
// Embedding calls are recorded as well; they answer with the vectors set by
// `set_embedding` (one per text in `embed_batch`), or with the error text
// set by `set_embedding_error`, by default "FakeDriver: no embedding".
//
// Thread-safe: the engine may call it from any worker, tests read the
// records from their own thread.
//
//   auto driver = std::make_shared<orvalin::testing::FakeDriver>();
//   driver->push(FakeReply::text({"Hel", "lo"}).with_usage({.prompt_tokens = 3}));
//   driver->push(FakeReply::failure("OpenAI API error (500 Internal Server Error): x"));
//   engine->register_driver("openai", driver);
//   ... run ...
//   EXPECT_EQ(driver->calls().at(0).model, "gpt-x");
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/model_driver.h"

namespace orvalin::testing {

// One chat call as the driver received it.
using FakeCall = ChatRequest;

// One embedding call (`texts` holds one text for `embed`).
struct FakeEmbedCall {
  std::string model;
  std::vector<std::string> texts;
  std::optional<Json> config;
  bool batch = false;
};

// One stream item and the pause before it.
struct ScriptedItem {
  ModelStreamItem item;
  std::chrono::milliseconds delay{0};
};

// The answer to one chat call.
struct FakeReply {
  // When set, `stream_generate` fails with this text.
  std::optional<std::string> failure;
  // The pause before `stream_generate` completes (either way).
  std::chrono::milliseconds open_delay{0};
  std::vector<ScriptedItem> items;
  // When set, an item without a delay of its own counts as decoded together
  // with the item before it, as the items that have already arrived are:
  // the stream's `take_ready` hands it out without waiting. When clear, every
  // item waits for `next`.
  bool in_bursts = false;

  // A stream of one text delta per piece.
  static FakeReply text(std::vector<std::string> pieces, std::chrono::milliseconds delay = {});
  // A failed call.
  static FakeReply request_failure(std::string error_text);
  // An empty stream.
  static FakeReply empty() { return {}; }

  // Appends an item (each returns the reply for chaining).
  FakeReply& then(ModelEvent event, std::chrono::milliseconds delay = {});
  FakeReply& then_error(std::string error_text, std::chrono::milliseconds delay = {});
  FakeReply& with_usage(TokenUsage usage) { return then(ModelEvent::Usage{usage}); }
  FakeReply& with_finish(FinishReason reason) { return then(ModelEvent::Finish{std::move(reason)}); }
  FakeReply& as_bursts() {
    in_bursts = true;
    return *this;
  }
};

class FakeDriver final : public ModelDriver {
 public:
  using Handler = std::function<FakeReply(const FakeCall&)>;

  FakeDriver() = default;

  // Queues the answer to a later chat call.
  void push(FakeReply reply);
  // Answers the chat calls made once the queue is empty.
  void on_call(Handler handler);
  void set_embedding(std::vector<float> vector);
  void set_embedding_error(std::string error_text);

  std::vector<FakeCall> calls() const;
  std::size_t call_count() const;
  std::vector<FakeEmbedCall> embed_calls() const;
  // Streams opened and not yet dropped by their consumer.
  std::size_t open_streams() const;

  asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> stream_generate(
      ChatRequest request) const override;

  asio::awaitable<std::expected<std::vector<float>, std::string>> embed(EmbedRequest request) const override;

  asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed_batch(
      EmbedBatchRequest request) const override;

 private:
  struct State {
    std::mutex mutex;
    std::deque<FakeReply> queue;
    Handler handler;
    std::vector<FakeCall> calls;
    std::vector<FakeEmbedCall> embed_calls;
    std::optional<std::vector<float>> embedding;
    std::string embedding_error = "FakeDriver: no embedding";
    std::size_t open_streams = 0;
  };
  // Shared with the streams, which may outlive the driver.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvalin::testing
