// A small evaluator of the expression language that message rules are written in: the subset our
// schemas use, checked against the message type when compiled, so a typo in a schema fails when
// the validator first meets the type rather than on some request.
//
// Supported: literals (int, uint with suffix u, double, string, bytes b"", true, false, null),
// lists [a, b], the variable `this`, field selection, indexing, the operators ! - * / % + - < <=
// > >= == != in && || ?:, has(x.f), size(), the macros all, exists, exists_one, filter and map,
// and the functions startsWith, endsWith, contains, matches (RE2), int, uint, double, string.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::validate::cel {

struct Node;

// The outcome of a rule: whether it holds and, when the expression gave a non-empty string, that
// string (the expression's own account of the breach).
struct Verdict {
  bool holds = true;
  std::string text;
};

// A compiled expression whose `this` is a message of one type. Immutable; safe to evaluate from
// several threads at once.
class Program {
 public:
  // Fails with a message naming the position and the problem for syntax the evaluator does not
  // support, for unknown functions, and for fields the type does not have.
  static base::Result<Program> Compile(std::string_view expression,
                                       const google::protobuf::Descriptor* this_type);

  // Evaluates the expression with `this` bound to `self` (a message of the compiled type). A
  // result that is neither a bool nor a string, or a failure while evaluating (such as a
  // division by zero), is an error.
  base::Result<Verdict> Eval(const google::protobuf::Message& self) const;

  const std::string& expression() const { return expression_; }

 private:
  Program() = default;
  std::string expression_;
  std::shared_ptr<const Node> root_;
  int slots_ = 0;  // comprehension variables
};

}  // namespace ostrel::validate::cel
