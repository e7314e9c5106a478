// `ModelProviderIR`: the backend of a model configuration, one of three known
// providers, a custom OpenAI-compatible endpoint, or a reference by name.
//
// In JSON it is a tagged union with the tag key "type":
//   index  tag         variant    fields in declaration order (JSON keys)
//   0      "gemini"    Gemini     model_name ("modelName"), config ("config")
//   1      "openai"    OpenAI     model_name, config
//   2      "groq"      Groq       model_name, config
//   3      "custom"    Custom     id ("id"), url ("url"), model_name, config
//   4      "modelRef"  ModelRef   name ("name")
// Every text is required; `config` is optional (null counts as absent) in the
// object form, but needs an element (null allowed) in the array form
// ["openai", "gpt", null]. Nothing is validated: texts may be empty, `url`
// is not parsed and `config` (an expression tree by contract) is kept as
// plain JSON.
//
// Reading (`json_read`, model_config_ir.h reads the configurations):
//   - an object whose "type" member (anywhere) names the variant, the other
//     members being its fields, unknown ones ignored; or an array
//     [tag, fields...]. Messages:
//       "missing field `type`"                 ({} without "type", or [])
//       "duplicate field `type`"
//       "unknown variant `OpenAI`, expected one of `gemini`, `openai`,
//        `groq`, `custom`, `modelRef`"
//       "invalid type: integer `1`, expected variant identifier"
//       "invalid type: null, expected internally tagged enum ModelProviderIR"
//       "missing field `modelName`", "duplicate field `config`"
//       "invalid type: integer `3`, expected a string"
//       "invalid length 1, expected struct variant ModelProviderIR::OpenAI
//        with 2 elements"                        (short array form)
//       "invalid length 3, expected 2 elements in sequence"   (long one)
//   - From JSON text the tag must be a string. From kept-aside content (the
//     members of a named configuration) it may also be the variant index 0
//     to 4; 5 or more gives "invalid value: integer `5`, expected variant
//     index 0 <= i < 5".
//   - The errors about the variant's fields carry no position of their own;
//     the reader of the enclosing configuration places them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json_value.h"
#include "json/source.h"

namespace orvalin {

struct ModelProviderIR {
  struct Gemini {
    std::string model_name;           // "modelName"
    std::optional<JsonValue> config;  // "config"
  };
  struct OpenAI {
    std::string model_name;
    std::optional<JsonValue> config;
  };
  struct Groq {
    std::string model_name;
    std::optional<JsonValue> config;
  };
  struct Custom {
    std::string id;   // the key of the registered driver
    std::string url;  // the endpoint's base URL, passed on unchanged
    std::string model_name;
    std::optional<JsonValue> config;
  };
  struct ModelRef {
    std::string name;  // passed on to the evaluator as "ref"
  };

  using Kind = std::variant<Gemini, OpenAI, Groq, Custom, ModelRef>;
  static constexpr std::size_t kKindCount = std::variant_size_v<Kind>;

  // The JSON tag of each variant, by index.
  static constexpr std::array<std::string_view, kKindCount> kTags = {"gemini", "openai", "groq",
                                                                      "custom", "modelRef"};

  Kind kind;

  std::size_t index() const { return kind.index(); }
  std::string_view tag() const { return kTags[kind.index()]; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind); }

  // A deep copy (texts and `config` copied, object member order kept).
  ModelProviderIR clone() const { return *this; }
};

// The reader of a provider where `s` stands (see the file comment).
[[nodiscard]] JsonResult<void> json_read(Source& s, ModelProviderIR& out);

}  // namespace orvalin
