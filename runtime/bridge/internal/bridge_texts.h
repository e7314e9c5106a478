// The fixed texts of the engine bridge, in one table.
#pragma once

#include <string_view>

namespace orvalin::bridge_texts {

// Error prefixes; the reader's message or the system's description follows.
inline constexpr std::string_view kIrParseFailed = "Failed to parse IR JSON: ";
inline constexpr std::string_view kRuntimeStartFailed = "Failed to start the shared runtime: ";

// Every call of an object in a forked child whose run, intent processing,
// embedding or host stream was under way when the process forked.
inline constexpr std::string_view kInUseAtFork =
    "Fork error: this object was in use when the process forked; the child must make its own object";

// Timing probe labels and marks (the lines themselves: engine/run/timing_probe.h).
inline constexpr std::string_view kNewLabel = "native.bridge.new";
inline constexpr std::string_view kRunLabel = "native.bridge.run_async";
inline constexpr std::string_view kMarkParsed = "parsed ir";
inline constexpr std::string_view kMarkEngine = "constructed engine";
inline constexpr std::string_view kMarkRuntime = "loaded shared runtime";
inline constexpr std::string_view kMarkRunComplete = "engine run complete";

// Registration names of the drivers the setters build.
inline constexpr std::string_view kOpenAIDriver = "openai";
inline constexpr std::string_view kGroqDriver = "groq";
inline constexpr std::string_view kGeminiDriver = "gemini";

}  // namespace orvalin::bridge_texts
