// The public endpoints of the built-in providers, in one place.
//
// The evaluator writes them into provider objects ("url"), the drivers use
// them as default base URLs and the binding's driver setters pass them on.
// Nothing else in the system names a provider host.
//
//   std::string url = std::string(endpoints::kGeminiHost) + std::string(endpoints::kGeminiVersion);
//   // "https://generativelanguage.googleapis.com/v1beta" == endpoints::kGeminiBase
#pragma once

#include <string_view>

namespace orvalin::endpoints {

inline constexpr std::string_view kGeminiHost = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiVersion = "/v1beta";
inline constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
inline constexpr std::string_view kGroqBase = "https://api.groq.com/openai/v1";

}  // namespace orvalin::endpoints
