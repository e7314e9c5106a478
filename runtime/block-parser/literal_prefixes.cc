// Which prefixes of a text read as an object literal, in one pass.
//
// The object-literal reader of ts_object.cc is run here as a pushdown
// machine fed one token at a time, so that at the end of every line the
// machine can be asked what the reader would make of the text cut there.
// A text cut after line k has the same tokens as the whole text up to that
// line's end, except a double-quoted literal that runs on past it (the cut
// text ends it early); the reader then sees a closing brace (when the
// braces were left out) and the end. Those few tokens are played on a copy
// of the machine, which is as deep as the text nests at that point.
#include <cstdint>
#include <vector>

#include "block-parser/internal/grammar_trace.h"
#include "block-parser/internal/tokenizer.h"
#include "block-parser/ts_object.h"

namespace orvalin::grammar_trace {
namespace {

bool is_word_token(TokenKind k) {
  return k == TokenKind::Identifier || k == TokenKind::NumberLiteral || k == TokenKind::BooleanLiteral ||
         k == TokenKind::Null;
}

enum class FrameKind : std::uint8_t {
  Value,    // one value is expected
  Entries,  // the entries of an object or of a call's arguments
  Array,
  Word,     // bare words after their first identifier
};

enum class EntryStep : std::uint8_t { Key, Equals, Value };
enum class WordStep : std::uint8_t { First, Loop, Pending };

struct Frame {
  FrameKind kind;
  bool call = false;  // Entries: closed by ")" rather than "}"
  EntryStep entry = EntryStep::Key;
  WordStep word = WordStep::First;
};

class Machine {
 public:
  // `braceless`: the entries of an object whose braces are left out, read up
  // to the end (a "}" is played at the end); else one value.
  Machine(bool braceless, int depth) : depth_(depth) {
    if (braceless) {
      push(Frame{FrameKind::Entries});
    } else {
      stack_.push_back(Frame{FrameKind::Value});
    }
  }

  // Feeds one token of the text; false once the reading failed.
  bool feed(TokenKind t) {
    if (failed_ || done_) return !failed_;
    step(t);
    return !failed_;
  }

  bool failed() const { return failed_; }
  bool done() const { return done_; }

 private:
  void push(Frame f) {
    if (f.kind == FrameKind::Entries || f.kind == FrameKind::Array) {
      if (++depth_ > kMaxBodyNesting) {
        failed_ = true;
        return;
      }
    }
    stack_.push_back(f);
  }

  void pop() {
    if (stack_.back().kind == FrameKind::Entries || stack_.back().kind == FrameKind::Array) --depth_;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;  // what follows is not read
  }

  // Processes token `t` as the reader's current token.
  void step(TokenKind t) {
    while (!failed_ && !done_) {
      Frame& f = stack_.back();
      switch (f.kind) {
        case FrameKind::Value:
          stack_.pop_back();
          switch (t) {
            case TokenKind::StringLiteral:
            case TokenKind::NumberLiteral:
            case TokenKind::BooleanLiteral:
            case TokenKind::Null:
              if (stack_.empty()) done_ = true;
              return;
            case TokenKind::OpenBracket:
              push(Frame{FrameKind::Array});
              return;
            case TokenKind::OpenBrace:
              push(Frame{FrameKind::Entries});
              return;
            case TokenKind::Identifier:
              stack_.push_back(Frame{FrameKind::Word});
              return;
            default:
              failed_ = true;
              return;
          }
        case FrameKind::Array:
          if (t == TokenKind::CloseBracket) {
            pop();
            return;
          }
          if (t == TokenKind::Eof) {
            pop();
            continue;
          }
          if (t == TokenKind::Comma) return;
          stack_.push_back(Frame{FrameKind::Value});
          continue;
        case FrameKind::Entries:
          switch (f.entry) {
            case EntryStep::Key:
              if (t == (f.call ? TokenKind::CloseParen : TokenKind::CloseBrace)) {
                pop();
                return;
              }
              if (t == TokenKind::Eof) {
                pop();
                continue;
              }
              if (t == TokenKind::Comma) return;
              if (t == TokenKind::Identifier || t == TokenKind::StringLiteral) {
                f.entry = EntryStep::Equals;
                return;
              }
              failed_ = true;
              return;
            case EntryStep::Equals:
              if (t == TokenKind::Equals) {
                f.entry = EntryStep::Value;
                return;
              }
              failed_ = true;
              return;
            case EntryStep::Value:
              f.entry = EntryStep::Key;
              stack_.push_back(Frame{FrameKind::Value});
              continue;
          }
          return;
        case FrameKind::Word:
          switch (f.word) {
            case WordStep::First:
              if (t == TokenKind::OpenParen) {
                stack_.pop_back();
                Frame call{FrameKind::Entries};
                call.call = true;
                push(call);
                return;
              }
              f.word = WordStep::Loop;
              continue;
            case WordStep::Loop:
              if (is_word_token(t)) {
                // An identifier joins the words unless "=" follows it.
                if (t == TokenKind::Identifier) f.word = WordStep::Pending;
                return;
              }
              pop();
              continue;
            case WordStep::Pending:
              if (t == TokenKind::Equals) {
                // The held identifier was the next key: the words end
                // before it, and the reader meets it, then "=".
                pop();
                step(TokenKind::Identifier);
                continue;
              }
              f.word = WordStep::Loop;
              continue;
          }
          return;
      }
    }
  }

  std::vector<Frame> stack_;
  int depth_;
  bool failed_ = false;
  bool done_ = false;
};

}  // namespace

std::vector<bool> literal_prefixes(std::string_view text, const std::vector<std::size_t>& cuts, bool braceless,
                                   int depth) {
  std::vector<bool> out(cuts.size(), false);
  Machine machine(braceless, depth);
  Tokenizer tokenizer(text);
  Token token = tokenizer.next_token();
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::size_t cut = cuts[i];
    // Tokens that end by the cut are the same in the cut text.
    while (token.kind != TokenKind::Eof && token.end <= cut && !machine.failed() && !machine.done()) {
      machine.feed(token.kind);
      token = tokenizer.next_token();
    }
    if (machine.failed()) break;  // so do all longer prefixes
    if (machine.done()) {
      for (std::size_t j = i; j < cuts.size(); ++j) out[j] = true;
      break;
    }
    Machine end = machine;
    // A token that starts before the cut and ends after it can only be a
    // double-quoted literal, which the cut text ends early.
    if (token.kind != TokenKind::Eof && token.begin < cut) end.feed(TokenKind::StringLiteral);
    if (braceless) end.feed(TokenKind::CloseBrace);
    end.feed(TokenKind::Eof);
    out[i] = !end.failed();
  }
  return out;
}

}  // namespace orvalin::grammar_trace
