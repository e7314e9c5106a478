// Reading the agent definition and its member records from JSON text, and
// copying them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "json/writer.h"

namespace orvalin {
namespace definition_reader_test {

// ---- one-line summaries of what was read ----

// Declared first so that the templates below see every overload.
std::string show(const ModelProviderIR& p);
std::string show(const ModelConfigIR& c);
std::string show(const NamedModelConfigIR& n);
std::string show(const ModelConfigBlockIR& b);
std::string show(const ToolIR& t);
std::string show(const CustomIntentIR& c);
std::string show(const TypePropertyIR& p);
std::string show(const TypeDeclIR& d);
std::string show(const ComponentActionTargetIR& t);
std::string show(const ComponentChildrenIR& c);
std::string show(const ComponentIR& c);
std::string show(const ExpressionIR& e);
std::string show(const WorkflowIR& w);
std::string show(const HelperIR& h);

// Leaf overloads. JSON values are written compactly, so a JSON text "p" shows with its quotes,
// while names held as plain strings show bare.
std::string show(const Json& j) { return write_compact(j); }
std::string show(const JsonValue& v) { return show(v.value); }
std::string show(const std::string& s) { return s; }
// Declared ahead of the optional overload's body, so that an optional holding a vector finds this
// template when it is instantiated.
template <class T>
std::string show(const std::vector<T>& list);
template <class T>
std::string show(const std::optional<T>& o) {
  // An absent optional shows as "none", which keeps it apart from a present JSON null, shown as
  // "null".
  return o ? show(*o) : "none";
}
template <class T>
std::string show(const std::vector<T>& list) {
  std::string out = "[";
  // Elements are joined with ", " inside brackets, so an empty list shows as [] and one element
  // shows without a separator.
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + show(list[i]);
  return out + "]";
}
// Hash maps shown sorted by key, so that tables do not depend on hash order.
template <class M>
std::string show_map(const M& map) {
  // Each entry is rendered as "key: value" before sorting, so the order follows the rendered text:
  // "Addr: ..." comes before "User: ...".
  std::vector<std::string> entries;
  for (const auto& [k, v] : map) entries.push_back(k + ": " + show(v));
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out + "}";
}

// Shows the tag, then the variant's fields in parentheses. A modelRef shows its name only. A
// custom provider puts its id and url before the model name. `config` is appended only when
// present, so a custom provider with id d, url u and model m shows as custom(d, u, m).
std::string show(const ModelProviderIR& p) {
  std::string out(p.tag());
  out += "(";
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ModelProviderIR::ModelRef>) {
          out += v.name;
        } else {
          if constexpr (std::is_same_v<V, ModelProviderIR::Custom>) out += v.id + ", " + v.url + ", ";
          out += v.model_name;
          if (v.config) out += ", config " + show(*v.config);
        }
      },
      p.kind);
  return out + ")";
}
// A missing embedding or tool protocol shows as "none". The prompt is a plain JSON value that is
// always present, so a JSON null there shows as "null".
std::string show(const ModelConfigIR& c) {
  return "model " + show(c.model) + " embedding " + show(c.embedding) + " prompt " + show(c.prompt) +
         " protocol " + show(c.tool_protocol);
}
std::string show(const NamedModelConfigIR& n) { return n.config_name + ": " + show(n.settings); }
std::string show(const ModelConfigBlockIR& b) {
  return "default " + show(b.default_config) + " named " + show(b.named_config);
}
std::string show(const ToolIR& t) {
  return t.name + " desc " + show(t.description) + " params " + show(t.params) + " returns " +
         show(t.returns) + " examples " + show(t.examples);
}
std::string show(const CustomIntentIR& c) {
  return c.name + " desc " + show(c.description) + " fields " + show(c.fields) + " examples " +
         show(c.examples);
}
// Properties show in their serialized form, so the tables also check what serialization writes.
std::string show(const TypePropertyIR& p) { return show(p.serialize()); }
// `properties` goes through `show_map`, so the summary does not depend on hash order.
std::string show(const TypeDeclIR& d) {
  return std::string(d.is_output ? "output" : "input") + " " + show_map(d.properties) + " examples " +
         show(d.examples);
}
// A target without params shows its name alone, as in "close".
std::string show(const ComponentActionTargetIR& t) { return t.name + (t.params ? " " + show(*t.params) : ""); }
// `get_if` is dereferenced unchecked because the children are either all or only, and all has been
// handled above.
std::string show(const ComponentChildrenIR& c) {
  if (c.is<ComponentChildrenIR::All>()) return "all";
  return "only " + show(c.get_if<ComponentChildrenIR::Only>()->components);
}
// `action` is an optional map from event name to a list of targets, shown sorted. `children` is
// optional and shows "none" when absent.
std::string show(const ComponentIR& c) {
  return c.name + " props " + show(c.props) + " action " + (c.action ? show_map(*c.action) : "none") +
         " children " + show(c.children);
}
std::string show(const ExpressionIR& e) { return e.debug_text(); }
std::string show(const WorkflowIR& w) {
  return w.flow_name + " params " + show(w.flow_params) + " returns " + show(w.returns) + " desc " +
         show(w.description) + " body " + show(w.body) + " tools " + show(w.tools) + " examples " +
         show(w.examples);
}
std::string show(const HelperIR& h) {
  return h.name + " desc " + show(h.description) + " config " + show(h.model_config) + " in " +
         show(h.input) + " out " + show(h.output) + " ctx " + show(h.context) + " tools " + show(h.tools) +
         " workflows " + show(h.workflows) + " intents " + show(h.custom_intents) + " examples " +
         show(h.examples);
}

// What reading `text` as a T gives: its summary, or "error: " and the
// error's text with its position.
template <class T>
std::string read_as(std::string_view text) {
  // `read_text` reads the whole input as one T, so errors carry a line and a column, and anything
  // left after the value fails as trailing characters.
  JsonResult<T> r = read_text<T>(text);
  return r ? show(*r) : "error: " + r.error().text();
}

// A table row: a label for failure messages, the input text, and the expected summary or error
// text.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

template <class T>
void check_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(read_as<T>(c.input), c.expected) << c.name << ": " << c.input;
}

// Returns "read" on success, so tables of accepted and refused inputs each compare one string. On
// failure it returns the error text with its position.
std::string agent_error(std::string_view text) {
  JsonResult<AgentIR> r = AgentIR::deserialize(text);
  if (r) return "read";
  return r.error().text();
}

// ---- the whole document ----

TEST(AgentDocument, NameOnlyTakesEveryDefault) {
  // Only `name` is required at the top level. Every list defaults to empty and every optional
  // member to absent.
  JsonResult<AgentIR> r = AgentIR::deserialize(R"({"name":"a"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "a");
  EXPECT_TRUE(r->model_config.empty());
  EXPECT_FALSE(r->input);
  EXPECT_FALSE(r->output);
  EXPECT_FALSE(r->context);
  EXPECT_TRUE(r->tools.empty());
  EXPECT_TRUE(r->workflows.empty());
  EXPECT_TRUE(r->helpers.empty());
  EXPECT_TRUE(r->components.empty());
  EXPECT_FALSE(r->types);
  EXPECT_FALSE(r->helper_tool_grants);
  EXPECT_FALSE(r->helper_handoff);
  EXPECT_TRUE(r->tests.empty());
  EXPECT_FALSE(r->lifecycle);
  EXPECT_FALSE(r->custom_intents);
}

TEST(AgentDocument, OtherAcceptedShapes) {
  struct Ok {
    const char* name;
    std::string input;
  };
  // The array form may stop after the name; otherwise its 15 positions are filled in order. A
  // value under an unknown key is skipped even at 200 arrays deep, while a kept JSON value may
  // open 126 arrays under the root object, 127 levels in all.
  const std::vector<Ok> cases = {
      {"array with the name only", R"(["a"])"},
      {"array with every member", R"(["a",[],null,null,null,[],[],[],[],null,null,null,[],null,null])"},
      {"blanks around the root", " \n\t{\"name\":\"a\"}\r\n  "},
      {"escaped key", R"({"n\u0061me":"a"})"},
      {"null optionals", R"({"name":"a","input":null,"helperToolGrants":null,"customIntents":null,"lifecycle":null})"},
      {"unknown keys skipped", R"({"version":2,"name":"a","Name":[1,{"x":[]}],"extra":null})"},
      {"unknown key repeated", R"({"v":1,"name":"a","v":[2],"v":null})"},
      {"deep value under an unknown key", R"({"name":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}"},
      {"126 levels in a JSON value", R"({"name":"a","input":)" + std::string(126, '[') + std::string(126, ']') + "}"},
  };
  for (const Ok& c : cases) EXPECT_EQ(agent_error(c.input), "read") << c.name;
}

// Columns count bytes from 1. In {"name":"é","tools":1} the é takes two bytes, so the 1 lands at
// column 22. An empty text fails at column 0 and three blanks at column 3.
TEST(AgentDocument, Errors) {
  // The 25 expression tags in variant order, as listed by the unknown-variant message for a
  // workflow body node.
  const std::string body_tags =
      "`literal`, `varRef`, `memberAccess`, `indexAccess`, `parts`, `template`, `object`, `array`, "
      "`inlinePrompt`, `promptRef`, `promptExamples`, `schemaDirective`, `inlineIf`, `if`, `return`, "
      "`variableDeclaration`, `assign`, `parallel`, `transfer`, `functionCall`, `helperCall`, "
      "`promptCall`, `contextRef`, `binaryOp`, `expression`";
  // A null counts as a value. After "input":null a second "input" is a duplicate, placed at the
  // end of the repeated key (column 21). After "name":null the null itself is refused first, at
  // column 12. A scalar of the wrong type is placed at its last character. A map or sequence of
  // the wrong type is placed one column before its opening bracket: column 20 for "tools":{},
  // whose brace is at 21. A 16th array element is refused at that element, column 64.
  const std::vector<Case> cases = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"blank text", "   ", "EOF while parsing a value at line 1 column 3"},
      {"empty object", "{}", "missing field `name` at line 1 column 2"},
      {"empty array", "[]", "invalid length 0, expected struct AgentIR with 15 elements at line 1 column 2"},
      {"number", "5", "invalid type: integer `5`, expected struct AgentIR at line 1 column 1"},
      {"null", "null", "invalid type: null, expected struct AgentIR at line 1 column 4"},
      {"string", R"("a")", "invalid type: string \"a\", expected struct AgentIR at line 1 column 3"},
      {"trailing x", R"({"name":"a"}x)", "trailing characters at line 1 column 13"},
      {"trailing x after blanks", "{\"name\":\"a\"}\n  x", "trailing characters at line 2 column 3"},
      {"duplicate name", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"duplicate name after null", R"({"name":null,"name":"b"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"duplicate tests", R"({"name":"a","tests":[],"tests":[]})", "duplicate field `tests` at line 1 column 30"},
      {"duplicate input after null", R"({"input":null,"input":1,"name":"a"})",
       "duplicate field `input` at line 1 column 21"},
      {"capital Name", R"({"Name":"a"})", "missing field `name` at line 1 column 12"},
      {"numeric name", R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"numeric name on line 2", "{\n  \"name\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"null tools", R"({"name":"a","tools":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {"null tests", R"({"name":"a","tests":null})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {"object as tools", R"({"name":"a","tools":{}})",
       "invalid type: map, expected a sequence at line 1 column 20"},
      {"tools as number", R"({"name":"é","tools":1})",
       "invalid type: integer `1`, expected a sequence at line 1 column 22"},
      {"types as array", R"({"name":"a","types":[]})", "invalid type: sequence, expected a map at line 1 column 20"},
      {"handoff not a string", R"({"name":"a","helperHandoff":{"h":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 34"},
      {"sixteen elements", R"(["a",[],null,null,null,[],[],[],[],null,null,null,[],null,null,1])",
       "trailing characters at line 1 column 64"},
      {"byte-order mark", "\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {"unclosed", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"trailing comma", R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"nesting in a JSON value", R"({"name":"a","input":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 147"},
      {"127 levels in a JSON value", R"({"name":"a","input":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 147"},
      {"bad workflow body", R"({"name":"a","workflows":[{"flowName":"w","returns":null,"body":[{"type":"nope"}]}]})",
       "unknown variant `nope`, expected one of " + body_tags + " at line 1 column 78"},
      {"workflow body not a list", R"({"name":"a","workflows":[{"flowName":"w","returns":null,"body":5}]})",
       "invalid type: integer `5`, expected a sequence at line 1 column 64"},
      {"body node field", R"({"name":"a","workflows":[{"flowName":"w","returns":null,"body":[{"type":"varRef"}]}]})",
       "missing field `value` at line 1 column 82"},
      {"unknown provider tag", R"({"name":"a","modelConfig":[{"defaultConfig":{"model":{"type":"OpenAI"}}}]})",
       "unknown variant `OpenAI`, expected one of `gemini`, `openai`, `groq`, `custom`, `modelRef` at line 1 "
       "column 69"},
      {"missing provider field, last member", R"({"name":"a","modelConfig":[{"defaultConfig":{"prompt":1,"model":{"type":"groq"}}}]})",
       "missing field `modelName` at line 1 column 80"},
      {"helper without name", R"({"name":"a","helpers":[{"description":"d"}]})",
       "missing field `name` at line 1 column 42"},
      {"component children in a helper list", R"({"name":"a","components":[{"name":"C","props":{},"children":{"kind":"only"}}, 1]})",
       "missing field `components` at line 1 column 76"},
      {"custom intent without fields", R"({"name":"a","customIntents":[{"name":"c"}]})",
       "missing field `fields` at line 1 column 41"},
      {"type declaration without properties", R"({"name":"a","types":{"T":{"isOutput":true}}})",
       "missing field `properties` at line 1 column 42"},
  };
  // The root object counts toward nesting, so 127 arrays under it make 128 levels, refused at the
  // 127th bracket: column 20 + 127 = 147, the same for 200 arrays. A provider field missing in the
  // default configuration is placed at column 80, the configuration's closing brace, one past the
  // provider's own brace at 79.
  for (const Case& c : cases) EXPECT_EQ(agent_error(c.input), c.expected) << c.name << ": " << c.input;
}

// A definition with a member of every kind.
constexpr std::string_view kRich = R"({
  "name": "shop",
  "version": 3,
  "modelConfig": [
    {"defaultConfig": {"model": {"type": "gemini", "modelName": "g1", "config": {"type": "literal", "value": {"t": 0.5}}},
                       "embedding": {"type": "openai", "modelName": "e1"},
                       "prompt": {"type": "template", "value": ["Hi"]},
                       "toolProtocol": "native"},
     "namedConfig": [{"configName": "fast", "model": {"type": 2, "modelName": "q"}, "prompt": null, "junk": [1]},
                     {"configName": "", "model": ["custom", "id1", "http://x", "m", null], "prompt": "p"}]},
    [null]
  ],
  "input": {"q": {"type": "string"}},
  "output": {"answer": {"type": "string", "optional": true}},
  "context": {"user": {"type": "typeRef", "name": "User"}},
  "tools": [
    {"name": "search", "description": "Find", "params": {"q": {"type": "string"}}, "returns": null,
     "examples": [{"q": "shoes"}], "strict": true},
    ["search", null, {}, {}]
  ],
  "workflows": [
    {"flowName": "checkout", "flowParams": {"id": {"type": "number"}}, "returns": {"type": "string"},
     "description": "Pay",
     "body": [{"type": "variableDeclaration", "name": "x", "value": {"type": "literal", "value": 1}},
              ["return", {"type": "varRef", "value": "x"}]],
     "tools": [{"name": "pay", "params": {}, "returns": {}}],
     "examples": [{"id": 1}]}
  ],
  "helpers": [
    {"name": "writer", "description": null, "modelConfig": [{"defaultConfig": [{"type": "modelRef", "name": "big"}, null, "p"]}],
     "input": null, "tools": [], "workflows": [{"flowName": "w", "returns": null}],
     "customIntents": [{"name": "note", "fields": {}}], "examples": [{"input": "x"}]},
    ["lister", "Lists"]
  ],
  "components": [
    {"name": "Card", "props": {"title": {"type": "string"}},
     "action": {"click": [{"name": "open", "params": {"id": {"type": "string"}}}, {"name": "close", "params": null}],
                "hover": []},
     "children": {"components": ["Row", "Col"], "kind": "only"}},
    ["Row", null, null, ["all"]]
  ],
  "types": {"User": {"isOutput": false, "properties": {"id": {"type": "string", "optional": false}},
                     "@examples": [{"id": "u1"}]},
            "Addr": [true, {"zip": ["string", true, "Postal code"]}]},
  "helperToolGrants": {"writer": "all", "lister": ["search", 1]},
  "helperHandoff": {"writer": "user"},
  "tests": [{"case": 1}, 2],
  "lifecycle": {"onStart": []},
  "customIntents": [["flag", "Flag it", {"reason": {"type": "string"}}, [{"reason": "x"}]]]
})";

// `kRich` mixes object and array forms and both kinds of tag. The named configuration "fast"
// selects groq by the index 2, which works because a named configuration's members are read from
// kept-aside content. The block [null] is the one-element array form, with both members absent.
// Unknown keys such as "version", "junk" and "strict" are dropped.
TEST(AgentDocument, RichDefinitionReads) {
  JsonResult<AgentIR> r = AgentIR::deserialize(kRich);
  ASSERT_TRUE(r) << r.error().text();
  const AgentIR& a = *r;
  EXPECT_EQ(a.name, "shop");
  // The prompt shows as JSON, so "p" keeps its quotes, while the protocol native shows bare. The
  // second named configuration has an empty name, hence the leading ": ".
  EXPECT_EQ(show(a.model_config),
            "[default model gemini(g1, config {\"type\":\"literal\",\"value\":{\"t\":0.5}}) embedding openai(e1) "
            "prompt {\"type\":\"template\",\"value\":[\"Hi\"]} protocol native named "
            "[fast: model groq(q) embedding none prompt null protocol none, "
            ": model custom(id1, http://x, m) embedding none prompt \"p\" protocol none], "
            "default none named none]");
  EXPECT_EQ(show(a.input), R"({"q":{"type":"string"}})");
  EXPECT_EQ(show(a.output), R"({"answer":{"type":"string","optional":true}})");
  EXPECT_EQ(show(a.context), R"({"user":{"type":"typeRef","name":"User"}})");
  // The array-form tool leaves out its examples, which default to an empty list.
  EXPECT_EQ(show(a.tools),
            "[search desc Find params {\"q\":{\"type\":\"string\"}} returns null examples [{\"q\":\"shoes\"}], "
            "search desc none params {} returns {} examples []]");
  EXPECT_EQ(show(a.workflows),
            "[checkout params {\"id\":{\"type\":\"number\"}} returns {\"type\":\"string\"} desc Pay body "
            "[VariableDeclaration { name: \"x\", value: Literal { value: JsonValue(Number(1)) } }, "
            "Return { value: VarRef { value: \"x\" } }] tools [pay desc none params {} returns {} examples []] "
            "examples [{\"id\":1}]]");
  // writer's default configuration is the three-element array form, with no tool protocol. lister
  // comes from a two-element array and takes defaults for the rest. Its intents show "none" rather
  // than [], because a helper's customIntents is optional.
  EXPECT_EQ(show(a.helpers),
            "[writer desc none config [default model modelRef(big) embedding none prompt \"p\" protocol none "
            "named none] in none out none ctx none tools [] workflows [w params null returns null desc none "
            "body [] tools [] examples []] intents [note desc none fields {} examples []] examples "
            "[{\"input\":\"x\"}], "
            "lister desc Lists config [] in none out none ctx none tools [] workflows [] intents none "
            "examples []]");
  // Row's array form gives props null and children all from ["all"]. Card's children take their
  // kind from the last member of the children object.
  EXPECT_EQ(show(a.components),
            "[Card props {\"title\":{\"type\":\"string\"}} action {click: [open {\"id\":{\"type\":\"string\"}}, "
            "close], hover: []} children only [Row, Col], "
            "Row props null action none children all]");
  ASSERT_TRUE(a.types);
  // Addr's array form [true, {...}] makes an output declaration, and its property array ["string",
  // true, "Postal code"] fills type, optional and description in that order. User's "@examples"
  // become its examples.
  EXPECT_EQ(show_map(*a.types),
            "{Addr: output {zip: {\"type\":\"string\",\"optional\":true,\"description\":\"Postal code\"}} "
            "examples [], User: input {id: {\"type\":\"string\",\"optional\":false,\"description\":null}} "
            "examples [{\"id\":\"u1\"}]}");
  ASSERT_TRUE(a.helper_tool_grants);
  // Grant values stay JSON, so "all" keeps its quotes and a list may hold a number.
  EXPECT_EQ(show_map(*a.helper_tool_grants), R"({lister: ["search",1], writer: "all"})");
  ASSERT_TRUE(a.helper_handoff);
  EXPECT_EQ(show_map(*a.helper_handoff), "{writer: user}");
  EXPECT_EQ(show(a.tests), R"([{"case":1}, 2])");
  EXPECT_EQ(show(a.lifecycle), R"({"onStart":[]})");
  EXPECT_EQ(show(a.custom_intents), R"([flag desc Flag it fields {"reason":{"type":"string"}} examples [{"reason":"x"}]])");
}

// The same document read through a parsed `Json` must give the same summaries. Only the error
// positions differ, as the last check shows for an empty object.
TEST(AgentDocument, ParsedValueReadsLikeText) {
  JsonResult<AgentIR> from_text = AgentIR::deserialize(kRich);
  JsonResult<Json> parsed = parse_json(kRich);
  ASSERT_TRUE(from_text && parsed);
  JsonResult<AgentIR> from_value = read_parsed<AgentIR>(*parsed);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(show(from_value->model_config), show(from_text->model_config));
  EXPECT_EQ(show(from_value->workflows), show(from_text->workflows));
  EXPECT_EQ(show(from_value->helpers), show(from_text->helpers));
  EXPECT_EQ(show(from_value->components), show(from_text->components));
  EXPECT_EQ(show_map(*from_value->types), show_map(*from_text->types));
  // No positions without text.
  EXPECT_EQ(read_parsed<AgentIR>(Json::object()).error().text(), "missing field `name`");
}

// The keys of a map in its iteration order.
template <class M>
std::vector<std::string> keys_of(const M& map) {
  // Keys in iteration order. Comparing two such lists tells whether a copy kept its source's
  // order, not just its entries.
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

TEST(AgentDocument, CopyIsDeepAndKeepsMapOrders) {
  // Many entries, so that the hash order is visibly not the document order.
  std::string types, grants, handoff;
  // i * 7919 % 97 maps i = 0, 1, 2 to n0, n62, n27, since 7919 leaves 62 modulo the prime 97. So
  // the 40 values of i give 40 distinct names in an order unlike their sorted one.
  for (int i = 0; i < 40; ++i) {
    std::string n = "n" + std::to_string(i * 7919 % 97);
    // Every type gets the same three properties, so the inner property maps are checked for order
    // too.
    types += std::string(i ? "," : "") + "\"" + n + "\":{\"isOutput\":false,\"properties\":{\"a\":[\"string\",false],\"b\":[\"number\",true],\"c\":[\"x\",true]}}";
    grants += std::string(i ? "," : "") + "\"" + n + "\":[\"t" + std::to_string(i) + "\"]";
    handoff += std::string(i ? "," : "") + "\"" + n + "\":\"user\"";
  }
  // The same maps are also appended under an unknown "extra" key in place of the final brace, so
  // the rich document must still read with large members skipped.
  std::string text(kRich);
  text.replace(text.rfind('}'), 1,
               ",\"extra\":{\"types\":{" + types + "},\"helperToolGrants\":{" + grants + "},\"helperHandoff\":{" +
                   handoff + "}}}");
  JsonResult<AgentIR> read = AgentIR::deserialize(text);
  ASSERT_TRUE(read) << read.error().text();
  // The maps themselves come from a second, big definition.
  JsonResult<AgentIR> big = AgentIR::deserialize(R"({"name":"b","types":{)" + types + R"(},"helperToolGrants":{)" +
                                                 grants + R"(},"helperHandoff":{)" + handoff + "}}");
  ASSERT_TRUE(big) << big.error().text();
  AgentIR source = std::move(*read);
  source.types = big->types;
  source.helper_tool_grants = big->helper_tool_grants;
  source.helper_handoff = big->helper_handoff;

  // The clone must keep the iteration order of every map, the outer ones and each declaration's
  // properties alike, not just their entries.
  AgentIR copy = source.clone();
  EXPECT_EQ(keys_of(*copy.types), keys_of(*source.types));
  EXPECT_EQ(keys_of(*copy.helper_tool_grants), keys_of(*source.helper_tool_grants));
  EXPECT_EQ(keys_of(*copy.helper_handoff), keys_of(*source.helper_handoff));
  for (const auto& [name, decl] : *source.types)
    EXPECT_EQ(keys_of(copy.types->at(name).properties), keys_of(decl.properties)) << name;
  EXPECT_EQ(keys_of(*copy.components[0].action), keys_of(*source.components[0].action));
  EXPECT_EQ(show(copy.workflows), show(source.workflows));
  EXPECT_EQ(show(copy.helpers), show(source.helpers));
  EXPECT_EQ(show(copy.model_config), show(source.model_config));

  // Changing the copy everywhere leaves the source as it was.
  const std::string before = show(source.tools) + show(source.workflows) + show(source.helpers) +
                             show(source.components) + show(source.model_config) + show_map(*source.types) +
                             show(source.lifecycle) + show(source.tests);
  // Each change below reaches a different part of the copy: tools, body nodes, nested
  // configurations, action targets, children, provider config, type properties, lifecycle and
  // tests. If any part were shared, the source's summary would change.
  copy.tools[0].params.value["q"]["type"] = "number";
  copy.tools[0].examples.clear();
  copy.workflows[0].body[0] = ExpressionIR{ExpressionIR::VarRef{"y"}};
  copy.workflows[0].tools[0].returns.value = Json::array();
  copy.helpers[0].model_config[0].default_config->prompt.value = "q";
  copy.helpers[0].workflows.clear();
  (*copy.components[0].action)["click"][0].params->value["id"] = 1;
  copy.components[0].children->kind = ComponentChildrenIR::All{};
  // `std::get` would throw if the default model were not gemini; in `kRich` it is gemini.
  std::get<ModelProviderIR::Gemini>(copy.model_config[0].default_config->model.kind).config->value["value"]["t"] =
      1.0;
  (*copy.model_config[0].named_config)[0].settings.prompt.value = 1;
  // Clears the properties of whichever type the copy iterates first.
  copy.types->begin()->second.properties.clear();
  copy.lifecycle->value["onStart"].push_back(1);
  copy.tests[0].value["case"] = 2;
  const std::string after = show(source.tools) + show(source.workflows) + show(source.helpers) +
                            show(source.components) + show(source.model_config) + show_map(*source.types) +
                            show(source.lifecycle) + show(source.tests);
  EXPECT_EQ(after, before);
  // The copy did change, so the equality above is not the result of edits that had no effect.
  EXPECT_NE(show(copy.tools), show(source.tools));
}

// ---- member records ----

TEST(ToolRecord, Reads) {
  // The array form needs name, description, params and returns; examples may be left out, yet a
  // three-element array reports the full count of 5. Missing fields are named in declaration order
  // and placed at the closing brace: column 25 for {"name":"t","returns":{}}. An extra array
  // element fails at that element, column 20.
  check_table<ToolIR>({
      {"minimal", R"({"name":"t","params":{},"returns":null})", "t desc none params {} returns null examples []"},
      {"every member", R"({"examples":[1,{"a":"b"}],"returns":[],"description":"d","params":null,"name":"t"})",
       "t desc d params null returns [] examples [1, {\"a\":\"b\"}]"},
      {"null description", R"({"name":"t","description":null,"params":1,"returns":2})",
       "t desc none params 1 returns 2 examples []"},
      {"unknown key", R"({"name":"t","params":{},"returns":{},"strict":{"x":[1,2]}})",
       "t desc none params {} returns {} examples []"},
      {"array form", R"(["t",null,{},{}])", "t desc none params {} returns {} examples []"},
      {"full array form", R"(["t","d",{},{},[3]])", "t desc d params {} returns {} examples [3]"},
      {"missing params", R"({"name":"t","returns":{}})", "error: missing field `params` at line 1 column 25"},
      {"missing name first", R"({"params":{}})", "error: missing field `name` at line 1 column 13"},
      {"missing returns", R"({"name":"t","params":{}})", "error: missing field `returns` at line 1 column 24"},
      {"numeric description", R"({"name":"t","description":5,"params":{},"returns":null})",
       "error: invalid type: integer `5`, expected a string at line 1 column 27"},
      {"numeric name", R"({"name":5})", "error: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"duplicate params", R"({"name":"t","params":{},"params":{}})",
       "error: duplicate field `params` at line 1 column 32"},
      {"null examples", R"({"name":"t","params":{},"returns":1,"examples":null})",
       "error: invalid type: null, expected a sequence at line 1 column 51"},
      {"short array", R"(["t",null,{}])", "error: invalid length 3, expected struct ToolIR with 5 elements at line 1 column 13"},
      {"long array", R"(["t",null,{},{},[],1])", "error: trailing characters at line 1 column 20"},
      {"null", "null", "error: invalid type: null, expected struct ToolIR at line 1 column 4"},
      {"string", R"("t")", "error: invalid type: string \"t\", expected struct ToolIR at line 1 column 3"},
  });
}

// Only the clone's params change. The original keeps {"b":1,"a":[2.5]}, and both keep the written
// key order b, a.
TEST(ToolRecord, CloneIsEqualAndIndependent) {
  JsonResult<ToolIR> t = read_text<ToolIR>(R"({"name":"t","description":"d","params":{"b":1,"a":[2.5]},"returns":"r","examples":[{"x":1}]})");
  ASSERT_TRUE(t);
  ToolIR copy = t->clone();
  EXPECT_EQ(show(copy), show(*t));
  copy.params.value["a"].push_back(3);
  EXPECT_EQ(show(t->params), R"({"b":1,"a":[2.5]})");
  EXPECT_EQ(show(copy.params), R"({"b":1,"a":[2.5,3]})");
}

// Three elements make the shortest array form, and two report the full count of 4. `fields` is
// required but may be null.
TEST(CustomIntentRecord, Reads) {
  check_table<CustomIntentIR>({
      {"array form", R"(["c",null,{"x":{"type":"string"}}])", "c desc none fields {\"x\":{\"type\":\"string\"}} examples []"},
      {"object form", R"({"name":"c","description":"d","fields":null,"examples":[{"x":1}]})",
       "c desc d fields null examples [{\"x\":1}]"},
      {"missing fields", R"({"name":"c"})", "error: missing field `fields` at line 1 column 12"},
      {"short array", R"(["c",null])", "error: invalid length 2, expected struct CustomIntentIR with 4 elements at line 1 column 10"},
      {"number", "1", "error: invalid type: integer `1`, expected struct CustomIntentIR at line 1 column 1"},
  });
}

// Examples go under "@examples"; a plain "examples" is an unknown key and is ignored. A repeated
// property key keeps the later value. An error inside a property is placed at that property's
// closing brace, column 52 in the bad-property row.
TEST(TypeDeclaration, Reads) {
  check_table<TypeDeclIR>({
      {"no properties", R"({"isOutput":false,"properties":{}})", "input {} examples []"},
      {"array form", R"([true,{}])", "output {} examples []"},
      {"examples key is unknown", R"({"isOutput":false,"properties":{},"examples":[1]})", "input {} examples []"},
      {"at-examples", R"({"@examples":[1,"a"],"isOutput":false,"properties":{}})", "input {} examples [1, \"a\"]"},
      {"repeated property keeps the later",
       R"({"isOutput":false,"properties":{"a":["string",true],"a":{"type":"number","optional":false,"description":"n"}}})",
       "input {a: {\"type\":\"number\",\"optional\":false,\"description\":\"n\"}} examples []"},
      {"missing isOutput", R"({"properties":{}})", "error: missing field `isOutput` at line 1 column 17"},
      {"missing properties", R"({"isOutput":true})", "error: missing field `properties` at line 1 column 17"},
      {"numeric isOutput", R"({"isOutput":1,"properties":{}})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"properties as array", R"({"isOutput":true,"properties":[]})",
       "error: invalid type: sequence, expected a map at line 1 column 30"},
      {"null at-examples", R"({"isOutput":true,"properties":{},"@examples":null})",
       "error: invalid type: null, expected a sequence at line 1 column 49"},
      {"bad property", R"({"isOutput":true,"properties":{"a":{"type":"string"}}})",
       "error: missing field `optional` at line 1 column 52"},
      {"short array", R"([true])", "error: invalid length 1, expected struct TypeDeclIR with 3 elements at line 1 column 6"},
      {"string", R"("T")", "error: invalid type: string \"T\", expected struct TypeDeclIR at line 1 column 3"},
  });
}

// Writing always emits type, optional and description in that order, whatever the input order,
// with description null when absent. The array form needs type and optional, and a one-element
// array reports 3.
TEST(TypeProperty, ReadsAndWrites) {
  check_table<TypePropertyIR>({
      {"no description", R"({"type":"string","optional":false})",
       R"({"type":"string","optional":false,"description":null})"},
      {"description", R"({"description":"d","optional":true,"type":"string"})",
       R"({"type":"string","optional":true,"description":"d"})"},
      {"object type", R"({"type":{"type":"array","items":"string"},"optional":false,"description":null})",
       R"({"type":{"type":"array","items":"string"},"optional":false,"description":null})"},
      {"array form", R"(["string",true])", R"({"type":"string","optional":true,"description":null})"},
      {"missing optional", R"({"type":"string"})", "error: missing field `optional` at line 1 column 17"},
      {"missing type", R"({"optional":true})", "error: missing field `type` at line 1 column 17"},
      {"short array", R"(["string"])",
       "error: invalid length 1, expected struct TypePropertyIR with 3 elements at line 1 column 10"},
      {"numeric description", R"(["string",true,1])",
       "error: invalid type: integer `1`, expected a string at line 1 column 16"},
  });
}

// The written object must list its keys in the order the hash map iterates. The check compares key
// lists rather than a fixed order, since the map's order is not the document's.
TEST(TypeProperty, PropertiesMapIsWrittenInIterationOrder) {
  JsonResult<TypeDeclIR> d = read_text<TypeDeclIR>(
      R"({"isOutput":false,"properties":{"b":["number",false],"a":["string",true,"A"],"c":[{"type":"typeRef","name":"T"},false]}})");
  ASSERT_TRUE(d);
  Json written = serialize_properties(d->properties);
  std::vector<std::string> written_keys;
  for (const auto& [k, v] : written.items()) written_keys.push_back(k);
  EXPECT_EQ(written_keys, keys_of(d->properties));
  EXPECT_EQ(show(written["a"]), R"({"type":"string","optional":true,"description":"A"})");
  EXPECT_EQ(show(written["c"]), R"({"type":{"type":"typeRef","name":"T"},"optional":false,"description":null})");
}

TEST(ComponentRecord, Reads) {
  // The prefix ends with the colon at column 34, so the children value starts at column 35, and in
  // {"kind":"some"} the tag ends at column 48.
  const std::string p = R"({"name":"C","props":{},"children":)";  // 34 bytes
  // The kind tag is checked as soon as it is read, so an unknown kind is reported before a later
  // malformed member. The other members are read only once the children object is complete, so a
  // malformed member wins over the wrong type of components (column 72). A missing components is
  // placed past the children object: column 50, the component's brace after the children's at 49.
  check_table<ComponentIR>({
      {"props only", R"({"name":"Card","props":{"title":{"type":"string"}}})",
       "Card props {\"title\":{\"type\":\"string\"}} action none children none"},
      {"actions",
       R"({"name":"C","props":null,"action":{"click":[{"name":"open","params":{"id":{"type":"string"}}},{"name":"close"}],"tap":[["x"],["y",null],["z",1]]}})",
       "C props null action {click: [open {\"id\":{\"type\":\"string\"}}, close], tap: [x, y, z 1]} children none"},
      {"empty actions", R"({"name":"C","props":{},"action":{}})", "C props {} action {} children none"},
      {"action without targets", R"({"name":"C","props":{},"action":{"click":[]}})",
       "C props {} action {click: []} children none"},
      {"repeated action keeps the later", R"({"name":"C","props":{},"action":{"a":[["x"]],"a":[["y"]]}})",
       "C props {} action {a: [y]} children none"},
      {"null action and children", R"({"name":"C","props":{},"action":null,"children":null})",
       "C props {} action none children none"},
      {"array form", R"(["C",{}])", "C props {} action none children none"},
      {"array form with children", R"(["C",{},null,["only",["A"]]])", "C props {} action none children only [A]"},
      {"all ignores other members", p + R"({"kind":"all","components":["X"]}})", "C props {} action none children all"},
      {"tag last", p + R"({"components":["Row","Col"],"kind":"only"}})",
       "C props {} action none children only [Row, Col]"},
      {"all as array", p + R"(["all"]})", "C props {} action none children all"},
      {"only as array", p + R"(["only",["A"]]})", "C props {} action none children only [A]"},
      {"missing props", R"({"name":"Card"})", "error: missing field `props` at line 1 column 15"},
      {"missing name", R"({"props":{}})", "error: missing field `name` at line 1 column 12"},
      {"null targets", R"({"name":"C","props":{},"action":{"click":null}})",
       "error: invalid type: null, expected a sequence at line 1 column 45"},
      {"action as array", R"({"name":"C","props":{},"action":[]})",
       "error: invalid type: sequence, expected a map at line 1 column 32"},
      {"target without name", R"({"name":"C","props":{},"action":{"a":[{}]}})",
       "error: missing field `name` at line 1 column 40"},
      {"short target", R"({"name":"C","props":{},"action":{"a":[[]]}})",
       "error: invalid length 0, expected struct ComponentActionTargetIR with 2 elements at line 1 column 40"},
      {"target as string", R"({"name":"C","props":{},"action":{"a":["x"]}})",
       "error: invalid type: string \"x\", expected struct ComponentActionTargetIR at line 1 column 41"},
      {"short array", R"(["C"])", "error: invalid length 1, expected struct ComponentIR with 4 elements at line 1 column 5"},
      {"children as string", p + R"("all"})",
       "error: invalid type: string \"all\", expected internally tagged enum ComponentChildrenIR at line 1 column 39"},
      {"unknown kind", p + R"({"kind":"some"}})",
       "error: unknown variant `some`, expected `all` or `only` at line 1 column 48"},
      {"numeric kind", p + R"({"kind":1}})", "error: invalid type: integer `1`, expected variant identifier at line 1 column 43"},
      {"duplicate kind", p + R"({"kind":"only","kind":"all"}})", "error: duplicate field `kind` at line 1 column 55"},
      {"only without components", p + R"({"kind":"only"}})", "error: missing field `components` at line 1 column 50"},
      {"only without components, blanks", p + R"({"kind":"only"}  })",
       "error: missing field `components` at line 1 column 52"},
      {"only without components, member after", p + R"({"kind":"only"} ,"x":1})",
       "error: missing field `components` at line 1 column 50"},
      {"only without components, array form", R"(["C",{},null,{"kind":"only"}])",
       "error: missing field `components` at line 1 column 29"},
      {"no kind", p + "{}}", "error: missing field `kind` at line 1 column 36"},
      {"empty array", p + "[]}", "error: missing field `kind` at line 1 column 36"},
      {"all with an element", p + R"(["all",1]})", "error: invalid length 1, expected 0 elements in sequence at line 1 column 44"},
      {"only without list", p + R"(["only"]})",
       "error: invalid length 0, expected struct variant ComponentChildrenIR::Only with 1 element at line 1 column 43"},
      {"only with two lists", p + R"(["only",["A"],["B"]]})",
       "error: invalid length 2, expected 1 element in sequence at line 1 column 55"},
      {"non-string child", p + R"({"kind":"only","components":["A",2]}})",
       "error: invalid type: integer `2`, expected a string at line 1 column 71"},
      {"duplicate components", p + R"({"kind":"only","components":[],"components":[]}})",
       "error: duplicate field `components` at line 1 column 82"},
      {"malformed member is reported first", p + R"({"kind":"nope","x":[1,}})",
       "error: unknown variant `nope`, expected `all` or `only` at line 1 column 48"},
      {"malformed member after a field error", p + R"({"components":5,"kind":"only","x":[1,}})",
       "error: expected value at line 1 column 72"},
  });
}

// Seven array positions, of which four (name, params, returns, description) are the least; shorter
// arrays report 7. A body node at the top of the list must use a text tag, while a node nested in
// it may use an index, where 1 selects varRef.
TEST(WorkflowRecord, Reads) {
  check_table<WorkflowIR>({
      {"minimal", R"({"flowName":"w","returns":null})",
       "w params null returns null desc none body [] tools [] examples []"},
      {"body and params", R"({"flowName":"w","flowParams":{"a":1},"returns":1,"body":[["varRef","a"]]})",
       "w params {\"a\":1} returns 1 desc none body [VarRef { value: \"a\" }] tools [] examples []"},
      {"array form", R"(["w",{},null,"d"])", "w params {} returns null desc d body [] tools [] examples []"},
      {"missing returns", R"({"flowName":"w"})", "error: missing field `returns` at line 1 column 16"},
      {"missing both", R"({"description":"d"})", "error: missing field `flowName` at line 1 column 19"},
      {"name only", R"(["w"])", "error: invalid length 2, expected struct WorkflowIR with 7 elements at line 1 column 5"},
      {"name and params", R"(["w",{}])",
       "error: invalid length 2, expected struct WorkflowIR with 7 elements at line 1 column 8"},
      {"no description", R"(["w",{},null])",
       "error: invalid length 3, expected struct WorkflowIR with 7 elements at line 1 column 13"},
      {"empty array", "[]", "error: invalid length 0, expected struct WorkflowIR with 7 elements at line 1 column 2"},
      {"null body", R"({"flowName":"w","returns":1,"body":null})",
       "error: invalid type: null, expected a sequence at line 1 column 39"},
      {"bad body node", R"({"flowName":"w","returns":1,"body":[5]})",
       "error: invalid type: integer `5`, expected internally tagged enum ExpressionIR at line 1 column 37"},
      {"numeric body tag", R"({"flowName":"w","returns":1,"body":[{"type":0,"value":1}]})",
       "error: invalid type: integer `0`, expected variant identifier at line 1 column 45"},
      {"nested node index tag", R"({"flowName":"w","returns":1,"body":[{"type":"return","value":{"type":1,"value":"x"}}]})",
       "w params null returns 1 desc none body [Return { value: VarRef { value: \"x\" } }] tools [] examples []"},
      {"map", "{}", "error: missing field `flowName` at line 1 column 2"},
      {"boolean", "true", "error: invalid type: boolean `true`, expected struct WorkflowIR at line 1 column 4"},
  });
}

// The array form needs name and description (null allowed), and one element reports 10. A helper's
// lists default to [], while its customIntents is optional and shows "none".
TEST(HelperRecord, Reads) {
  check_table<HelperIR>({
      {"name only", R"({"name":"h"})",
       "h desc none config [] in none out none ctx none tools [] workflows [] intents none examples []"},
      {"array with null description", R"(["h",null])",
       "h desc none config [] in none out none ctx none tools [] workflows [] intents none examples []"},
      {"array with schemas", R"(["h","d",[],{"a":1},null,2,[],[],[],[3]])",
       "h desc d config [] in {\"a\":1} out none ctx 2 tools [] workflows [] intents [] examples [3]"},
      {"name only array", R"(["h"])", "error: invalid length 1, expected struct HelperIR with 10 elements at line 1 column 5"},
      {"empty array", "[]", "error: invalid length 0, expected struct HelperIR with 10 elements at line 1 column 2"},
      {"duplicate examples", R"({"name":"h","examples":[],"examples":[]})",
       "error: duplicate field `examples` at line 1 column 36"},
      {"null workflows", R"({"name":"h","workflows":null})",
       "error: invalid type: null, expected a sequence at line 1 column 28"},
      {"number", "1.5", "error: invalid type: floating point `1.5`, expected struct HelperIR at line 1 column 3"},
  });
}

// ---- model configurations ----

TEST(ModelConfig, Reads) {
  // `m` is 33 bytes, so after {"model": the provider ends at column 42, and a missing prompt is
  // placed at the configuration's brace, column 43.
  const std::string m = R"({"type":"openai","modelName":"m"})";
  // An array needs model, embedding and prompt. The fourth position, toolProtocol, may be left
  // out, which is why two elements report 4. toolProtocol takes any string and keeps it as written
  // ("Native").
  check_table<ModelConfigIR>({
      {"minimal", R"({"model":)" + m + R"(,"prompt":null})",
       "model openai(m) embedding none prompt null protocol none"},
      {"every member", R"({"toolProtocol":"Native","prompt":{"a":[1]},"embedding":["groq","e",{}],"model":)" + m + "}",
       "model openai(m) embedding groq(e, config {}) prompt {\"a\":[1]} protocol Native"},
      {"null embedding and protocol", R"({"model":)" + m + R"(,"embedding":null,"prompt":"p","toolProtocol":null})",
       "model openai(m) embedding none prompt \"p\" protocol none"},
      {"unknown member", R"({"x":1,"model":)" + m + R"(,"prompt":5})", "model openai(m) embedding none prompt 5 protocol none"},
      {"array of three", R"([)" + m + R"(,null,"p"])", "model openai(m) embedding none prompt \"p\" protocol none"},
      {"array of four", R"([)" + m + R"(,null,"p","block"])", "model openai(m) embedding none prompt \"p\" protocol block"},
      {"missing model first", R"({"toolProtocol":"block"})", "error: missing field `model` at line 1 column 24"},
      {"missing prompt", R"({"model":)" + m + "}", "error: missing field `prompt` at line 1 column 43"},
      {"duplicate model", R"({"model":)" + m + R"(,"model":)" + m + "}", "error: duplicate field `model` at line 1 column 50"},
      {"numeric protocol", R"({"model":)" + m + R"(,"prompt":1,"toolProtocol":1})",
       "error: invalid type: integer `1`, expected a string at line 1 column 70"},
      {"array of two", R"([)" + m + R"(,null])", "error: invalid length 2, expected struct ModelConfigIR with 4 elements at line 1 column 40"},
      {"array of one", R"([)" + m + R"(])", "error: invalid length 1, expected struct ModelConfigIR with 4 elements at line 1 column 35"},
      {"array of five", R"([)" + m + R"(,null,1,"b",2])", "error: trailing characters at line 1 column 47"},
      {"string", R"("gpt")", "error: invalid type: string \"gpt\", expected struct ModelConfigIR at line 1 column 5"},
  });
}

TEST(ModelConfig, BlockReads) {
  const std::string c = R"({"model":{"type":"gemini","modelName":"g"},"prompt":1})";
  // Both members are optional, so {} and [null] read as none. An empty named list stays [] rather
  // than none. JSON under an unknown key must still be well formed.
  check_table<ModelConfigBlockIR>({
      {"empty object", "{}", "default none named none"},
      {"default", R"({"defaultConfig":)" + c + "}",
       "default model gemini(g) embedding none prompt 1 protocol none named none"},
      {"malformed unknown member", R"({"namedConfig":[],"other":{"a":[}]})", "error: expected value at line 1 column 33"},
      {"empty named list kept apart", R"({"namedConfig":[]})", "default none named []"},
      {"null members", R"({"defaultConfig":null,"namedConfig":null})", "default none named none"},
      {"one-element array", "[null]", "default none named none"},
      {"two-element array", "[null,[]]", "default none named []"},
      {"empty array", "[]", "error: invalid length 0, expected struct ModelConfigBlockIR with 2 elements at line 1 column 2"},
      {"three elements", "[null,null,1]", "error: trailing characters at line 1 column 12"},
      {"named not a list", R"({"namedConfig":5})", "error: invalid type: integer `5`, expected a sequence at line 1 column 16"},
      {"duplicate named", R"({"namedConfig":null,"namedConfig":[]})",
       "error: duplicate field `namedConfig` at line 1 column 33"},
      {"named as array", R"({"namedConfig":[[]]})",
       "error: invalid type: sequence, expected struct NamedModelConfigIR at line 1 column 16"},
      {"number", "0", "error: invalid type: integer `0`, expected struct ModelConfigBlockIR at line 1 column 1"},
  });
}

TEST(ModelConfig, NamedReads) {
  const std::string g = R"({"type":"gemini","modelName":"g"})";
  // A named configuration's members are read from kept-aside content, so its providers may use
  // integer tags (3 custom, 4 modelRef). An index of 5 or more is placed at the configuration's
  // closing brace, column 64. The configName error wins in either member order, because the
  // provider is read after the name.
  check_table<NamedModelConfigIR>({
      {"named", R"({"configName":"fast","model":)" + g + R"(,"prompt":"p"})",
       "fast: model gemini(g) embedding none prompt \"p\" protocol none"},
      {"name last, unknown members", R"({"x":[1,2],"prompt":null,"model":)" + g + R"(,"configName":""})",
       ": model gemini(g) embedding none prompt null protocol none"},
      {"integer tags", R"({"configName":"n","model":{"type":1,"modelName":"m"},"embedding":[3,"i","u","e",null],"prompt":1})",
       "n: model openai(m) embedding custom(i, u, e) prompt 1 protocol none"},
      {"model ref by index", R"({"configName":"n","model":[4,"big"],"prompt":1,"toolProtocol":"native"})",
       "n: model modelRef(big) embedding none prompt 1 protocol native"},
      {"null embedding and protocol, prompt as read",
       R"({"configName":"n","model":)" + g + R"(,"embedding":null,"toolProtocol":null,"prompt":{"b":1.0,"a":-1,"b":2}})",
       "n: model gemini(g) embedding none prompt {\"b\":2,\"a\":-1} protocol none"},
      {"missing prompt", R"({"configName":"fast","model":)" + g + "}",
       "error: missing field `prompt` at line 1 column 63"},
      {"missing prompt, blanks", R"({"configName":"fast","model":)" + g + " } ",
       "error: missing field `prompt` at line 1 column 64"},
      {"empty object", "{}", "error: missing field `configName` at line 1 column 2"},
      {"no name", R"({"model":)" + g + R"(,"prompt":1})", "error: missing field `configName` at line 1 column 54"},
      {"array", "[]", "error: invalid type: sequence, expected struct NamedModelConfigIR at line 1 column 0"},
      {"numeric name", R"({"configName":5})", "error: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"list as name", R"({"configName":[1]})", "error: invalid type: sequence, expected a string at line 1 column 14"},
      {"duplicate name", R"({"configName":"a","configName":"b"})",
       "error: duplicate field `configName` at line 1 column 30"},
      {"duplicate name with blanks", R"({"configName":"a", "configName" : "b"})",
       "error: duplicate field `configName` at line 1 column 32"},
      {"duplicate name, blanks up to the colon on line 3", "{\"configName\":\"a\",\n\"configName\"\n:\"b\"}",
       "error: duplicate field `configName` at line 3 column 0"},
      {"duplicate model", R"({"configName":"a","model":)" + g + R"(,"model":)" + g + R"(,"prompt":1})",
       "error: duplicate field `model` at line 1 column 113"},
      {"bad name before bad provider", R"({"configName":5,"model":{"type":"nope"}})",
       "error: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"bad name after bad provider", R"({"model":{"type":"nope"},"configName":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 39"},
      {"index out of range", R"({"configName":"n","model":{"type":5,"modelName":"m"},"prompt":1})",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 64"},
      {"fractional tag", R"({"configName":"n","model":{"type":1.0,"modelName":"m"},"prompt":1})",
       "error: invalid type: floating point `1.0`, expected variant identifier at line 1 column 66"},
      {"negative tag", R"({"configName":"n","model":{"type":-1,"modelName":"m"},"prompt":1})",
       "error: invalid type: integer `-1`, expected variant identifier at line 1 column 65"},
      {"unknown tag text", R"({"configName":"n","model":{"type":"x"},"prompt":1})",
       "error: unknown variant `x`, expected one of `gemini`, `openai`, `groq`, `custom`, `modelRef` at line 1 column 50"},
      {"protocol not a string", R"({"configName":"n","model":)" + g + R"(,"prompt":1,"toolProtocol":true})",
       "error: invalid type: boolean `true`, expected a string at line 1 column 91"},
      {"malformed kept member", R"({"configName":"n","x":[1,]})", "error: trailing comma at line 1 column 26"},
  });
}

TEST(ModelProvider, Reads) {
  // {"model":X,"prompt":null}: X starts at column 9.
  auto in_config = [](std::string x) { return R"({"model":)" + x + R"(,"prompt":null})"; };
  // Reads the provider through `ModelConfigIR`, which places the provider's field errors, and
  // shows only the model.
  auto provider = [&](std::string x) -> std::string {
    JsonResult<ModelConfigIR> r = read_text<ModelConfigIR>(in_config(x));
    return r ? show(r->model) : "error: " + r.error().text();
  };
  // A default configuration is read from text, so an integer tag is refused at the integer itself
  // (column 18), and the tag is checked before a malformed member after it. In arrays the tag
  // comes first and the fields follow in order: ["openai","gpt"] reports 1 of 2 elements, and an
  // extra element is reported at the closing bracket, column 32. modelRef ignores a stray
  // modelName as an unknown member.
  const std::vector<Case> cases = {
      {"openai", R"({"type":"openai","modelName":"m"})", "openai(m)"},
      {"null config", R"({"type":"openai","modelName":"m","config":null})", "openai(m)"},
      {"config", R"({"type":"gemini","config":{"type":"object","value":{}},"modelName":""})",
       "gemini(, config {\"type\":\"object\",\"value\":{}})"},
      {"tag last", R"({"modelName":"m","type":"groq"})", "groq(m)"},
      {"custom", R"({"type":"custom","id":"d","url":"http://h","modelName":"m","config":[]})",
       "custom(d, http://h, m, config [])"},
      {"model ref ignores modelName", R"({"type":"modelRef","modelName":"x","name":"r"})", "modelRef(r)"},
      {"array form", R"(["openai","gpt",null])", "openai(gpt)"},
      {"custom array", R"(["custom","d","u","m",{"a":1}])", "custom(d, u, m, config {\"a\":1})"},
      {"wrong case tag", R"({"type":"OpenAI"})",
       "error: unknown variant `OpenAI`, expected one of `gemini`, `openai`, `groq`, `custom`, `modelRef` at "
       "line 1 column 25"},
      {"tag checked at once", R"({"type":"OpenAI","x":[})",
       "error: unknown variant `OpenAI`, expected one of `gemini`, `openai`, `groq`, `custom`, `modelRef` at "
       "line 1 column 25"},
      {"missing modelName", R"({"type":"gemini"})", "error: missing field `modelName` at line 1 column 26"},
      {"missing modelName, blanks", R"({"type":"gemini"}  )", "error: missing field `modelName` at line 1 column 28"},
      {"custom missing id first", R"({"type":"custom","modelName":"m"})",
       "error: missing field `id` at line 1 column 42"},
      {"model ref missing name", R"({"type":"modelRef"})", "error: missing field `name` at line 1 column 28"},
      {"no type", R"({"name":"x"})", "error: missing field `type` at line 1 column 21"},
      {"empty array", "[]", "error: missing field `type` at line 1 column 11"},
      {"short array", R"(["openai","gpt"])",
       "error: invalid length 1, expected struct variant ModelProviderIR::OpenAI with 2 elements at line 1 "
       "column 25"},
      {"long array", R"(["openai","gpt",null,1])", "error: invalid length 3, expected 2 elements in sequence at line 1 column 32"},
      {"short custom", R"(["custom","i","u"])",
       "error: invalid length 2, expected struct variant ModelProviderIR::Custom with 4 elements at line 1 column 27"},
      {"short model ref", R"(["modelRef"])",
       "error: invalid length 0, expected struct variant ModelProviderIR::ModelRef with 1 element at line 1 column 21"},
      {"long model ref", R"(["modelRef","a","b"])",
       "error: invalid length 2, expected 1 element in sequence at line 1 column 29"},
      {"numeric tag in a default configuration", R"({"type":1,"modelName":"m"})",
       "error: invalid type: integer `1`, expected variant identifier at line 1 column 18"},
      {"numeric array tag", R"([1,"m",null])", "error: invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {"duplicate type", R"({"type":"openai","type":"groq"})", "error: duplicate field `type` at line 1 column 32"},
      {"duplicate modelName", R"({"type":"openai","modelName":"a","modelName":"b"})",
       "error: duplicate field `modelName` at line 1 column 58"},
      {"numeric modelName", R"({"type":"openai","modelName":3})",
       "error: invalid type: integer `3`, expected a string at line 1 column 40"},
      {"null", "null", "error: invalid type: null, expected internally tagged enum ModelProviderIR at line 1 column 13"},
      {"bare model name", R"("gpt-4")",
       "error: invalid type: string \"gpt-4\", expected internally tagged enum ModelProviderIR at line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(provider(c.input), c.expected) << c.name << ": " << c.input;
}

TEST(ModelProvider, FieldErrorsArePlacedByTheConfiguration) {
  // The provider's missing modelName is placed past the provider. In the object form that is
  // column 40, the configuration's brace after a blank, while the provider closes at 38. In the
  // array form it is column 18, the blank after the comma that follows the provider's brace at 16.
  EXPECT_EQ(read_as<ModelConfigIR>(R"({"prompt":null,"model":{"type":"groq"} } )"),
            "error: missing field `modelName` at line 1 column 40");
  EXPECT_EQ(read_as<ModelConfigIR>(R"([{"type":"groq"}, null, 1])"),
            "error: missing field `modelName` at line 1 column 18");
}

TEST(ModelProvider, CloneKeepsItsOwnConfig) {
  JsonResult<ModelConfigIR> c =
      read_text<ModelConfigIR>(R"({"model":{"type":"groq","modelName":"m","config":{"b":1,"a":2}},"prompt":{"x":[]}})");
  ASSERT_TRUE(c);
  // The clone owns its config and prompt. Adding "c" and pushing into "x" change only the copy,
  // and the original keeps its keys in the order b, a.
  ModelConfigIR copy = c->clone();
  std::get<ModelProviderIR::Groq>(copy.model.kind).config->value["c"] = 3;
  copy.prompt.value["x"].push_back(1);
  EXPECT_EQ(show(*c), "model groq(m, config {\"b\":1,\"a\":2}) embedding none prompt {\"x\":[]} protocol none");
  EXPECT_EQ(show(copy), "model groq(m, config {\"b\":1,\"a\":2,\"c\":3}) embedding none prompt {\"x\":[1]} protocol none");
}

}  // namespace definition_reader_test
}  // namespace orvalin
