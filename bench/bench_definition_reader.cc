// Reading speed of whole agent definitions (AgentIR::deserialize) at 0.5, 1
// and 2 MB. Each document repeats a unit of every record kind (tools,
// workflows with expression bodies, helpers with named model
// configurations, components with actions and children, custom intents,
// declared types) and also grows in width: the "types" map, one tool's
// "params" object and one workflow's body list get one entry per unit.
// Reading must stay linear: the time per MB should stay about the same.
// Prints each time (best of several runs) and the ratio to the 0.5 MB one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "best_time.h"
#include "agent-definition/agent_ir.h"

namespace {

using bench::best_ms;

// One tool record carrying escaped quotes and non-ASCII text in its description, one required and
// one optional parameter, an array return type and two examples.
std::string unit_tool(const std::string& n) {
  return R"({"name":"tool_)" + n + R"(","description":"Looks things up \"quickly\" – résumé",)"
         R"("params":{"q":{"type":"string","description":"query"},"limit":{"type":"number","optional":true}},)"
         R"("returns":{"type":"array","items":"string"},"examples":[{"q":"shoes","limit":3},{"q":"hats"}]})";
}

// The body mixes statements written as objects with an "else" branch written as nested arrays. Its
// call and its "tools" entry name the tool_n of the same unit, so each workflow's references stay
// within its own unit.
std::string unit_workflow(const std::string& n) {
  return R"({"flowName":"flow_)" + n + R"(","flowParams":{"id":{"type":"number"}},"returns":null,"description":"d",)"
         R"("body":[{"type":"variableDeclaration","name":"x","value":{"type":"functionCall","value":"tool_)" + n +
         R"(","args":[{"type":"object","value":{"q":{"type":"varRef","value":"id"}}}]}},)"
         R"({"type":"if","condition":{"type":"comparison","left":{"type":"varRef","value":"x"},"operator":"==",)"
         R"("right":{"type":"literal","value":null}},"then":[{"type":"return","value":{"type":"literal","value":1.5}}],)"
         R"("else":[["return",["binaryOp",["varRef","x"],"+",["literal",-2]]]]}],)"
         R"("tools":[{"name":"tool_)" + n + R"(","params":{},"returns":{}}],"examples":[{"id":1}]})";
}

// A helper with a custom model whose config is a literal expression, a template prompt, a named
// configuration holding a numeric model type and an extra field, and a custom intent written as an
// array.
std::string unit_helper(const std::string& n) {
  return R"({"name":"helper_)" + n + R"(","description":"Writes","modelConfig":[{"defaultConfig":)"
         R"({"model":{"type":"custom","id":"d","url":"http://x","modelName":"m","config":{"type":"literal","value":{}}},)"
         R"("prompt":{"type":"template","value":["You are ",{"type":"varRef","value":"name"}]},"toolProtocol":"block"},)"
         R"("namedConfig":[{"configName":"fast","model":{"type":2,"modelName":"q"},"prompt":"p","extra":[1,2,3]}]}],)"
         R"("input":{"text":{"type":"string"}},"workflows":[],"customIntents":[["note",null,{}]],"examples":[{"text":"x"}]})";
}

// Two action lists, one of them empty, plus a children rule naming two components.
std::string unit_component(const std::string& n) {
  return R"({"name":"Card)" + n + R"(","props":{"title":{"type":"string"}},)"
         R"("action":{"click":[{"name":"open","params":{"id":{"type":"string"}}},{"name":"close"}],"hover":[]},)"
         R"("children":{"components":["Row","Col"],"kind":"only"}})";
}

// A definition of about `target` bytes.
std::string definition(std::size_t target) {
  // Each list collects comma-joined entries for one section of the document. `size` sums only
  // these lists, so the fixed wrapper text added at return is not counted.
  std::string tools, workflows, helpers, components, intents, types, wide_params, wide_body, grants;
  std::size_t units = 0;
  auto size = [&] {
    return tools.size() + workflows.size() + helpers.size() + components.size() + intents.size() + types.size() +
           wide_params.size() + wide_body.size() + grants.size();
  };
  // Whole units are added until the lists reach `target`. The document therefore overshoots by up
  // to one unit's entries plus the wrapper, which is why `main` measures the real size.
  while (size() < target) {
    std::string n = std::to_string(units);
    // The first unit gets no comma, so every list is a valid JSON sequence.
    std::string sep = units ? "," : "";
    tools += sep + unit_tool(n);
    workflows += sep + unit_workflow(n);
    helpers += sep + unit_helper(n);
    components += sep + unit_component(n);
    intents += sep + R"({"name":"intent_)" + n + R"(","fields":{"reason":{"type":"string"}},"examples":[{"reason":"x"}]})";
    types += sep + R"("Type)" + n + R"(":{"isOutput":false,"properties":{"id":{"type":"string","optional":false},)"
             R"("n":["number",true,"count"]},"@examples":[{"id":"a"}]})";
    // These three lists each widen a single object or list by one entry per unit. For 2 MB that
    // means thousands of members in one "params" object, one body list and the grants map.
    wide_params += sep + R"("p)" + n + R"(":{"type":"string"})";
    wide_body += sep + R"({"type":"assign","variable":"v)" + n + R"(","value":{"type":"literal","value":)" + n + "}}";
    grants += sep + R"("helper_)" + n + R"(":["tool_)" + n + R"("])";
    ++units;
  }
  // The tools and workflows lists are joined to their trailing "wide" record with a comma. This
  // relies on at least one unit, which any positive `target` gives.
  return R"({"name":"bench","modelConfig":[{"defaultConfig":{"model":{"type":"gemini","modelName":"g"},"prompt":null}}],)"
         R"("tools":[)" + tools + R"(,{"name":"wide","params":{)" + wide_params + R"(},"returns":null}],)"
         R"("workflows":[)" + workflows + R"(,{"flowName":"wide","returns":null,"body":[)" + wide_body + R"(]}],)"
         R"("helpers":[)" + helpers + R"(],"components":[)" + components + R"(],"types":{)" + types +
         R"(},"helperToolGrants":{)" + grants + R"(},"customIntents":[)" + intents + "]}";
}

}  // namespace

int main() {
  const std::size_t sizes[] = {512 * 1024, 1024 * 1024, 2048 * 1024};
  double base_per_mb = 0;
  for (std::size_t target : sizes) {
    // The document is read once untimed, so a rejected input stops the bench instead of timing the
    // error path.
    std::string text = definition(target);
    auto check = orvalin::AgentIR::deserialize(text);
    if (!check) {
      std::fprintf(stderr, "bench input does not read: %s\n", check.error().text().c_str());
      return EXIT_FAILURE;
    }
    // Inside the lambda a failure cannot return from `main`, so it aborts.
    double ms = best_ms(5, [&] {
      auto r = orvalin::AgentIR::deserialize(text);
      if (!r) std::abort();
    });
    // Megabytes are taken from the real text size rather than `target`, because the text
    // overshoots it.
    double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    double per_mb = ms / mb;
    // The 0.5 MB run sets the base. If the 2 MB document takes four times as long, per_mb matches
    // the base and the ratio prints 1.00.
    if (base_per_mb == 0) base_per_mb = per_mb;
    std::printf("definition %.2f MB (%zu tools): %.2f ms, %.2f ms/MB, ratio to 0.5 MB %.2f\n", mb,
                check->tools.size(), ms, per_mb, per_mb / base_per_mb);
  }
  return EXIT_SUCCESS;
}
