#include "engine/internal/native_helpers.h"
#include "engine/internal/resets.h"
#include "engine/internal/run/turn_loop.h"

#include <asio/this_coro.hpp>
#include <utility>

#include "async/blocking_lane.h"
#include "engine/engine.h"
#include "engine/intents/process_intents.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/engine_texts.h"
#include "engine/internal/events/event_context.h"
#include "engine/internal/calls/results_block.h"
#include "engine/internal/prompt/binding_block.h"
#include "engine/internal/prompt/system_prompt.h"
#include "engine/internal/sanitize.h"
#include "engine/internal/streaming.h"
#include "middleware/events.h"
#include "middleware/parsing.h"

namespace orvalin {

namespace {

namespace loop_marks = turn_loop_marks;

}  // namespace

TurnLoop::TurnLoop(OrvalinEngine& engine, ModelSettings settings, std::optional<Json> run_input,
                   Json provider_object, const RuntimeTimingProbe& probe)
    : engine_(engine),
      settings_(std::move(settings)),
      run_input_(std::move(run_input)),
      provider_object_(std::move(provider_object)),
      probe_(probe) {}

asio::awaitable<Result<void>> TurnLoop::run() {
  task_ = task_locals_of(co_await asio::this_coro::executor);
  while (true) {
    std::optional<std::string> first = start_pass();
    if (first) {
      Result<Next> next = co_await fast_forward_pass(std::move(*first));
      if (!next) co_return fail(std::move(next.error()));
      if (*next == Next::Finish) co_return Result<void>{};
      continue;
    }
    if (pass_ == 1) {
      Result<Next> next = co_await llm_start_step();
      if (!next) co_return fail(std::move(next.error()));
      if (*next == Next::NewPass) continue;
    }
    Call call;
    std::vector<Message> messages = provider_messages(call);
    std::optional<Json> options = call_options();
    Result<Next> next = co_await model_call(call, std::move(messages), std::move(options));
    if (!next) co_return fail(std::move(next.error()));
    if (*next == Next::Finish) co_return Result<void>{};
  }
}

std::optional<std::string> TurnLoop::start_pass() {
  ++pass_;
  engine_.reset_turn_state();
  return engine_state(engine_).run_state.fast_forward->with([](const std::optional<std::vector<std::string>>& path) {
    std::optional<std::string> first;
    if (path && !path->empty()) first = path->front();
    return first;
  });
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::fast_forward_pass(std::string first) {
  std::string user_text;
  if (run_input_ && run_input_->is_string()) user_text = run_input_->get<std::string>();
  Json args = Json::object();
  args["user_text"] = std::move(user_text);
  Json payload = Json::object();
  payload["type"] = first;
  payload["args"] = std::move(args);
  queue_intent(IntentId{IntentKind::HelperCall, {}}, std::move(payload));

  Result<TurnOutcome> outcome = co_await process_intents(engine_);
  if (!outcome) co_return fail(std::move(outcome.error()));

  // The pass consumes its step: a path that no helper took over (the call
  // was skipped or overridden) is dropped, so it is never issued again.
  std::optional<std::vector<std::string>> dropped;
  engine_state(engine_).run_state.fast_forward->with([&](std::optional<std::vector<std::string>>& path) {
    if (path && !path->empty() && path->front() == first) dropped = std::exchange(path, std::nullopt);
  });

  if (outcome->hard_stop) {
    save_sanitized_response();
    co_return Next::Finish;
  }
  if (outcome->actions) {
    std::string results = build_results_payload(engine_);
    // Moved: the block is as long as the results it holds.
    write_session(engine_, task_.get(), [&](SessionState& s) { s.start_turn(std::move(results)); });
    co_return Next::NewPass;
  }
  // Nothing to carry on with: no model call, no marker.
  co_return Next::Finish;
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::llm_start_step() {
  // Written only for a handler: the event carries the system prompt and
  // the model call, copied out for nobody otherwise. The session is read
  // where it was read before, when the event is fired.
  std::optional<Json> answer = co_await fire_middleware_event(engine_, EventWriter([&] {
    std::string system_prompt;
    std::string prompt;
    engine_state(engine_).run_state.session->with([&](const SessionState& s) {
      system_prompt = s.system_prompt.value_or(std::string());
      if (!s.turns.empty()) prompt = s.turns.back().input.str();
    });
    EventContext context = build_event_context(engine_, agent_name(engine_), std::nullopt, std::move(system_prompt));
    context.model_call.model = settings_.model;
    context.model_call.provider = settings_.driver_key;
    context.model_call.config = settings_.options;
    if (settings_.provider_key == model_settings_texts::kCustomProvider) {
      auto url = provider_object_.is_object() ? provider_object_.find("url") : provider_object_.end();
      if (provider_object_.is_object() && url != provider_object_.end() && url->is_string()) {
        context.model_call.url = url->get<std::string>();
      }
    }
    context.model_call.headers = settings_.headers;
    context.model_call.api_key = settings_.api_key;
    return std::optional(write_llm_start_event(prompt, context));
  }));
  throw_if_stop_requested(task_.get());
  // Without a reply there is nothing to apply.
  std::optional<LlmStartMiddlewareResult> reply;
  if (answer) reply = parsing::parse_llm_start_response(*answer);
  if (reply) {
    if (reply->prompt) {
      write_session(engine_, task_.get(), [&](SessionState& s) {
        if (!s.turns.empty()) s.turns.back().input = *reply->prompt;
      });
    }
    if (reply->stack && !reply->stack->empty()) {
      const bool enters_helpers = reply->stack->size() >= 2;
      apply_stack(std::move(*reply->stack));
      // A path into helpers: the rest of the reply is not applied and the
      // next pass enters it.
      if (enters_helpers) co_return Next::NewPass;
    }
    apply_model_overrides(settings_, std::move(reply->overrides));
  }
  probe_.mark(loop_marks::kLlmStartDone);

  Result<bool> regenerated = regenerate_prompt_after_middleware(engine_, task_.get());
  if (!regenerated) co_return fail(std::move(regenerated.error()));
  if (*regenerated) probe_.mark(loop_marks::kPromptAfterLlmStart);
  co_return Next::Continue;
}

void TurnLoop::apply_stack(std::vector<std::string> stack) {
  std::optional<std::vector<std::string>> path;
  if (stack.size() >= 2) path.emplace(stack.begin() + 1, stack.end());
  write_session(engine_, task_.get(), [&](SessionState& s) { s.stack = std::move(stack); });
  if (path) engine_state(engine_).run_state.fast_forward->set(std::move(path));
}

std::vector<Message> TurnLoop::provider_messages(Call& call) {
  call.native = resolve_tool_protocol(engine_) == engine_texts::kNativeProtocol;
  std::vector<Message> messages;
  if (call.native) {
    messages = engine_state(engine_).run_state.session->with(
        [](const SessionState& s) { return s.to_messages_native_openai(); });
  } else {
    std::optional<std::string> binding = render_binding_block(engine_);
    messages = engine_state(engine_).run_state.session->with(
        [&](const SessionState& s) { return s.to_messages_with_bindings(std::move(binding)); });
  }
  probe_.mark(loop_marks::kMessagesBuilt);
  return messages;
}

std::optional<Json> TurnLoop::call_options() const { return settings_.options; }

void TurnLoop::offer_native(ChatRequest& request) {
  // Options that are neither an object nor null (a reply may set any
  // "config") are sent as they are, with nothing native beside them: no
  // provider takes a tool list next to options it cannot read.
  if (request.config && !request.config->is_object() && !request.config->is_null()) return;
  if (!native_offer_) {
    NativeCallableRegistry registry = native_registry(engine_);
    native_offer_ = NativeOffer{registry.native_tools(), registry.output_format()};
  }
  request.native_tools = native_offer_->tools;
  request.output_format = native_offer_->output_format;
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::model_call(Call& call, std::vector<Message> messages,
                                                             std::optional<Json> options) {
  // F: the driver, copied out of its cell.
  ModelDriverPtr driver = engine_state(engine_).handlers.drivers->with([&](const auto& drivers) {
    auto it = drivers.find(settings_.driver_key);
    return it == drivers.end() ? ModelDriverPtr() : it->second;
  });
  if (!driver) co_return fail(OrvalinError::NoDriverConfigured{});

  // No request once the run was cancelled; a stream opened meanwhile is
  // dropped unread.
  throw_if_stop_requested(task_.get());
  ChatRequest request{.model = settings_.model,
                      .messages = std::move(messages),
                      .config = std::move(options),
                      .headers = settings_.headers,
                      .api_key = settings_.api_key};
  if (call.native) offer_native(request);
  auto opened = co_await driver->stream_generate(std::move(request));
  throw_if_stop_requested(task_.get());
  probe_.mark(loop_marks::kStreamOpened);
  if (!opened) co_return co_await on_request_failure(std::move(opened.error()));
  reset_force_start_retry_count(engine_);

  // G and H: however the reading stopped, it goes on through `answer_over`.
  AnswerStop stop = co_await read_stream(call, std::move(*opened));
  if (Result<void> over = co_await answer_over(call, std::move(stop)); !over) co_return fail(std::move(over.error()));

  // I, J.
  co_await llm_end_step(call);
  save_answer();
  if (call.native) {
    Result<Next> native = co_await finish_native_answer(call);
    if (!native) co_return fail(std::move(native.error()));
    if (*native != Next::Continue) co_return *native;
  }

  // K, L, M.
  if (co_await retry_empty_completion(call)) co_return Next::NewPass;
  record_call(call);
  co_return next_or_end(call);
}

asio::awaitable<TurnLoop::AnswerStop> TurnLoop::read_stream(Call& call, ModelEventStreamPtr stream) {
  // An item taken while text was gathered, handled before the stream is
  // read again.
  std::optional<ModelStreamItem> held;
  // The partials go to the host on the task's blocking lane, when it has one
  // (`drive_orchestrator`); the loop waits for the lane only when it falls
  // behind.
  const std::shared_ptr<BlockingLane> lane = task_ ? task_->blocking_lane : nullptr;
  while (!call.hard_stop) {
    // Not a conditional expression: g++ 12 mishandles a `co_await` inside
    // one.
    std::optional<ModelStreamItem> item;
    if (held) {
      item = std::exchange(held, std::nullopt);
    } else {
      item = co_await stream->next();
    }
    // Pieces that arrived before the cancellation come without a
    // suspension: none is read once the run is cancelled.
    throw_if_stop_requested(task_.get());
    if (!item) break;
    if (!*item) co_return AnswerStop::stream_error_item(std::move(item->error()));
    ModelEvent& event = **item;
    if (auto* delta = std::get_if<ModelEvent::TextDelta>(&event.value)) {
      // The deltas that have already arrived (decoded from the read just
      // waited for and from the pieces the transport queued meanwhile) are
      // written as one text: a host that falls behind then gets one partial
      // snapshot per catch-up, not one per delta or per read, while the
      // text, the intents and the session come out as they would delta by
      // delta.
      held = gather_ready_text(*stream, delta->text);
      // Under the block protocol the orchestrator holds the text, alone
      // while the host writes nothing to it (`write_answer`); the native
      // protocol keeps it here.
      if (call.native && !delta->text.empty()) {
        engine_state(engine_).turn_state.raw_response_text->with([&](std::string& raw) { raw += delta->text; });
      }
      if (!call.native) {
        Result<void> written = write_answer(engine_, delta->text, task_);
        if (!written) co_return AnswerStop::failed(std::move(written.error()));
        if (lane && lane->backlog() > kPartialBacklog) {
          co_await keep_up_with(lane, kPartialBacklog);
        }
      }
      // Most pieces of text complete no block. Processing an empty queue
      // decides nothing and changes nothing, so it is skipped, coroutine
      // frames and all.
      if (intents_pending()) {
        std::optional<AnswerStop> stop = co_await process_after_text(call);
        if (stop) co_return std::move(*stop);
      }
    } else if (auto* usage = std::get_if<ModelEvent::Usage>(&event.value)) {
      call.usage = usage->usage;
    } else if (auto* finish = std::get_if<ModelEvent::Finish>(&event.value)) {
      call.finish = finish->reason;
    } else if (auto* both = std::get_if<ModelEvent::FinishWithUsage>(&event.value)) {
      call.usage = both->usage;
      call.finish = both->finish_reason;
    } else if (auto* tool = std::get_if<ModelEvent::ToolCall>(&event.value)) {
      if (Result<void> r = co_await on_native_tool_call(call, std::move(*tool)); !r) {
        co_return AnswerStop::failed(std::move(r.error()));
      }
    } else if (auto* output = std::get_if<ModelEvent::StructuredOutput>(&event.value)) {
      if (Result<void> r = co_await on_structured_output(call, std::move(output->value)); !r) {
        co_return AnswerStop::failed(std::move(r.error()));
      }
    }
  }
  // Drained, or a native item made a hard stop: the end pass follows at
  // once.
  co_return end_pass(call);
}

std::optional<ModelStreamItem> TurnLoop::gather_ready_text(ModelEventStream& stream, std::string& text) {
  while (text.size() < kGatheredTextLimit) {
    std::optional<ModelStreamItem> ready = stream.take_ready();
    if (!ready) break;
    auto* more = *ready ? std::get_if<ModelEvent::TextDelta>(&(*ready)->value) : nullptr;
    if (more == nullptr) return ready;
    text += more->text;
  }
  return std::nullopt;
}

void TurnLoop::queue_intent(IntentId id, Json payload) {
  engine_state(engine_).streaming.pending_intents->with([&](std::vector<PendingIntent>& queue) {
    queue.push_back(PendingIntent{std::move(id), std::move(payload), task_.get()});
  });
}

asio::awaitable<void> TurnLoop::partials_delivered() {
  // Named before the await: g++ 12 destroys a temporary made inside a
  // `co_await` expression twice.
  std::shared_ptr<BlockingLane> lane = task_ ? task_->blocking_lane : nullptr;
  co_await keep_up_with(lane, 0);
}

bool TurnLoop::intents_pending() const {
  return engine_state(engine_).streaming.pending_intents->with(
      [](const std::vector<PendingIntent>& queue) { return !queue.empty(); });
}

asio::awaitable<std::optional<TurnLoop::AnswerStop>> TurnLoop::process_after_text(Call& call) {
  Result<TurnOutcome> outcome = co_await process_intents(engine_);
  if (!outcome) co_return AnswerStop::failed(std::move(outcome.error()), /*save=*/true);
  if (outcome->actions) call.actions = true;
  if (outcome->hard_stop) {
    call.hard_stop = true;
    co_return AnswerStop::of(AnswerStop::Kind::HardStop);
  }
  co_return std::nullopt;
}

TurnLoop::AnswerStop TurnLoop::end_pass(Call& call) {
  probe_.mark(loop_marks::kStreamDrained);
  call.metadata.turn_index = pass_ - 1;
  call.metadata.usage = call.usage;
  call.metadata.finish_reason = call.finish;
  call.metadata.model = settings_.model;

  // Every block of the answer becomes one ready intent; what only its
  // partials needed is let go first.
  Result<void> ended = end_answer(engine_, task_);
  if (!ended) return AnswerStop::failed(std::move(ended.error()));
  return AnswerStop::of(AnswerStop::Kind::Ended);
}

asio::awaitable<Result<void>> TurnLoop::answer_over(Call& call, AnswerStop stop) {
  // The one wait for the answer's partials, before anything that follows
  // the answer: its session write, its intents, its error, its events.
  co_await partials_delivered();
  switch (stop.kind) {
    case AnswerStop::Kind::Ended:
      co_return co_await end_of_answer(call);
    case AnswerStop::Kind::HardStop: {
      // Saved as it stands, then its end pass, whose intents are still
      // processed once their partials are out.
      save_sanitized_response();
      AnswerStop ended = end_pass(call);
      co_return co_await answer_over(call, std::move(ended));
    }
    case AnswerStop::Kind::StreamError: {
      OrvalinError error = co_await on_stream_error(std::move(stop.stream_error));
      co_return fail(std::move(error));
    }
    case AnswerStop::Kind::Failed:
      break;
  }
  if (stop.save) save_sanitized_response();
  co_return fail(std::move(*stop.error));
}

asio::awaitable<Result<void>> TurnLoop::end_of_answer(Call& call) {
  Result<TurnOutcome> outcome = co_await process_intents(engine_);
  if (!outcome) {
    save_sanitized_response();
    co_return fail(std::move(outcome.error()));
  }
  if (outcome->actions) call.actions = true;
  if (outcome->hard_stop) call.hard_stop = true;
  co_return Result<void>{};
}

asio::awaitable<void> TurnLoop::llm_end_step(const Call& call) {
  // The response is the call's output with its metadata beside it, written
  // from the stored output in place rather than from a copy of it.
  (void)co_await fire_middleware_event(engine_, EventWriter([&] {
    std::optional<std::string> system_prompt = engine_state(engine_).run_state.session->with(
        [](const SessionState& s) { return s.system_prompt; });
    EventContext context = build_event_context(engine_, agent_name(engine_), std::nullopt, std::move(system_prompt));
    const Json metadata = call.metadata.to_json();
    return engine_state(engine_).turn_state.last_turn_response->with(
        [&](const Json& output) { return write_llm_end_event(output, metadata, context); });
  }));
  throw_if_stop_requested(task_.get());
  probe_.mark(loop_marks::kLlmEndDone);
}

void TurnLoop::save_answer() { save_sanitized_response(); }

void TurnLoop::save_sanitized_response() {
  // Sanitised from the text in place (the sanitiser locks nothing) rather
  // than from a copy of it: the turn's raw text, or the orchestrator's
  // when it holds a block-protocol answer alone before its end pass.
  const auto sanitized = [&](std::string_view raw) {
    return raw.empty() ? std::nullopt : std::optional<std::string>(sanitize_model_response_if_block(engine_, raw));
  };
  EngineState& state = engine_state(engine_);
  std::optional<std::string> response =
      state.streaming.orchestrator->with([&](const BlockOrchestrator& orch) -> std::optional<std::string> {
        if (state.answer_in_orchestrator) return sanitized(orch.buffer());
        return state.turn_state.raw_response_text->with(sanitized);
      });
  if (!response) return;
  write_session(engine_, task_.get(), [&](SessionState& s) { s.set_model_response(std::move(*response)); });
}

void TurnLoop::record_call(const Call& call) {
  // Totals add with saturation (`AggregateUsage::add`): a long run never
  // wraps around to a small count.
  engine_state(engine_).run_state.run_metadata->with([&](RunMetadata& metadata) { metadata.record(call.metadata); });
}

TurnLoop::Next TurnLoop::next_or_end(const Call& call) {
  if (call.hard_stop) {
    // The calls that ran before the stop are in the conversation: answer them.
    if (call.native && !call.native_calls.empty()) write_native_answers(call);
    return Next::Finish;
  }
  if (call.actions) {
    if (call.native) {
      start_native_results_turn(call);
    } else {
      std::string results = build_results_payload(engine_);
      write_session(engine_, task_.get(), [&](SessionState& s) { s.start_turn(std::move(results)); });
    }
    return Next::NewPass;
  }
  // Skipped native calls are answered too, so the next request stays valid.
  if (call.native && !call.native_calls.empty()) write_native_answers(call);
  std::string marker = empty_response_marker(call.finish);
  write_session(engine_, task_.get(), [&](SessionState& s) {
    if (!s.turns.empty() && s.turns.back().model_response.empty()) s.turns.back().model_response = std::move(marker);
  });
  return Next::Finish;
}

}  // namespace orvalin
