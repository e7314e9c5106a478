// Reader of the model provider choice (see model_provider_ir.h).
//
// The tag and the other members come from the JSON layer's tagged union
// reader; the variant's fields are then read from the kept-aside rest, so
// their errors carry no position and the enclosing reader places them.

#include "agent-definition/model_provider_ir.h"

#include <utility>

namespace orvalin {
namespace {

using P = ModelProviderIR;

constexpr TagSpec kProviderTag{"type", P::kTags, "internally tagged enum ModelProviderIR"};

// The three known providers share their shape.
template <class V>
JsonResult<void> read_known(Source& rest, std::string_view expected, ModelProviderIR& out) {
  V v;
  auto r = rest.read_record(expected, {field("modelName", v.model_name), field("config", v.config)});
  if (!r) return r;
  out.kind = std::move(v);
  return {};
}

}  // namespace

JsonResult<void> json_read(Source& s, ModelProviderIR& out) {
  JsonResult<Tagged> t = s.read_tagged(kProviderTag);
  if (!t) return std::unexpected(std::move(t.error()));
  Source rest = Source::of_content(t->rest);
  switch (t->index) {
    case 0:
      return read_known<P::Gemini>(rest, "struct variant ModelProviderIR::Gemini", out);
    case 1:
      return read_known<P::OpenAI>(rest, "struct variant ModelProviderIR::OpenAI", out);
    case 2:
      return read_known<P::Groq>(rest, "struct variant ModelProviderIR::Groq", out);
    case 3: {
      P::Custom v;
      auto r = rest.read_record("struct variant ModelProviderIR::Custom",
                                {field("id", v.id), field("url", v.url), field("modelName", v.model_name),
                                 field("config", v.config)});
      if (!r) return r;
      out.kind = std::move(v);
      return {};
    }
    default: {
      P::ModelRef v;
      auto r = rest.read_record("struct variant ModelProviderIR::ModelRef", {field("name", v.name)});
      if (!r) return r;
      out.kind = std::move(v);
      return {};
    }
  }
}

}  // namespace orvalin
