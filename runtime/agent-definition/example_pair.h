// `ExamplePairIR`: one example exchange of a prompt-examples expression.
//
// Read as the record "struct ExamplePairIR" with the keys "user" and
// "assistant", both required strings, from an object (other keys ignored, a
// key given twice: "duplicate field `user`") or from an array of the two
// texts ("invalid length 1, expected struct ExamplePairIR with 2 elements";
// from kept-aside content, more than two: "invalid length 3, expected 2
// elements in sequence"). Any other value: "invalid type: {found}, expected
// struct ExamplePairIR".
#pragma once

#include <string>

#include "json/source.h"

namespace orvalin {

struct ExamplePairIR {
  std::string user;
  std::string assistant;
};

inline JsonResult<void> json_read(Source& s, ExamplePairIR& out) {
  return s.read_record("struct ExamplePairIR",
                       {field("user", out.user), field("assistant", out.assistant)});
}

}  // namespace orvalin
