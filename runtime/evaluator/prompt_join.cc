// Joining evaluated prompt parts into one text.
//
// Two rules besides concatenation: a literal written over several lines
// loses the indentation it has in the definition's source, and an inline
// section (schema directive, inline conditional, conditional statement) eats
// the blanks and tabs that end the text in front of it, so that "Hi {{x}}"
// with an empty section does not leave a dangling blank.
#include <string>
#include <string_view>
#include <vector>

#include "evaluator/evaluator.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace orvalin {
namespace {

bool is_blank_line(std::string_view line) { return text::trim(line).empty(); }

std::size_t leading_blanks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// Whether byte `w` of `line` starts a character (or is its end); decoding
// from the front keeps this exact for any bytes.
bool is_char_boundary(std::string_view line, std::size_t w) {
  std::size_t pos = 0;
  while (pos < w) pos += text::decode_char(line, pos).size;
  return pos == w;
}

// Appends the normalised form of a literal text holding a line feed.
void append_normalised(std::string_view literal, std::string& out) {
  std::string expanded;
  expanded.reserve(literal.size());
  for (char c : literal) {
    if (c == '\t') {
      expanded += "    ";
    } else {
      expanded += c;
    }
  }
  const std::string_view t = expanded;

  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < t.size()) {
    std::size_t lf = t.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(t.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && t[end - 1] == '\r') --end;
    lines.push_back(t.substr(start, end - start));
    start = lf + 1;
  }
  if (lines.empty()) return;  // not reached: the literal holds a line feed

  if (lines.size() == 1) {
    out += text::trim_start(lines[0]);
    return;
  }

  std::size_t width = 0;
  bool found = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_blank_line(lines[i])) continue;
    std::size_t n = leading_blanks(lines[i]);
    if (!found || n < width) width = n;
    found = true;
  }

  const std::size_t literal_start = out.size();
  out += text::trim_start(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    out += '\n';
    if (line.size() < width || !is_char_boundary(line, width)) {
      out += text::trim_start(line);
    } else {
      out += line.substr(width);
    }
  }
  if (t.ends_with('\n') && (out.size() == literal_start || out.back() != '\n')) out += '\n';
}

bool cuts_blanks_before(const ExpressionIR& node) {
  return node.is<ExpressionIR::SchemaDirective>() || node.is<ExpressionIR::InlineIf>() ||
         node.is<ExpressionIR::If>();
}

}  // namespace

std::string Evaluator::value_to_prompt_string(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get_ref<const std::string&>();
  return write_compact(value);
}

std::string Evaluator::join_prompt_parts(std::span<const PromptPart> parts) {
  std::string out;
  std::string scratch;
  for (const PromptPart& part : parts) {
    std::string_view t;
    if (part.value.is_string()) {
      t = part.value.get_ref<const std::string&>();
    } else if (!part.value.is_null()) {
      scratch = write_compact(part.value);
      t = scratch;
    }
    const ExpressionIR& node = *part.node;
    if (cuts_blanks_before(node)) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += t;
    } else if (node.is<ExpressionIR::Literal>() && t.find('\n') != std::string_view::npos) {
      append_normalised(t, out);
    } else {
      out += t;
    }
  }
  return out;
}

}  // namespace orvalin
