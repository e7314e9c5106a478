// The turn loop: the model calls of one run (internal to the engine; only
// `OrvalinEngine::run` makes one).
//
// Each pass of the loop is one of:
//   - a fast-forward pass: the first helper of a pending fast-forward path
//     is entered through a synthetic "helper_call" intent, without a model
//     call. The pass consumes its own step: when no helper took the path
//     over, the whole path is dropped, so the synthetic call is issued at
//     most once per path. With results (an overriding decision) they become
//     the next user turn and a model call follows; with neither results nor
//     a hard stop the loop ends successfully, no marker written;
//   - a model call: llm_start (first pass of the run only), provider
//     messages and options, the driver's stream fed to the raw response
//     text and the orchestrator, intents processed after every text piece
//     and at the end of the stream (the text deltas the driver decoded from
//     one network read, and that wait to be read, are one text piece), llm_end, the answer saved, the call
//     recorded in the run metadata; when actions ran their results become
//     the next user turn and the loop goes on, otherwise it ends.
//
// The passes' steps are the member functions below, one per step, named
// after what they do. Their comments, and those of turn_loop.cc, label them
// with the letters of one pass, in order:
//   A  start of the pass: pass counter, per-pass resets, fast-forward path
//   B  the fast-forward pass's synthetic helper call
//   C  the llm_start event and its reply (first pass only)
//   D  the provider messages
//   E  the call's provider options, and under the native protocol its
//      native tools and output format
//   F  the driver and its opened stream (or the failed request)
//   G  the stream read: text to the orchestrator, native items, intents
//   H  the end of the stream: its intent processing
//   I  the llm_end event
//   J  the answer saved as the last turn's model response
//   K  the empty-completion test and retry
//   L  the call recorded in the run metadata
//   M  the results turn, or the end of the loop (with its marker)
// The loop's own `process_intents` calls never take the engine's run lock
// (the run holds it).
//
// The branches have files of their own:
//   request_failure.cc  a failed request (the "error" intent and event, the
//                       reply's settings, swallowing, forced restarts) and
//                       a stream error item;
//   empty_completion.cc the retry of an empty answer, 250 ms apart;
//   native_turn.cc      native tool calls and structured output, the
//                       fallback output intent, the native assistant turn
//                       and the answers to every native call.
//
// Locks: every engine cell is locked for one step and never across a
// `co_await`; the orchestrator lock is only taken with no other cell held.
//
// Cancellation: besides the waits, which end when the run's task is
// cancelled, the loop reads its task's stop mark (`TaskLocals::
// stop_requested`) before each stream item, before each request and after
// each wait for the host, and makes every write to the session a checked
// one (`write_session`). A stream that is ahead of the loop
// never suspends it, so only the mark stops a cancelled run there: it reads
// no further item, calls no further handler, starts no request and writes
// nothing more to the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/task_executor.h"
#include "block-intents/intent_kind.h"
#include "core-types/error.h"
#include "core-types/message.h"
#include "core-types/usage.h"
#include "drivers/model_driver.h"
#include "engine/internal/prompt/model_settings.h"
#include "engine/run/timing_probe.h"
#include "json/json.h"
#include "session-state/session.h"

namespace orvalin {

class OrvalinEngine;

// Timing marks of the loop, in the order of one pass.
namespace turn_loop_marks {
inline constexpr std::string_view kLlmStartDone = "llm_start middleware complete";
inline constexpr std::string_view kPromptAfterLlmStart = "regenerated prompt after llm_start middleware";
inline constexpr std::string_view kMessagesBuilt = "built provider messages";
inline constexpr std::string_view kStreamOpened = "provider stream_generate returned stream";
inline constexpr std::string_view kStreamDrained = "provider stream drained";
inline constexpr std::string_view kLlmEndDone = "llm_end middleware complete";
}  // namespace turn_loop_marks

// Fixed texts and limits of the loop's branches.
namespace turn_loop_texts {
// The intent fired for a failed request or a stream error: ("error",
// {"message": text}).
inline constexpr std::string_view kErrorIntent = "error";
inline constexpr std::string_view kMessage = "message";
// Stages an error reply may restart ("forceStart"), compared byte-wise.
inline constexpr std::string_view kRestartLlmStart = "llm_start";
inline constexpr std::string_view kRestartRunStart = "run_start";
// Forced restarts granted between two opened streams (counted per engine).
inline constexpr std::uint32_t kMaxForcedRestarts = 5;
// "forceStart '<stage>' exceeded max retries (5)"
inline constexpr std::string_view kRestartRefusedPrefix = "forceStart '";
inline constexpr std::string_view kRestartRefusedMiddle = "' exceeded max retries (";
// Model responses left by a failed call: prefix, the driver's text, ")".
inline constexpr std::string_view kRequestErrorPrefix = "(request error: ";
inline constexpr std::string_view kStreamErrorPrefix = "(error: ";
// Empty answers are made again at most this often in a row, this far apart.
inline constexpr std::uint32_t kMaxEmptyRetries = 2;
inline constexpr std::chrono::milliseconds kEmptyRetryPause{250};
// The result answering a native call that stored none: {"skipped": true}.
inline constexpr std::string_view kSkipped = "skipped";
}  // namespace turn_loop_texts

class TurnLoop {
 public:
  // `engine` and `probe` outlive the loop (the run awaits it).
  TurnLoop(OrvalinEngine& engine, ModelSettings settings, std::optional<Json> run_input, Json provider_object,
           const RuntimeTimingProbe& probe);

  // Runs passes until the loop ends: Ok when the model answered without
  // actions, a hard stop ended it or a fast-forward pass had nothing to
  // carry on; otherwise the error that ended it.
  asio::awaitable<Result<void>> run();

 private:
  // What a step leaves to the loop.
  enum class Next {
    Continue,  // go on with the pass's next step
    NewPass,   // begin the next pass now
    Finish,    // end the loop successfully
  };

  // The state of one model call.
  struct Call {
    bool native = false;  // the call uses the native tool protocol
    TokenUsage usage;
    std::optional<FinishReason> finish;
    std::vector<NativeToolCallRecord> native_calls;
    // Parallel to `native_calls`: the entries of `turn_results` that each
    // call's own intent processing stored, as [begin, end).
    std::vector<std::pair<std::size_t, std::size_t>> native_answers;
    // Those of a call that made a hard stop (it keeps no record; its
    // results are never written as answers).
    std::optional<std::pair<std::size_t, std::size_t>> stopped_answer;
    std::optional<Json> structured_output;
    bool actions = false;
    bool hard_stop = false;
    TurnMetadata metadata;
  };

  // A: the pass counter, the per-pass resets, and the first name of a
  // pending fast-forward path.
  std::optional<std::string> start_pass();
  // B: the synthetic helper call for `first`.
  asio::awaitable<Result<Next>> fast_forward_pass(std::string first);
  // C: the llm_start event and its reply (first pass only).
  asio::awaitable<Result<Next>> llm_start_step();
  // D: the provider messages; sets `call.native`.
  std::vector<Message> provider_messages(Call& call);
  // E: the call's provider options: the run's, as they stand.
  std::optional<Json> call_options() const;
  // E, native protocol: the agent's native tools and output format offered
  // in `request`, unless its options are neither an object nor null.
  void offer_native(ChatRequest& request);
  // How the reading of an answer stopped: what `read_stream` gives, and
  // `answer_over` alone takes, so that no way out of an answer passes by
  // the wait for its partials.
  struct AnswerStop {
    enum class Kind {
      Ended,        // the end pass ran: the answer's intents are processed next
      HardStop,     // intents processed mid-answer made a hard stop: the
                    // answer is saved as it stands, then its end pass runs
      StreamError,  // the stream yielded the error item `stream_error`
      Failed,       // a step failed with `error`; `save`: the answer is saved first
    };
    Kind kind = Kind::Ended;
    std::string stream_error;
    std::optional<OrvalinError> error;
    bool save = false;

    static AnswerStop of(Kind kind) {
      AnswerStop stop;
      stop.kind = kind;
      return stop;
    }
    static AnswerStop stream_error_item(std::string text) {
      AnswerStop stop;
      stop.kind = Kind::StreamError;
      stop.stream_error = std::move(text);
      return stop;
    }
    static AnswerStop failed(OrvalinError error, bool save = false) {
      AnswerStop stop;
      stop.kind = Kind::Failed;
      stop.error.emplace(std::move(error));
      stop.save = save;
      return stop;
    }
  };

  // F, G, H: one model call from opening its stream to the end-of-stream
  // intent processing.
  asio::awaitable<Result<Next>> model_call(Call& call, std::vector<Message> messages, std::optional<Json> options);
  // G: the stream read until it ends (then the end pass, `end_pass`), a
  // hard stop, an error item or a failed step.
  asio::awaitable<AnswerStop> read_stream(Call& call, ModelEventStreamPtr stream);
  // Appends to `text` the text deltas that `stream` has ready, without
  // waiting, up to the first other item, which it returns (to be handled
  // next); none when it stopped for want of a ready item or once `text`
  // holds `kGatheredTextLimit` bytes.
  static std::optional<ModelStreamItem> gather_ready_text(ModelEventStream& stream, std::string& text);
  // A sender faster than the stream is decoded would keep a gathering going
  // without end: past this much text it is written, and the run's
  // cancellation is looked at, before more is taken.
  static constexpr std::size_t kGatheredTextLimit = std::size_t{1} << 20;
  // Queues an intent of the loop's own (a native call, the fast-forward
  // helper call), as queued by this run.
  void queue_intent(IntentId id, Json payload);
  // Returns once every partial the loop handed to its task's lane has been
  // delivered (at once without a lane, or with an empty one). Awaited by
  // `answer_over` only.
  asio::awaitable<void> partials_delivered();
  // Whether intents wait in the queue (a text piece completed a block).
  bool intents_pending() const;
  // The intents a text piece completed, processed mid-answer: none to go
  // on reading, else how the reading stops (a hard stop, a failure).
  asio::awaitable<std::optional<AnswerStop>> process_after_text(Call& call);
  // H: the call's metadata and the end pass of the orchestrator (every
  // block of the answer one ready intent, `end_answer`,
  // which first lets go of what only partials use); Ended, or Failed.
  AnswerStop end_pass(Call& call);
  // The one way on from the reading of an answer, however it stopped: it
  // waits for the answer's partials first (`partials_delivered`), then
  // acts on `stop` (the end-of-stream intents, the save and end pass of a
  // hard stop, the stream error, the failure). The partials of an answer
  // run ahead of the host's partial handler (up to
  // `kPartialBacklog` deliveries), but nothing that follows
  // the answer (its intents, its session write, its events, the next
  // request) comes before its last partial. A cancelled run leaves by its
  // exception instead, its partials dropped.
  asio::awaitable<Result<void>> answer_over(Call& call, AnswerStop stop);
  // H: the intents of the ended answer processed; the answer saved when
  // that fails.
  asio::awaitable<Result<void>> end_of_answer(Call& call);
  // I: the llm_end event.
  asio::awaitable<void> llm_end_step(const Call& call);
  // J: the answer stored as the last turn's model response.
  void save_answer();
  // L: the call added to the run metadata.
  void record_call(const Call& call);
  // M: the results turn, or the end of the loop.
  Next next_or_end(const Call& call);

  // Shared pieces.
  void save_sanitized_response();
  void apply_stack(std::vector<std::string> stack);

  // -- Failed requests and stream errors (request_failure.cc) ----------------
  // `stream_generate` failed with `error_text`: NewPass for a granted
  // restart, Finish when the reply swallowed the error, else the error.
  asio::awaitable<Result<Next>> on_request_failure(std::string error_text);
  // The stream yielded the error item `error_text`; always an error.
  asio::awaitable<OrvalinError> on_stream_error(std::string error_text);

  // -- Native protocol (native_turn.cc) ----------------------------------------
  // Native items while reading the stream.
  asio::awaitable<Result<void>> on_native_tool_call(Call& call, ModelEvent::ToolCall event);
  asio::awaitable<Result<void>> on_structured_output(Call& call, Json value);
  // After the answer is saved: the fallback output intent and the native
  // assistant turn; Finish when the fallback made a hard stop.
  asio::awaitable<Result<Next>> finish_native_answer(Call& call);
  // One answer per native call of `call`, in call order (its own stored
  // result, or {"skipped":true}), then stored results of no call.
  void write_native_answers(const Call& call);
  // M with actions: the answers, then the empty next turn.
  void start_native_results_turn(const Call& call);

  // -- Empty completions (empty_completion.cc) ---------------------------------
  // K: true when the call is to be made again without recording it (after
  // the pause).
  asio::awaitable<bool> retry_empty_completion(const Call& call);

  // What the native protocol offers in each call: the callables' tools and
  // the output format, as the definition's registry gives them (it cannot
  // change within a run), made on the first native call.
  struct NativeOffer {
    std::vector<NativeTool> tools;
    std::optional<OutputFormat> output_format;
  };

  OrvalinEngine& engine_;
  ModelSettings settings_;
  const std::optional<Json> run_input_;
  const Json provider_object_;
  const RuntimeTimingProbe& probe_;
  std::uint64_t pass_ = 0;
  std::uint32_t empty_retries_ = 0;
  std::optional<NativeOffer> native_offer_;
  // The run's task (null outside a task), read for its stop mark.
  std::shared_ptr<TaskLocals> task_;
};

}  // namespace orvalin
