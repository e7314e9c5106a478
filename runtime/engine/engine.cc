#include "engine/engine.h"

#include <cxxabi.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "async/blocking_lane.h"
#include "async/thread_scope.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/engine_texts.h"
#include "engine/internal/streaming.h"
#include "schema-text/declared_types.h"

namespace orvalin {

namespace {

// Marks the calling thread as delivering `engine`'s partials while it
// lives. Marks nest (a handler may write to another engine, whose delivery
// then nests in its own), and a write is refused when any of them is its
// engine's.
class DeliveryMark {
 public:
  explicit DeliveryMark(const OrvalinEngine* engine) : scope_(*engine) {}

 private:
  ThreadScope<const OrvalinEngine, DeliveryMark> scope_;
};

bool delivering_here(const OrvalinEngine* engine) {
  return ThreadScope<const OrvalinEngine, DeliveryMark>::within(engine);
}

// Hands `entries` to the partial handler of `partials`, the calling thread
// marked for `engine` meanwhile, until the stop mark of `run` (null: the
// host's own stream) is set.
void deliver_partials(const OrvalinEngine* engine, const PartialIntentStream& partials,
                      std::span<const PartialEntry> entries, const TaskLocals* run) {
  DeliveryMark mark(engine);
  for (const PartialEntry& entry : entries) {
    // A handler call may outlast the cancellation of its run: the next one
    // is not made. The run unwinds at its next check.
    if (stop_requested(run)) return;
    // Copied per entry: a handler replaced or cleared meanwhile is seen at
    // once. The copy dies here, with no lock held.
    IntentPartialHandler handler = partials.handler->get();
    if (!handler) continue;
    try {
      (*handler)(std::string(entry.id.name()), entry, partials.agent, run);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failing handler (or one out of memory as it reads a shared
      // text) loses this partial only.
    }
  }
}

// `names`: registered_intent_names(ir); `shapes`: those of an equal
// definition, shared instead of built.
void register_shapes(BlockOrchestrator& orch, const AgentIR& ir, const std::vector<std::string>& names,
                     std::shared_ptr<const IntentShapes> shapes) {
  const DeclaredTypes* types = declared_types_of(ir.types);
  for (const std::string& name : names) orch.register_intent(name);
  if (shapes) {
    orch.share_shapes(std::move(shapes));
    return;
  }
  for (const ComponentIR& component : ir.components) orch.register_component_shape(component, types);
  if (ir.custom_intents) {
    for (const CustomIntentIR& intent : *ir.custom_intents) {
      orch.register_custom_intent_shape(intent.name, intent.fields.value, types);
    }
  }
  for (const ToolIR& tool : ir.tools) orch.register_tool_shape(tool.name, tool.params.value, types);
  for (const WorkflowIR& flow : ir.workflows) orch.register_workflow_shape(flow.flow_name, flow.flow_params.value, types);
  for (const HelperIR& helper : ir.helpers) {
    const Json* input = helper.input && !helper.input->value.is_null() ? &helper.input->value : nullptr;
    orch.register_helper_shape(helper.name, input, types);
  }
  if (ir.output && !ir.output->value.is_null()) orch.register_output_shape(ir.output->value, types);
}

// `drive_orchestrator`; `answer` for the run's own steps, which leave
// an answer the orchestrator holds alone where it is.
Result<void> drive_orchestrator_as(OrvalinEngine& engine, FunctionRef<void(BlockOrchestrator&)> step,
                                   std::shared_ptr<const TaskLocals> task, bool answer);

}  // namespace

std::vector<std::string> registered_intent_names(const AgentIR& ir) {
  std::vector<std::string> names;
  for (IntentKind kind : kBaseIntentKinds) names.emplace_back(intent_kind_name(kind));
  if (!ir.components.empty()) {
    for (IntentKind kind : kComponentIntentKinds) names.emplace_back(intent_kind_name(kind));
  }
  if (ir.custom_intents) {
    for (const CustomIntentIR& intent : *ir.custom_intents) names.push_back(intent.name);
  }
  return names;
}

OrvalinError reentrant_call_error() {
  return OrvalinError::EvaluationError{std::string(engine_texts::kReentrantCall)};
}

OrvalinEngine::OrvalinEngine(AgentIR definition) : OrvalinEngine(std::move(definition), DefinitionBuilds{}) {}

OrvalinEngine::OrvalinEngine(AgentIR definition, DefinitionBuilds shared)
    : ir(std::move(definition)), state_(std::make_unique<EngineState>(ir.name)) {
  if (shared.prompt_parts) state_->caches.prompt_parts->set(std::move(shared.prompt_parts));
  if (shared.model) state_->caches.fixed_model->set(std::move(shared.model));
  std::shared_ptr<const std::vector<std::string>> names =
      shared.intent_names ? std::move(shared.intent_names)
                          : std::make_shared<const std::vector<std::string>>(registered_intent_names(ir));
  state_->streaming.orchestrator->with([&](BlockOrchestrator& orch) {
    register_shapes(orch, ir, *names, std::move(shared.shapes));
    orch.on_intent_ready(make_ready_intent_callback(state_->ready));
    orch.on_intent_partial(make_partial_intent_callback(state_->partials));
    // No partial handler yet: no partials to build (registration.cc).
    orch.want_partials(false);
  });
  state_->caches.intent_names->set(std::move(names));
}

OrvalinEngine::~OrvalinEngine() = default;

std::shared_ptr<OrvalinEngine> OrvalinEngine::create(AgentIR definition) {
  return std::make_shared<OrvalinEngine>(std::move(definition));
}

std::shared_ptr<OrvalinEngine> OrvalinEngine::create(AgentIR definition, DefinitionBuilds shared) {
  return std::make_shared<OrvalinEngine>(std::move(definition), std::move(shared));
}


Result<void> drive_orchestrator(OrvalinEngine& engine, FunctionRef<void(BlockOrchestrator&)> step,
                                std::shared_ptr<const TaskLocals> task) {
  return drive_orchestrator_as(engine, step, std::move(task), false);
}

namespace {

Result<void> drive_orchestrator_as(OrvalinEngine& engine, FunctionRef<void(BlockOrchestrator&)> step,
                                   std::shared_ptr<const TaskLocals> task, bool answer) {
  EngineState& state = engine_state(engine);
  // From this engine's own partial handler the orchestrator lock is free
  // again, but the outer call is still delivering: a write now would
  // interleave its partials with the outer ones.
  if (delivering_here(&engine)) return fail(reentrant_call_error());
  // A write mostly makes one partial: it leaves the outbox on its own,
  // and the outbox keeps its room for the next write. Several leave with
  // the outbox's vector.
  std::optional<PartialEntry> one;
  std::vector<PartialEntry> entries;
  state.streaming.orchestrator->with([&](BlockOrchestrator& orch) {
    if (std::exchange(state.answer_lent, false)) {
      // An ended answer's text was lent to the turn's raw text: a later
      // write follows it, so the orchestrator gets a copy of it back.
      orch.give_text_back(state.turn_state.raw_response_text->get());
    }
    if (!answer && std::exchange(state.answer_in_orchestrator, false)) {
      // The text is about to hold more than the run's answer: the answer
      // so far is kept apart from here on.
      state.turn_state.raw_response_text->set(std::string(orch.buffer()));
    }
    state.partials->outbox.clear();
    state.ready->writer = task.get();
    step(orch);
    state.ready->writer = nullptr;
    std::vector<PartialEntry>& outbox = state.partials->outbox;
    // The entries may wait behind a slow handler: the texts of a growing
    // answer's partials are kept once, not once each.
    share_partial_texts(*state.partials, outbox);
    if (outbox.size() == 1) {
      one.emplace(std::move(outbox.front()));
      outbox.clear();
    } else {
      entries.swap(outbox);
    }
  });
  const auto these = [](const std::optional<PartialEntry>& o, const std::vector<PartialEntry>& v) {
    return o ? std::span<const PartialEntry>(&*o, 1) : std::span<const PartialEntry>(v);
  };
  if (!one && entries.empty()) return {};
  BlockingLane* lane = task != nullptr ? task->blocking_lane.get() : nullptr;
  if (lane == nullptr) {
    deliver_partials(&engine, *state.partials, these(one, entries), task.get());
    return {};
  }
  // The job holds what it reads, the run's locals (its stop mark) with it;
  // the engine itself only as the mark's identity, never read. A cancelled
  // run's lane drops the job unrun, which ends the locals' hold on
  // themselves through it.
  (void)lane->post_short([engine = static_cast<const OrvalinEngine*>(&engine), partials = state.partials,
                          one = std::move(one), entries = std::move(entries), task = std::move(task), these] {
    deliver_partials(engine, *partials, these(one, entries), task.get());
  });
  return {};
}

}  // namespace

Result<void> write_answer(OrvalinEngine& engine, std::string_view text, std::shared_ptr<const TaskLocals> task) {
  EngineState& state = engine_state(engine);
  return drive_orchestrator_as(
      engine,
      [&](BlockOrchestrator& orch) {
        bool& alone = state.answer_in_orchestrator;
        // Claimed while both texts are empty, so equal: at the start of an
        // answer that nothing else has written to.
        if (!alone) {
          alone = orch.buffer().empty() &&
                  state.turn_state.raw_response_text->with([](const std::string& raw) { return raw.empty(); });
        }
        if (!alone) state.turn_state.raw_response_text->with([&](std::string& raw) { raw += text; });
        orch.write(text);
      },
      std::move(task), true);
}

Result<void> end_answer(OrvalinEngine& engine, std::shared_ptr<const TaskLocals> task) {
  EngineState& state = engine_state(engine);
  return drive_orchestrator_as(
      engine,
      [&](BlockOrchestrator& orch) {
        // Freed before the final pass builds the answer's intents: no
        // partial of this answer is made any more.
        orch.release_streaming_state();
        state.partials->clear_deltas();
        (void)orch.end();
        // The answer is read: its text moves on as the turn's raw text,
        // lent until a later write to the orchestrator wants it back.
        if (std::exchange(state.answer_in_orchestrator, false)) {
          state.turn_state.raw_response_text->set(orch.lend_text());
          state.answer_lent = true;
        }
      },
      std::move(task), true);
}

}  // namespace orvalin
