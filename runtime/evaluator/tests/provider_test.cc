// Provider objects from provider records, and the lenient pass over options.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent-definition/model_config_ir.h"
#include "agent-definition/model_provider_ir.h"
#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"
#include "json/source.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;

// A record that fails to parse is reported as a test failure, and a default provider is returned
// so the test can continue.
ModelProviderIR provider(std::string_view json) {
  auto r = read_text<ModelProviderIR>(json);
  EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : ModelProviderIR{};
}

// Each known type gets a fixed provider name and base URL. Custom copies id and url unchecked,
// even empty strings or "not a url". A modelRef reduces to {"ref":name}. A JSON null config is
// dropped, but a literal node whose value is null is kept as "config":null.
TEST(Provider, FixedMembers) {
  struct Case {
    const char* record;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type":"gemini","modelName":"m"})",
       R"({"provider":"gemini","url":"https://generativelanguage.googleapis.com/v1beta","modelName":"m"})"},
      {R"({"type":"openai","modelName":"m"})", R"({"provider":"openai","url":"https://api.openai.com/v1","modelName":"m"})"},
      {R"({"type":"groq","modelName":"m"})", R"({"provider":"groq","url":"https://api.groq.com/openai/v1","modelName":"m"})"},
      {R"({"type":"custom","id":"local","url":"http://127.0.0.1:8080/v1","modelName":"m"})",
       R"({"provider":"custom","id":"local","url":"http://127.0.0.1:8080/v1","modelName":"m"})"},
      {R"({"type":"custom","id":"","url":"not a url","modelName":""})",
       R"({"provider":"custom","id":"","url":"not a url","modelName":""})"},
      {R"({"type":"modelRef","name":"x"})", R"({"ref":"x"})"},
      {R"({"type":"openai","modelName":"m","config":null})",
       R"({"provider":"openai","url":"https://api.openai.com/v1","modelName":"m"})"},
      {R"({"type":"groq","modelName":"m","config":{"type":"literal","value":{"temperature":0.2}}})",
       R"({"provider":"groq","url":"https://api.groq.com/openai/v1","modelName":"m","config":{"temperature":0.2}})"},
      {R"({"type":"custom","id":"c","url":"u","modelName":"m","config":{"type":"literal","value":null}})",
       R"({"provider":"custom","id":"c","url":"u","modelName":"m","config":null})"},
  };
  AgentIR a = agent();
  Evaluator ev(a);
  for (const Case& c : cases) {
    Scope scope;
    auto r = ev.evaluate_provider(provider(c.record), scope);
    ASSERT_TRUE(r) << c.record << ": " << error_text(r);
    EXPECT_EQ(write_compact(*r), c.want) << c.record;
  }
}

// Options written as an object node of the given members.
std::string options(const char* members) {
  // The members text is spliced inside the object node's value. The three closing braces close
  // that value, the config node and the record.
  return std::string(R"({"type":"openai","modelName":"m","config":{"type":"object","value":{)") + members + "}}}";
}

// When a first pass fails on an undefined variable, every plain varRef becomes its own name, even
// defined ones. "ctx" then becomes "context" beside "fast", yet alone it resolves to the value.
// Names inside operators or templates still fail. An unknown function fails outright because it is
// not an undefined variable. A config that is not a typed expression node fails to parse.
TEST(Provider, Options) {
  AgentIR a = agent();
  Evaluator ev(a);
  struct Case {
    std::string record;
    const char* want;  // compact "config", or the error text
  };
  const Case cases[] = {
      {options(R"("t":{"type":"literal","value":0.5},"s":{"type":"literal","value":"x"})"), R"({"t":0.5,"s":"x"})"},
      {options(R"("mode":{"type":"varRef","value":"fast"},"ctx":{"type":"varRef","value":"context"})"),
       R"({"mode":"fast","ctx":"context"})"},
      {options(R"("ctx":{"type":"varRef","value":"context"})"), R"({"ctx":{"tier":"pro"}})"},
      {options(R"("nested":{"type":"array","value":[{"type":"varRef","value":"a"},{"type":"literal","value":1}]},"u":{"type":"varRef","value":"u"})"),
       R"({"nested":["a",1],"u":"u"})"},
      {options(R"("j":{"type":"binaryOp","left":{"type":"literal","value":"a"},"op":"+","right":{"type":"varRef","value":"x"}})"),
       "Variable not found: x"},
      {options(R"("j":{"type":"template","value":[{"type":"varRef","value":"x"}]})"), "Variable not found: x"},
      {options(R"("f":{"type":"functionCall","value":"nope","args":[]},"u":{"type":"varRef","value":"u"})"),
       "Unknown function or tool: nope"},
      {R"({"type":"openai","modelName":"m","config":{"temperature":0.2}})",
       "Evaluation error: Expression parse error: missing field `type`"},
      {R"({"type":"openai","modelName":"m","config":"fast"})",
       "Evaluation error: Expression parse error: invalid type: string \"fast\", expected internally tagged enum "
       "ExpressionIR"},
  };
  for (const Case& c : cases) {
    Scope scope{{"context", Json::parse(R"({"tier":"pro"})")}};
    auto r = ev.evaluate_provider(provider(c.record), scope);
    EXPECT_EQ(r ? write_compact((*r)["config"]) : r.error().text(), c.want) << c.record;
  }
}

TEST(Provider, LenientPassOnlyAfterAnUndefinedVariable) {
  AgentIR a = agent();
  CountingTool counter;
  Evaluator ev(a, {{"count", counter.fn()}});
  Scope scope;
  const char* lenient =
      R"({"type":"openai","modelName":"m","config":{"type":"array","value":[{"type":"functionCall","value":"count","args":[]},{"type":"varRef","value":"fast"}]}})";
  // The first pass runs count (1) and then fails on the undefined "fast". The lenient pass runs
  // count again, which is why the array holds 2.
  auto r = ev.evaluate_provider(provider(lenient), scope);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(write_compact((*r)["config"]), R"([2,"fast"])");  // the call ran once per pass
  const char* strict =
      R"({"type":"openai","modelName":"m","config":{"type":"array","value":[{"type":"functionCall","value":"count","args":[]},{"type":"indexAccess","object":"xs","index":{"type":"literal","value":5}}]}})";
  scope["xs"] = Json::array();
  // An out-of-range index is not an undefined variable, so the error stands after one pass.
  EXPECT_EQ(error_text(ev.evaluate_provider(provider(strict), scope)), "Evaluation error: Invalid index access");
  EXPECT_EQ(counter.count(), 3);  // no second pass
}

TEST(Provider, ModelUsesOnlyTheModelProvider) {
  auto config = read_text<ModelConfigIR>(
      R"({"model":{"type":"modelRef","name":"x"},"embedding":{"type":"openai","modelName":"e"},"prompt":null})");
  ASSERT_TRUE(config) << config.error().text();
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope;
  // evaluate_model reads only the model member. The embedding provider is evaluated on its own
  // through evaluate_provider.
  EXPECT_EQ(write_compact(*ev.evaluate_model(*config, scope)), R"({"ref":"x"})");
  EXPECT_EQ(write_compact(*ev.evaluate_provider(*config->embedding, scope)),
            R"({"provider":"openai","url":"https://api.openai.com/v1","modelName":"e"})");
}

}  // namespace
}  // namespace orvalin
