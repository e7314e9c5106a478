// Debug text of expression trees (see ExpressionIR::fmt in expression.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/expression.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// Every text in the output goes through debug_quote, so map keys, string values and example-pair
// texts are all quoted the same way.
void put_text(std::string& out, std::string_view s) { out += debug_quote(s); }

// A plain JSON value: Null, Bool(..), Number(..), String(".."), Array [..],
// Object {"key": ..}. Containers are walked with an explicit stack, so a deep
// value cannot exhaust the call stack.
void put_json(std::string& out, const Json& root) {
  // One open array or object: `next` is the index of the element or entry to write next, and the
  // frame is popped once `next` reaches the container's size.
  struct Frame {
    const Json* container;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Writes a scalar in full, or writes the opening of a container and pushes a frame so that the
  // loop below writes its elements; it never calls itself.
  auto open = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: out += "Null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        out += "Number(";
        // Floats go through format_float; unsigned integers are read as uint64 so values above the
        // int64 range print exactly, and the rest are read as int64.
        if (v.is_number_float()) {
          format_float(v.get<double>(), out);
        } else if (v.is_number_unsigned()) {
          out += std::to_string(v.get<std::uint64_t>());
        } else {
          out += std::to_string(v.get<std::int64_t>());
        }
        out += ')';
        return;
      case Json::value_t::string:
        out += "String(";
        put_text(out, v.get_ref<const std::string&>());
        out += ')';
        return;
      case Json::value_t::array:
        out += "Array [";
        // The frame holds a pointer into `root`, so `root` must stay alive and unchanged for the
        // whole call.
        stack.push_back({&v});
        return;
      case Json::value_t::object:
        out += "Object {";
        stack.push_back({&v});
        return;
      default:  // binary and discarded values never come out of the reader
        out += "Null";
        return;
    }
  };
  // A scalar root is written in full here and leaves the stack empty, so the loop never runs.
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Json& c = *f.container;
    // Example: [1, [2]] writes "Array [", then "Number(1)", ", ", "Array [", "Number(2)". Then "]"
    // is written when the inner frame's `next` reaches 1, and a final "]" when the outer one
    // reaches 2.
    if (f.next == c.size()) {
      out += c.is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    // The separator goes before every element of a container except its first.
    if (f.next != 0) out += ", ";
    // `next` is advanced before `open` runs, because a push inside `open` can reallocate the stack
    // and leave `f` dangling.
    std::size_t i = f.next++;
    if (c.is_array()) {
      open(c[i]);
    } else {
      // ordered_json's object is a vector of entries, so it can be indexed.
      const auto& entry = *(c.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
      put_text(out, entry.first);
      out += ": ";
      open(entry.second);  // may push, invalidating `f`
    }
  }
}

// These overloads let Fields and the list writer print any field type. Nested expressions print
// through fmt, which recurses once per nesting level, unlike the stack walk used for JSON values.
void put(std::string& out, const std::string& s) { put_text(out, s); }
void put(std::string& out, const JsonValue& v) {
  out += "JsonValue(";
  put_json(out, v.value);
  out += ')';
}
void put(std::string& out, const ExpressionIR& e) { e.fmt(out); }
// A boxed child prints as the expression it holds, with no mark of the box.
void put(std::string& out, const Box<ExpressionIR>& e) { e->fmt(out); }
void put(std::string& out, const ExamplePairIR& p) {
  out += "ExamplePairIR { user: ";
  put_text(out, p.user);
  out += ", assistant: ";
  put_text(out, p.assistant);
  out += " }";
}
// A list prints as [a, b] using the overload for its element type; an empty list prints as [].
template <class T>
void put(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    put(out, list[i]);
  }
  out += ']';
}
// A map prints in its stored order as {key: value, ...}, with each key quoted by put_text and each
// value written by fmt.
void put(std::string& out, const ExpressionIR::Map& map) {
  out += '{';
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (i != 0) out += ", ";
    put_text(out, map[i].first);
    out += ": ";
    map[i].second.fmt(out);
  }
  out += '}';
}

// Writes "name: value" pairs joined by ", ".
struct Fields {
  // The output string is borrowed. `first` puts the ", " only between pairs, so the first pair
  // starts right after the kind's opening brace.
  std::string& out;
  bool first = true;
  // Returning *this lets calls chain, as in f("left", ..)("op", ..)("right", ..), which writes the
  // pairs in call order.
  template <class T>
  Fields& operator()(std::string_view name, const T& value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    put(out, value);
    return *this;
  }
};

using E = ExpressionIR;

// Each overload lists one kind's fields in declaration order under the reader's key names, except
// that If and InlineIf print else_block where the JSON key is "else".
void fields(Fields f, const E::Literal& k) { f("value", k.value); }
void fields(Fields f, const E::VarRef& k) { f("value", k.value); }
void fields(Fields f, const E::MemberAccess& k) { f("object", k.object)("properties", k.properties); }
void fields(Fields f, const E::IndexAccess& k) { f("object", k.object)("index", k.index); }
void fields(Fields f, const E::Parts& k) { f("value", k.value); }
void fields(Fields f, const E::Template& k) { f("value", k.value); }
void fields(Fields f, const E::Object& k) { f("value", k.value); }
void fields(Fields f, const E::Array& k) { f("value", k.value); }
void fields(Fields f, const E::InlinePrompt& k) { f("parts", k.parts); }
void fields(Fields f, const E::PromptRef& k) {
  f("name", k.name)("params", k.params)("args", k.args)("value", k.value);
}
void fields(Fields f, const E::PromptExamples& k) { f("examples", k.examples); }
void fields(Fields f, const E::SchemaDirective& k) { f("path", k.path); }
void fields(Fields f, const E::InlineIf& k) {
  f("condition", k.condition)("then", k.then)("else_block", k.else_block);
}
void fields(Fields f, const E::If& k) {
  f("condition", k.condition)("then", k.then)("else_block", k.else_block);
}
void fields(Fields f, const E::Return& k) { f("value", k.value); }
void fields(Fields f, const E::VariableDeclaration& k) { f("name", k.name)("value", k.value); }
void fields(Fields f, const E::Assign& k) { f("variable", k.variable)("value", k.value); }
void fields(Fields f, const E::Parallel& k) { f("body", k.body); }
void fields(Fields f, const E::Transfer& k) { f("target", k.target)("mode", k.mode); }
void fields(Fields f, const E::FunctionCall& k) { f("value", k.value)("args", k.args); }
void fields(Fields f, const E::HelperCall& k) { f("value", k.value)("args", k.args); }
void fields(Fields f, const E::PromptCall& k) { f("value", k.value)("args", k.args); }
void fields(Fields f, const E::ContextRef& k) { f("property", k.property); }
void fields(Fields f, const E::BinaryOp& k) { f("left", k.left)("op", k.op)("right", k.right); }
void fields(Fields f, const E::Expression& k) { f("value", k.value); }

}  // namespace

// std::visit picks the fields overload for whichever kind the variant holds. Its pairs are placed
// between " { " and " }" after name().
void ExpressionIR::fmt(std::string& out) const {
  out += name();
  out += " { ";
  std::visit([&](const auto& k) { fields(Fields{out}, k); }, kind);
  out += " }";
}

// fmt only appends, so it can write several nodes into one buffer; this wrapper starts from an
// empty string.
std::string ExpressionIR::debug_text() const {
  std::string out;
  fmt(out);
  return out;
}

}  // namespace orvalin
