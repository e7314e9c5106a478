/*
 * Sends a Gemini driver's chat and embedding calls over HTTP and turns the answers into model
 * event streams or float vectors. stream_generate builds the body and URL, then streams the answer
 * through GeminiDecoder and DecodedEventStream. For single-call models it instead reads the whole
 * JSON answer and serves its events from an EventListStream. Each call prefers its own key to the
 * driver's and sends it in the key header, unless the URL is overridden or, on the streaming and
 * embedding paths, the caller's headers already name that header.
 */
#include "drivers/gemini_driver.h"

#include <cstdio>
#include <cstdlib>

#include "drivers/gemini_events.h"
#include "drivers/internal/gemini_contents.h"
#include "drivers/internal/gemini_embeddings.h"
#include "drivers/internal/gemini_texts.h"
#include "drivers/internal/http_answer.h"
#include "http/headers.h"
#include "http/transfer.h"
#include "json/spare_text.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using ChatResult = std::expected<ModelEventStreamPtr, std::string>;

// The reading of a streamed answer: each body piece goes through the parser
// as soon as it arrives.
class GeminiDecoder final : public StreamDecoder {
 public:
  void decode(std::string_view piece, std::vector<ModelStreamItem>& items) override {
    // The one parser_ reads every piece of an answer in order, and the items it yields for a piece
    // replace whatever the list held.
    items = parser_.parse_sse_chunk(piece);
  }
  void read_failed(std::string_view description, std::vector<ModelStreamItem>& items) override {
    // A read failure leaves exactly one item: the parser's failure item for the description.
    items.clear();
    items.push_back(gemini::StreamParser::read_failure(description));
  }

 private:
  gemini::StreamParser parser_;
};

// The answer of the single call, read whole before the call returned.
class EventListStream final : public ModelEventStream {
 public:
  explicit EventListStream(std::vector<ModelEvent> events) : events_(std::move(events)) {}

  // next and take_ready share one cursor, so each event is moved out once, by whichever asks
  // first; both give none after the last event.
  asio::awaitable<std::optional<ModelStreamItem>> next() override {
    if (next_ == events_.size()) co_return std::nullopt;
    co_return ModelStreamItem(std::move(events_[next_++]));
  }

  // The whole answer is decoded: every item is ready.
  std::optional<ModelStreamItem> take_ready() override {
    if (next_ == events_.size()) return std::nullopt;
    return ModelStreamItem(std::move(events_[next_++]));
  }

 private:
  std::vector<ModelEvent> events_;
  std::size_t next_ = 0;
};

// Whether the caller's headers name the key header themselves.
bool names_key_header(const std::optional<Json>& headers) {
  if (!headers || !headers->is_object()) return false;
  for (const auto& [name, value] : headers->items()) {
    // The match is decided by same_header_name, not by plain string equality.
    if (http::same_header_name(name, gemini_texts::kKeyHeader)) return true;
  }
  return false;
}

http::PostRequest request(std::string url, const Json& body, std::optional<Json> headers,
                          std::optional<std::string> key_header, std::string key) {
  http::PostRequest req;
  req.url = std::move(url);
  // The body is written compactly into a text from take_spare_text rather than into a fresh
  // string.
  req.body = take_spare_text();
  write_compact(body, req.body);
  req.headers = std::move(headers);
  if (key_header) req.extra_headers.push_back({std::string(gemini_texts::kKeyHeader), std::move(*key_header)});
  // The key header is listed as a credential header whether or not it is sent, and the key goes
  // with the request either way.
  req.credential_headers.emplace_back(gemini_texts::kKeyHeader);
  req.key = std::move(key);
  return req;
}

asio::awaitable<ChatResult> streaming_call(http::PostRequest req) {
  std::expected<http::Response, std::string> response =
      co_await post_accepted(std::move(req), gemini_texts::kSendFailed, gemini_texts::kApiError);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The stream takes the response body together with a new GeminiDecoder, so each answer is read
  // by its own parser.
  co_return std::make_unique<DecodedEventStream>(std::move(response->body), std::make_unique<GeminiDecoder>());
}

asio::awaitable<ChatResult> single_call(http::PostRequest req) {
  std::expected<Json, std::string> answer = co_await post_for_json(std::move(req), gemini_texts::kSendFailed,
                                                                    gemini_texts::kApiError, gemini_texts::kParseFailed);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // When the diagnostic switch is on, the answer is written to stderr before its events are built.
  gemini::write_unary_diagnostic(*answer);
  co_return std::make_unique<EventListStream>(gemini::response_events(*answer));
}

asio::awaitable<std::expected<Json, std::string>> embedding_answer(http::PostRequest req) {
  co_return co_await post_for_json(std::move(req), gemini_texts::kEmbedSendFailed, gemini_texts::kEmbedApiError,
                                   gemini_texts::kEmbedParseFailed);
}

}  // namespace

namespace gemini {

std::string model_url(std::string_view endpoint, std::string_view model, std::string_view method) {
  std::string url(endpoint);
  // The parts are joined with nothing between them, so any separators must already be in the
  // endpoint, version, path and method texts.
  url += endpoints::kGeminiVersion;
  url += gemini_texts::kModelsPath;
  url += model;
  url += method;
  return url;
}

bool diagnostic_enabled() {
  const char* value = std::getenv("ORVALIN_DEBUG_TIMING");
  if (value == nullptr) return false;
  std::string_view v(value);
  // Only these exact spellings turn the diagnostic on ("True" does not), and the variable is read
  // again on each call.
  return v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES";
}

void write_unary_diagnostic(const Json& answer) {
  if (!diagnostic_enabled()) return;
  std::string line(gemini_texts::kUnaryDiagnostic);
  write_pretty(answer, line);
  line += '\n';
  // The prefix, the pretty JSON and the newline go out in one write and are flushed at once.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace gemini

GeminiDriver::GeminiDriver(std::string api_key, std::string endpoint)
    : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)) {}

asio::awaitable<ChatResult> GeminiDriver::stream_generate(ChatRequest chat) const {
  std::string key = chat.api_key ? std::move(*chat.api_key) : api_key_;
  const gemini::NativeMembers native =
      gemini::native_members(std::move(chat.native_tools), std::move(chat.output_format));
  Json body = gemini::chat_body(chat.messages, chat.config, native);
  std::optional<std::string> url_override = gemini::url_override(chat.config);
  // With an override the URL is the caller's own, and no key goes with it.
  std::optional<std::string> key_header;
  // The single call sends no caller headers, so the key header is added whenever the URL is the
  // driver's own.
  if (gemini::uses_single_call(chat.model)) {
    if (!url_override) key_header = key;
    std::string url =
        url_override ? *url_override : gemini::model_url(endpoint_, chat.model, gemini_texts::kUnaryMethod);
    co_return co_await single_call(request(std::move(url), body, std::nullopt, std::move(key_header), key));
  }
  // On the streaming path the key header is added only when the URL is the driver's own and the
  // caller's headers do not already carry it.
  if (!url_override && !names_key_header(chat.headers)) key_header = key;
  std::string url = url_override ? *url_override : gemini::model_url(endpoint_, chat.model, gemini_texts::kStreamMethod);
  co_return co_await streaming_call(
      request(std::move(url), body, std::move(chat.headers), std::move(key_header), key));
}

asio::awaitable<std::expected<std::vector<float>, std::string>> GeminiDriver::embed(EmbedRequest call) const {
  std::string key = call.api_key ? std::move(*call.api_key) : api_key_;
  std::optional<std::string> key_header;
  // Embeddings take no URL override, so only the caller's headers can keep the key header out.
  if (!names_key_header(call.headers)) key_header = key;
  http::PostRequest req = request(gemini::model_url(endpoint_, call.model, gemini_texts::kEmbedMethod),
                                  gemini::embed_body(call.model, call.input, call.config), std::move(call.headers),
                                  std::move(key_header), std::move(key));
  std::expected<Json, std::string> answer = co_await embedding_answer(std::move(req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return gemini::embedding_vector(*answer);
}

asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> GeminiDriver::embed_batch(
    EmbedBatchRequest call) const {
  std::string key = call.api_key ? std::move(*call.api_key) : api_key_;
  std::optional<std::string> key_header;
  if (!names_key_header(call.headers)) key_header = key;
  http::PostRequest req = request(gemini::model_url(endpoint_, call.model, gemini_texts::kBatchEmbedMethod),
                                  gemini::embed_batch_body(call.model, call.input, call.config),
                                  std::move(call.headers), std::move(key_header), std::move(key));
  std::expected<Json, std::string> answer = co_await embedding_answer(std::move(req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return gemini::embedding_vectors(*answer);
}

}  // namespace orvalin
