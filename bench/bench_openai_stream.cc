// The OpenAI-compatible stream parser, fed in 16-byte pieces:
//   - answers of 1 MB and 4 MB in the provider's chunk form (one "data: "
//     document per text piece, "usage": null in each, as under
//     "include_usage"); the parser keeps only the unfinished line between
//     pieces, so the 4 MB answer should cost about 4 times the 1 MB one;
//   - one tool call whose arguments (250 KB in 2,500 pieces, 1 MB in 10,000)
//     are joined in its buffered entry and parsed once at the finish reason;
//     also about 4 times.
// Prints the times and ratios; the bound of each ratio is 5.
#include <cstdio>
#include <string>

#include "best_time.h"
#include "drivers/openai_stream.h"

namespace {

std::string text_chunk(std::size_t index) {
  std::string text = "piece " + std::to_string(index) + " of the answer, with \\\"quotes\\\" and é, ";
  while (text.size() < 100) text += "words ";
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"gpt-x\","
         "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text +
         "\"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
}

std::string text_answer(std::size_t bytes) {
  std::string body;
  for (std::size_t i = 0; body.size() < bytes; ++i) body += text_chunk(i);
  body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":null}\n\n"
          "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n\n"
          "data: [DONE]\n\n";
  return body;
}

// One call whose arguments {"data":"..."} arrive in `pieces` pieces of about
// `argument_bytes / pieces` bytes each.
std::string tool_call_answer(std::size_t argument_bytes, std::size_t pieces) {
  auto doc = [](const std::string& fields) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[" + fields + "]},\"finish_reason\":null}]}\n\n";
  };
  std::string body = doc(R"({"index":0,"id":"call_1","type":"function","function":{"name":"save","arguments":"{\"data\":\""}})");
  std::size_t per_piece = argument_bytes / pieces;
  std::string filler(per_piece, 'x');
  for (std::size_t i = 0; i < pieces; ++i) {
    body += doc(R"({"index":0,"function":{"arguments":")" + filler + R"("}})");
  }
  body += doc(R"({"index":0,"function":{"arguments":"\"}"}})");
  body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";
  return body;
}

std::size_t run(const std::string& body) {
  orvalin::openai::OpenAIStreamState state;
  std::size_t items = 0;
  for (std::size_t at = 0; at < body.size(); at += 16) {
    items += orvalin::openai::parse_sse_chunk(state, std::string_view(body).substr(at, 16)).size();
  }
  items += orvalin::openai::finish_stream(state).size();
  return items;
}

bool measure(const char* title, const char* small_name, const std::string& small, const char* large_name,
             const std::string& large) {
  std::size_t small_items = 0;
  std::size_t large_items = 0;
  double small_ms = bench::best_ms(5, [&] { small_items = run(small); });
  double large_ms = bench::best_ms(5, [&] { large_items = run(large); });
  double ratio = large_ms / small_ms;
  std::printf("%s, 16-byte pieces:\n", title);
  std::printf("  %s (%zu bytes, %zu items): %.2f ms\n", small_name, small.size(), small_items, small_ms);
  std::printf("  %s (%zu bytes, %zu items): %.2f ms\n", large_name, large.size(), large_items, large_ms);
  std::printf("  ratio: %.2f (bound 5) %s\n", ratio, ratio < 5.0 ? "ok" : "TOO SLOW");
  return ratio < 5.0;
}

}  // namespace

int main() {
  bool ok = measure("openai text answer", "1 MB answer", text_answer(1 << 20), "4 MB answer", text_answer(4 << 20));
  ok &= measure("openai tool-call arguments", "250 KB in 2,500 pieces", tool_call_answer(250 * 1000, 2500),
                "1 MB in 10,000 pieces", tool_call_answer(1000 * 1000, 10000));
  return ok ? 0 : 1;
}
