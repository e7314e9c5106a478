/*
 * Implements the scripted fake model driver. `stream_generate` takes queued replies in order,
 * falls back to the handler, and turns each reply into a `FakeStream` that plays its items with a
 * timer pause before each one. All records and settings sit in one `State` behind a single mutex.
 * Each stream holds that `State` through its drop callback, so `open_streams` stays right even
 * after the driver is gone. Embedding calls are recorded first and then answered from the stored
 * vector or error text.
 */
#include "support/fake_driver.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace orvalin::testing {

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  // A zero or negative delay returns without creating a timer, so undelayed items never wait on
  // the executor.
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // A cancelled wait throws, which ends the caller like any cancelled I/O.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

FakeReply FakeReply::text(std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  FakeReply reply;
  for (auto& p : pieces) reply.then(ModelEvent::TextDelta{std::move(p)}, delay);
  return reply;
}

FakeReply FakeReply::request_failure(std::string error_text) {
  FakeReply reply;
  reply.failure = std::move(error_text);
  return reply;
}

FakeReply& FakeReply::then(ModelEvent event, std::chrono::milliseconds delay) {
  // Made in place: g++ -O3 takes the JSON members of a temporary item,
  // moved into the vector, for maybe uninitialized (-Wmaybe-uninitialized).
  items.emplace_back(ModelStreamItem(std::move(event)), delay);
  return *this;
}

FakeReply& FakeReply::then_error(std::string error_text, std::chrono::milliseconds delay) {
  // The error becomes a stream item, so `next` yields it as an unexpected value while the call
  // itself still succeeds.
  items.push_back({ModelStreamItem(std::unexpected(std::move(error_text))), delay});
  return *this;
}

void FakeDriver::push(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void FakeDriver::on_call(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeDriver::set_embedding(std::vector<float> vector) {
  std::lock_guard lock(state_->mutex);
  state_->embedding = std::move(vector);
}

void FakeDriver::set_embedding_error(std::string error_text) {
  std::lock_guard lock(state_->mutex);
  // Clearing the vector is what makes the error text the answer. A later `set_embedding` overrides
  // the error without clearing it.
  state_->embedding.reset();
  state_->embedding_error = std::move(error_text);
}

std::vector<FakeCall> FakeDriver::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FakeDriver::call_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.size();
}

std::vector<FakeEmbedCall> FakeDriver::embed_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->embed_calls;
}

std::size_t FakeDriver::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_streams;
}

namespace {

class FakeStream final : public ModelEventStream {
 public:
  FakeStream(std::vector<ScriptedItem> items, bool in_bursts, std::function<void()> on_drop)
      : items_(std::move(items)), in_bursts_(in_bursts), on_drop_(std::move(on_drop)) {}
  // Runs `on_drop_` even when the consumer drops the stream before reading to the end, so
  // `open_streams` counts only live streams.
  ~FakeStream() override { on_drop_(); }

  asio::awaitable<std::optional<ModelStreamItem>> next() override {
    // Past the last item every call keeps returning nullopt, which marks the end.
    if (next_ >= items_.size()) co_return std::nullopt;
    ScriptedItem& item = items_[next_++];
    co_await pause(item.delay);
    co_return std::move(item.item);
  }

  // Example with `in_bursts` and delays {0,0,5}: `next` gives item 0, `take_ready` gives item 1,
  // then returns nullopt for item 2 because of its delay, so `next` must wait for it.
  std::optional<ModelStreamItem> take_ready() override {
    // The first item of a stream comes with no read before it.
    if (!in_bursts_ || next_ == 0 || next_ >= items_.size() || items_[next_].delay.count() > 0) return std::nullopt;
    return std::move(items_[next_++].item);
  }

 private:
  std::vector<ScriptedItem> items_;
  bool in_bursts_ = false;
  std::size_t next_ = 0;
  std::function<void()> on_drop_;
};

}  // namespace

asio::awaitable<std::expected<ModelEventStreamPtr, std::string>> FakeDriver::stream_generate(
    ChatRequest request) const {
  // A local copy keeps the state alive across the suspensions below, whatever happens to the
  // driver.
  std::shared_ptr<State> state = state_;
  FakeReply reply;
  Handler handler;
  bool scripted = false;
  {
    std::lock_guard lock(state->mutex);
    state->calls.push_back(request);
    if (!state->queue.empty()) {
      reply = std::move(state->queue.front());
      state->queue.pop_front();
      scripted = true;
    } else {
      handler = state->handler;
    }
  }
  // The handler runs unlocked: it may read the records itself.
  if (!scripted && handler) reply = handler(request);
  // `open_delay` applies before a failure is reported as well.
  co_await pause(reply.open_delay);
  if (reply.failure) co_return std::unexpected(std::move(*reply.failure));
  {
    std::lock_guard lock(state->mutex);
    // Counted only after the failure check, so failed calls never count as open streams.
    ++state->open_streams;
  }
  auto on_drop = [state] {
    std::lock_guard lock(state->mutex);
    --state->open_streams;
  };
  co_return std::make_unique<FakeStream>(std::move(reply.items), reply.in_bursts, std::move(on_drop));
}

asio::awaitable<std::expected<std::vector<float>, std::string>> FakeDriver::embed(EmbedRequest request) const {
  std::lock_guard lock(state_->mutex);
  state_->embed_calls.push_back(
      {std::move(request.model), {std::move(request.input)}, std::move(request.config), false});
  // The call is recorded before this check, so failed embeddings still appear in `embed_calls`.
  if (!state_->embedding) co_return std::unexpected(state_->embedding_error);
  co_return *state_->embedding;
}

asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> FakeDriver::embed_batch(
    EmbedBatchRequest request) const {
  std::lock_guard lock(state_->mutex);
  // Read before `input` is moved into the record. The answer repeats the one vector `n` times: 3
  // texts give 3 copies, and 0 texts give an empty list.
  const std::size_t n = request.input.size();
  state_->embed_calls.push_back(
      {std::move(request.model), std::move(request.input), std::move(request.config), true});
  if (!state_->embedding) co_return std::unexpected(state_->embedding_error);
  co_return std::vector<std::vector<float>>(n, *state_->embedding);
}

}  // namespace orvalin::testing
