// Readers of the definition's member records: tools, custom intents, type
// declarations, components, workflows and helpers. Each is the record
// reader of the JSON layer with the record's key table in declaration order;
// what differs between records is which members are required, and in which
// form (see the record headers).

#include <utility>

#include "agent-definition/component_ir.h"
#include "agent-definition/expression_reader.h"
#include "agent-definition/helper_ir.h"
#include "agent-definition/tool_ir.h"
#include "agent-definition/type_decl_ir.h"

namespace orvalin {

// Name, description, params and returns have no modifier and are required. Only "examples" may be
// missing, and it then becomes an empty list.
JsonResult<void> json_read(Source& s, ToolIR& out) {
  return s.read_record("struct ToolIR", {
                                            field("name", out.name),
                                            field("description", out.description),
                                            field("params", out.params),
                                            field("returns", out.returns),
                                            field("examples", out.examples).or_default(),
                                        });
}

// The same shape as a tool without "params" and "returns": "fields" is required and "examples"
// defaults to empty.
JsonResult<void> json_read(Source& s, CustomIntentIR& out) {
  return s.read_record("struct CustomIntentIR", {
                                                    field("name", out.name),
                                                    field("description", out.description),
                                                    field("fields", out.fields),
                                                    field("examples", out.examples).or_default(),
                                                });
}

// The key "optional" is itself a required member here. Only "description" may be absent or null,
// and in the array form it may be left off the end as [type, optional].
JsonResult<void> json_read(Source& s, TypePropertyIR& out) {
  return s.read_record("struct TypePropertyIR", {
                                                    field("type", out.type),
                                                    field("optional", out.optional),
                                                    field("description", out.description).array_end_ok(),
                                                });
}

// The examples key is "@examples", at sign included. A plain "examples" key is not in the table
// and is skipped.
JsonResult<void> json_read(Source& s, TypeDeclIR& out) {
  return s.read_record("struct TypeDeclIR", {
                                                field("isOutput", out.is_output),
                                                field("properties", out.properties),
                                                field("@examples", out.examples).or_default(),
                                            });
}

// A one-element array [name] is accepted and leaves `params` none.
JsonResult<void> json_read(Source& s, ComponentActionTargetIR& out) {
  return s.read_record("struct ComponentActionTargetIR", {
                                                             field("name", out.name),
                                                             field("params", out.params).array_end_ok(),
                                                         });
}

namespace {
// Tag key "kind" with `ComponentChildrenIR::kTags`, so index 0 selects All and 1 selects Only.
constexpr TagSpec kChildrenTag{"kind", ComponentChildrenIR::kTags,
                               "internally tagged enum ComponentChildrenIR"};
}  // namespace

JsonResult<void> json_read(Source& s, ComponentChildrenIR& out) {
  JsonResult<Tagged> t = s.read_tagged(kChildrenTag);
  if (!t) return std::unexpected(std::move(t.error()));
  // The variant's fields are read from what follows the tag, through a separate source over the
  // kept content.
  Source rest = Source::of_content(t->rest);
  if (t->index == 0) {
    // No fields: object members are ignored, array elements refused.
    auto r = rest.read_record("struct variant ComponentChildrenIR::All", std::span<const Field>{});
    if (!r) return r;
    // `out` is changed only after the empty-field read succeeds.
    out.kind = ComponentChildrenIR::All{};
    return {};
  }
  // Reached only for index 1, the one other index `kTags` allows. The single required field is the
  // list of allowed child names.
  ComponentChildrenIR::Only only;
  auto r = rest.read_record("struct variant ComponentChildrenIR::Only", {field("components", only.components)});
  if (!r) return r;
  // As with All, `out` is assigned only on success, so a failed read leaves it untouched.
  out.kind = std::move(only);
  return {};
}

// "props" is required but takes any JSON value. Both optional members may be dropped from the end,
// so [name, props] is a complete array form.
JsonResult<void> json_read(Source& s, ComponentIR& out) {
  return s.read_record("struct ComponentIR", {
                                                 field("name", out.name),
                                                 field("props", out.props),
                                                 field("action", out.action).array_end_ok(),
                                                 field("children", out.children).array_end_ok(),
                                             });
}

// Required "returns" and "description" come after the defaulted "flowParams". In the array form
// the second slot therefore still belongs to "flowParams", even though an object may leave that
// key out.
JsonResult<void> json_read(Source& s, WorkflowIR& out) {
  return s.read_record("struct WorkflowIR", {
                                                field("flowName", out.flow_name),
                                                field("flowParams", out.flow_params).or_default(),
                                                field("returns", out.returns),
                                                field("description", out.description),
                                                field("body", out.body).or_default(),
                                                field("tools", out.tools).or_default(),
                                                field("examples", out.examples).or_default(),
                                            });
}

// Mirrors `AgentIR`'s modelConfig, input, output, context, tools and workflows entries, but
// "description" is required here. Keys such as "components" or "types" are not in this table, so a
// helper object skips them.
JsonResult<void> json_read(Source& s, HelperIR& out) {
  return s.read_record("struct HelperIR", {
                                              field("name", out.name),
                                              field("description", out.description),
                                              field("modelConfig", out.model_config).or_default(),
                                              field("input", out.input).array_end_ok(),
                                              field("output", out.output).array_end_ok(),
                                              field("context", out.context).array_end_ok(),
                                              field("tools", out.tools).or_default(),
                                              field("workflows", out.workflows).or_default(),
                                              field("customIntents", out.custom_intents).array_end_ok(),
                                              field("examples", out.examples).or_default(),
                                          });
}

}  // namespace orvalin
