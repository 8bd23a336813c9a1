// Checks protobuf messages against the buf.validate rules declared in their schema (field,
// oneof and message options of proto/buf/validate/validate.proto), through reflection.
//
//   validate::Validator validator;                  // one per process; share it
//   if (auto s = validator.Validate(request); !s) return s;  // InvalidArgument + Violations
//
// Rules of a message type are compiled once, on the first message of that type, and reused
// from every thread. A schema whose rules cannot be compiled (a rule of the wrong kind for its
// field, a bad pattern, an unsupported expression, a rule kind it does not know) fails every
// check of that type with an error of kind kBadRules, never with a verdict. Plans are kept by
// descriptor: the descriptors of checked messages must outlive the validator.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "buf/validate/validate.pb.h"

namespace ostrel::validate {

// The schema's rules for a message type cannot be compiled.
inline constexpr base::ErrorKind kBadRules{"invalid validation rules"};
// A message breaks its schema's rules (the cause behind Validate's refusal).
inline constexpr base::ErrorKind kInvalid{"message breaks validation rules"};

class Validator {
 public:
  Validator();
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Every rule that `message` breaks, in schema order (map entries by key; empty when it breaks
  // none); an error of kind kBadRules when its type's rules do not compile, or a plain error
  // when a rule's expression fails while evaluated.
  base::Result<buf::validate::Violations> Check(const google::protobuf::Message& message) const;

  // Nothing when `message` keeps every rule. Otherwise an RPC error with code InvalidArgument,
  // the message ViolationsText(), and one detail: the buf.validate.Violations in binary form;
  // its cause, of kind kInvalid, carries the same text. Errors of Check pass unchanged.
  base::Status Validate(const google::protobuf::Message& message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of a refusal: the first violation as "field.path: message [rule_id]", followed by
// ", and N more violation(s)" when there are more.
std::string ViolationsText(const buf::validate::Violations& violations);

// One violation as "field.path: message [rule_id]" (the path and ": " left out when empty).
std::string ViolationText(const buf::validate::Violation& violation);

// The text form of a field path: names joined by ".", list indexes as [0], map keys as ["key"]
// or [7].
std::string PathText(const buf::validate::FieldPath& path);

}  // namespace ostrel::validate
