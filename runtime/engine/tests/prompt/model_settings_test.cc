// Model settings from provider objects, and the middleware overrides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/prompt/model_settings.h"
#include "engine/tests/engine_test_util.h"
#include "evaluator/evaluator.h"
#include "json/writer.h"

namespace orvalin {
namespace model_settings_test {

// Each row gives a provider object and the settings expected from model_settings_from_provider. In
// the first two rows an object with a "ref" and no type or provider comes out as gemini; a string
// ref gives the model "x", while ref 5 leaves modelName "m" as the model.
TEST(ModelSettingsTest, FromProviderObjects) {
  struct Case {
    const char* object;
    const char* provider_key;
    const char* driver_key;
    const char* model;
    const char* options;  // compact JSON, "-" for none
  };
  // A string "type" wins over "provider" ("groq" over "openai"), and a non-string type falls back
  // to provider. Only a custom provider with a string "id" gets that id as its driver key; "id":7
  // and an id on openai are ignored. "config":null is kept as options "null".
  const std::vector<Case> cases = {
      {R"({"ref":"x"})", "gemini", "gemini", "x", "-"},
      {R"({"ref":5,"modelName":"m"})", "gemini", "gemini", "m", "-"},
      {R"({"provider":"custom","modelName":"m"})", "custom", "custom", "m", "-"},
      {R"({"type":"custom","modelName":"m","id":7})", "custom", "custom", "m", "-"},
      {R"({"provider":"custom","id":"local","url":"u","modelName":"m"})", "custom", "local", "m", "-"},
      {R"({"type":1,"provider":"openai","modelName":"m","config":null})", "openai", "openai", "m", "null"},
      {R"({"type":"groq","provider":"openai","modelName":"m","config":{"t":1}})", "groq", "groq", "m", R"({"t":1})"},
      {R"({"provider":"openai","id":"x","modelName":"m"})", "openai", "openai", "m", "-"},
  };
  for (const Case& c : cases) {
    Result<ModelSettings> s = model_settings_from_provider(Json::parse(c.object));
    ASSERT_TRUE(s) << c.object << ": " << s.error().text();
    EXPECT_EQ(s->provider_key, c.provider_key) << c.object;
    EXPECT_EQ(s->driver_key, c.driver_key) << c.object;
    EXPECT_EQ(s->model, c.model) << c.object;
    EXPECT_EQ(s->options ? write_compact(*s->options) : std::string("-"), c.options) << c.object;
    // Headers and API key never come from the provider object; only apply_model_overrides sets
    // them below.
    EXPECT_FALSE(s->headers);
    EXPECT_FALSE(s->api_key);
  }
}

TEST(ModelSettingsTest, Failures) {
  struct Case {
    const char* object;
    const char* error;
  };
  // A non-string modelName counts as missing and a null ref does not supply one; an object with
  // neither a string type, a provider nor a ref fails the provider check, as do an array and a
  // bare string.
  const std::vector<Case> cases = {
      {R"({"type":"openai"})", "Missing configuration: modelName not found in model config"},
      {R"({"type":"openai","modelName":1,"ref":null})", "Missing configuration: modelName not found in model config"},
      {R"({"modelName":"m"})", "Missing configuration: model provider type not found in config"},
      {R"({"type":3,"provider":null,"modelName":"m"})",
       "Missing configuration: model provider type not found in config"},
      {R"(["ref"])", "Missing configuration: model provider type not found in config"},
      {R"("x")", "Missing configuration: model provider type not found in config"},
  };
  for (const Case& c : cases) {
    Result<ModelSettings> s = model_settings_from_provider(Json::parse(c.object));
    ASSERT_FALSE(s) << c.object;
    EXPECT_EQ(s.error().text(), c.error) << c.object;
  }
}

TEST(ModelSettingsTest, OverridesInOrder) {
  // Fields in order: provider key, driver key, model, options, headers and API key, the last three
  // starting empty.
  ModelSettings s{"openai", "openai", "m", std::nullopt, std::nullopt, std::nullopt};
  LlmStartMiddlewareResult reply;
  reply.overrides.config = Json::parse(R"({"url":"A","t":{"x":1}})");
  reply.overrides.url = "U";
  reply.overrides.provider = "groq";
  reply.overrides.model = "m2";
  reply.overrides.headers = Json::parse(R"({"h":"v"})");
  reply.overrides.api_key = "k";
  // The config becomes the options, then the url is merged in: "A" is replaced by "U" in the first
  // position.
  apply_model_overrides(s, reply.overrides);
  // The url is merged after the config, keeping the config's place for it.
  EXPECT_EQ(write_compact(*s.options), R"({"url":"U","t":{"x":1}})");
  // The provider override moves only the driver key; the provider key read from the object stays
  // "openai".
  EXPECT_EQ(s.provider_key, "openai");
  EXPECT_EQ(s.driver_key, "groq");
  EXPECT_EQ(s.model, "m2");
  EXPECT_EQ(write_compact(*s.headers), R"({"h":"v"})");
  EXPECT_EQ(*s.api_key, "k");

  // A later reply merges into what the run holds.
  ErrorMiddlewareResult again;
  again.overrides.config = Json::parse(R"({"t":{"y":2}})");
  apply_model_overrides(s, again.overrides);
  // The merge is deep: "t" gains "y" next to "x" instead of being replaced.
  EXPECT_EQ(write_compact(*s.options), R"({"url":"U","t":{"x":1,"y":2}})");

  // Options that are not an object are replaced by the overlay.
  ModelSettings n{"openai", "openai", "m", Json(3), std::nullopt, std::nullopt};
  LlmStartMiddlewareResult url_only;
  url_only.overrides.url = "U";
  apply_model_overrides(n, url_only.overrides);
  EXPECT_EQ(write_compact(*n.options), R"({"url":"U"})");
}

// An engine reads its model once only when no scope could change it: a
// provider with options is read by every run. What it keeps is what every
// scope's evaluation gives, and the settings read from it.
TEST(ModelSettingsTest, FixedModelOnlyWhenNoScopeIsRead) {
  // fixed says whether fixed_model_of should give a model read once for the engine.
  struct Case {
    const char* model_config;  // the "modelConfig" list's text
    bool fixed;
  };
  // Wraps a model object in a one-entry modelConfig list with a literal prompt.
  const auto with_model = [](const std::string& model) {
    return R"([{"defaultConfig":{"model":)" + model + R"(,"prompt":{"type":"literal","value":"p"}}}])";
  };
  const std::string openai = with_model(R"({"type":"openai","modelName":"m"})");
  const std::string ref = with_model(R"({"type":"modelRef","name":"x"})");
  const std::string null_options = with_model(R"({"type":"custom","id":"c","url":"u","modelName":"m","config":null})");
  const std::string literal_options =
      with_model(R"({"type":"groq","modelName":"m","config":{"type":"literal","value":{"t":1}}})");
  const std::string context_options = with_model(
      R"({"type":"openai","modelName":"m","config":{"type":"object","value":{"t":)"
      R"({"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":["t"]}}}})");
  // A plain model, a modelRef and null options are fixed; any options expression, even a literal,
  // is not. An empty list and a null default config give no fixed model.
  const std::vector<Case> cases = {
      {openai.c_str(), true},
      {ref.c_str(), true},
      {null_options.c_str(), true},
      {literal_options.c_str(), false},
      {context_options.c_str(), false},
      {"[]", false},
      {R"([{"defaultConfig":null}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_config);
    auto engine = engine_test::engine(std::string(R"({"name":"a","modelConfig":)") + c.model_config + "}");
    const std::shared_ptr<const FixedModel> fixed = fixed_model_of(*engine);
    EXPECT_EQ(fixed != nullptr, c.fixed);
    // A second call returns the same pointer, so the fixed model is computed once and kept.
    EXPECT_EQ(fixed_model_of(*engine), fixed);
    if (!fixed) continue;
    // Two different ctx values must both evaluate to the kept provider object, showing no scope
    // changes it.
    for (const char* ctx : {R"({"t":1})", R"({"t":2})"}) {
      Scope scope;
      scope.emplace("ctx", Json::parse(ctx));
      Result<Json> evaluated =
          Evaluator(engine->ir).evaluate_model(*engine->ir.model_config.front().default_config, scope);
      ASSERT_TRUE(evaluated);
      EXPECT_EQ(write_compact(fixed->provider_object), write_compact(*evaluated));
      Result<ModelSettings> settings = model_settings_from_provider(*evaluated);
      ASSERT_TRUE(settings);
      EXPECT_EQ(fixed->settings.provider_key, settings->provider_key);
      EXPECT_EQ(fixed->settings.driver_key, settings->driver_key);
      EXPECT_EQ(fixed->settings.model, settings->model);
      // Options are compared only for presence, since a fixed model has none or null ones.
      EXPECT_EQ(fixed->settings.options.has_value(), settings->options.has_value());
      EXPECT_FALSE(fixed->settings.headers || fixed->settings.api_key);
    }
  }
}

}  // namespace model_settings_test
}  // namespace orvalin
