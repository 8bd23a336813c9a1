/*
 * Checks protobuf messages against the rules their schemas declare through buf.validate options,
 * in two stages. When a message type is first seen, Validator::Impl::Plan has a Compiler turn its
 * options into a MessagePlan, with plans for the message types below it, and keeps the result, or
 * the error, under the type's descriptor. Check then walks the message by reflection through
 * CheckMessage, CheckField and CheckValue, which share one Run holding the current path and the
 * violations found so far. Validate wraps Check and turns violations into one error. Plans and
 * descriptors refer to each other by raw pointer, so a descriptor pool must outlive the Validator
 * that has seen its types, and a published plan must not change.
 */
#include "validate/validator.h"

#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "validate/cat.h"
#include "validate/cel.h"
#include "validate/formats.h"

namespace ostrel::validate {
namespace {

namespace pb = google::protobuf;
namespace bv = buf::validate;

// ---- Paths ---------------------------------------------------------------------------------

// One step from the validated message down to the value being checked.
struct Step {
  // Only kField and kOneof add an element to the reported path. kIndex and kKey put a subscript on
  // the element before them, so they must come right after the kField step of their list or map.
  enum Kind { kField, kIndex, kKey, kOneof };
  Kind kind = kField;
  const pb::FieldDescriptor* field = nullptr;  // kField; for kIndex and kKey, the list or map
  const pb::OneofDescriptor* oneof = nullptr;
  // Position in the list, counted from 0; read for kIndex alone.
  uint64_t index = 0;
  // kKey: the map key, by the key field's type.
  int64_t int_key = 0;
  // Both 32-bit and 64-bit unsigned keys land here, as both signed widths land in int_key.
  uint64_t uint_key = 0;
  bool bool_key = false;
  // A view, not a copy: it points into the map entry or into the scratch string given to KeyStep,
  // and both must stay unchanged until the step is popped.
  std::string_view string_key;
};

// The cast of the type holds because the descriptor's enum and the one in descriptor.proto use the
// same numbers. `f` must not be null.
void AppendElement(bv::FieldPath& path, const pb::FieldDescriptor* f) {
  bv::FieldPathElement* e = path.add_elements();
  e->set_field_number(f->number());
  e->set_field_name(std::string(f->name()));
  e->set_field_type(static_cast<google::protobuf::FieldDescriptorProto::Type>(f->type()));
}

// Turns the steps into the form that is reported. The steps kField(items), kIndex(2), kField(name)
// give two elements, items with index 2 and then name, which PathText prints as items[2].name.
bv::FieldPath BuildPath(const std::vector<Step>& steps) {
  bv::FieldPath path;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kField:
        AppendElement(path, s.field);
        break;
      case Step::kOneof:
        // A oneof has no field number or type of its own, so its element carries a name only.
        path.add_elements()->set_field_name(std::string(s.oneof->name()));
        break;
      case Step::kIndex:
        // Edits the last element instead of adding one; with no element before it there would be
        // nothing to edit.
        path.mutable_elements()->rbegin()->set_index(s.index);
        break;
      case Step::kKey: {
        // The key and value types are set beside the key itself, since the subscript holds just a
        // bool, a string, a signed or an unsigned integer and does not tell, say, sint32 from
        // int32.
        bv::FieldPathElement* e = &*path.mutable_elements()->rbegin();
        const pb::FieldDescriptor* key = s.field->message_type()->map_key();
        const pb::FieldDescriptor* value = s.field->message_type()->map_value();
        e->set_key_type(static_cast<pb::FieldDescriptorProto::Type>(key->type()));
        e->set_value_type(static_cast<pb::FieldDescriptorProto::Type>(value->type()));
        switch (key->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_BOOL:
            e->set_bool_key(s.bool_key);
            break;
          case pb::FieldDescriptor::CPPTYPE_STRING:
            e->set_string_key(std::string(s.string_key));
            break;
          case pb::FieldDescriptor::CPPTYPE_UINT32:
          case pb::FieldDescriptor::CPPTYPE_UINT64:
            e->set_uint_key(s.uint_key);
            break;
          // The signed key types, 32-bit and 64-bit, are what remains for this branch.
          default:
            e->set_int_key(s.int_key);
            break;
        }
        break;
      }
    }
  }
  return path;
}

// ---- A run ---------------------------------------------------------------------------------

// A rule as reported: its id and where it sits in FieldRules.
struct RuleRef {
  // For example int32.gt_lt, or string.min_len. It is fixed when the plan is made, so that a check
  // only copies it into a violation.
  std::string id;
  bv::FieldPath path;
};

// The state of one Check call, handed by reference through the whole walk. Code that pushes a step
// must pop it before it returns, or later violations would be reported under the wrong field.
struct Run {
  std::vector<Step> path;
  // Not owned: it points to the result being built in Validator::Check.
  bv::Violations* out;
  // Holds the first such rule only. Once it is set, Check returns an error and the violations
  // gathered in `out` are dropped.
  std::optional<base::Error> failure;  // a rule that could not be evaluated

  // Records a violation at the current path. At the top of the message the path is empty and the
  // field is left unset, and a null or empty `rule` leaves the rule path unset, as for expression
  // rules and oneofs. `for_key` marks a violation of a map's key, which otherwise has the same
  // path as one of the value under that key.
  void Violate(std::string_view rule_id, std::string message, const bv::FieldPath* rule,
               bool for_key) {
    bv::Violation* v = out->add_violations();
    // The path is built only here, so a value that keeps its rules costs no more than pushing and
    // popping steps.
    if (!path.empty()) *v->mutable_field() = BuildPath(path);
    if (rule != nullptr && rule->elements_size() > 0) *v->mutable_rule() = *rule;
    v->set_rule_id(std::string(rule_id));
    if (!message.empty()) v->set_message(std::move(message));
    if (for_key) v->set_for_key(true);
  }
  void Violate(const RuleRef& r, std::string message, bool for_key) {
    Violate(r.id, std::move(message), &r.path, for_key);
  }
};

// ---- Formatting as the reference validator words its messages -------------------------------

std::string FormatNumber(double v) {
  // NaN and the infinities are named by hand because std::to_chars would write them as nan and
  // inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Without a format or precision, std::to_chars gives the shortest text that reads back as the
  // same double: 0.1 gives 0.1, not a long row of digits. The longest such text is 24 characters,
  // so the buffer is large enough.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}
std::string FormatNumber(float v) { return FormatNumber(static_cast<double>(v)); }
// The overloads cover exactly the four types NumericChecks is used with. A plain 32-bit integer
// would match none of them exactly, and the call would be ambiguous, so widen it first.
std::string FormatNumber(int64_t v) { return std::to_string(v); }
std::string FormatNumber(uint64_t v) { return std::to_string(v); }

// The values 1, 2 and 3 give [1, 2, 3], and an empty list gives []. `format` turns one value into
// text.
template <typename T, typename F>
std::string FormatList(const std::vector<T>& values, F format) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += format(values[i]);
  }
  return out + "]";
}

// Two lower-case digits a byte, high half first: the byte 10 gives 0a.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte of 128 or more would be negative and the
  // shifted value would index before the start of kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Counts the characters of UTF-8 text by leaving out continuation bytes, whose top two bits are
// 10. For é, stored as C3 A9, C3 is counted and A9 is not, which gives 1. The text is not checked
// for being valid UTF-8.
int64_t CodePoints(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- Rule paths ----------------------------------------------------------------------------

// Appends the element of a rules message's field, by name, to a copy of `base`.
bv::FieldPath RulePath(const bv::FieldPath& base, const pb::Descriptor* rules,
                       std::string_view name) {
  // Copying lets one base serve many rules: from the base int32, the names gt and lt give int32.gt
  // and int32.lt. `name` must be a field of `rules`, since the result of the lookup is used as it
  // is.
  bv::FieldPath p = base;
  AppendElement(p, rules->FindFieldByName(std::string(name)));
  return p;
}

// The id is passed apart from the name because the two can differ: a range has an id built from
// both bounds, such as int32.gt_lt, while its path ends in one field, gt.
RuleRef MakeRule(const bv::FieldPath& base, const pb::Descriptor* rules, std::string_view name,
                 std::string id) {
  return RuleRef{std::move(id), RulePath(base, rules, name)};
}

// ---- Checks of one kind of value ------------------------------------------------------------

template <typename T>
struct NumericChecks {
  // The proto type's name, not that of T: the plans for int32 and sint32 both use int64_t but
  // report different ids.
  std::string type;  // "int32", "float", ...
  std::optional<T> const_value;
  RuleRef const_rule;
  // One end of the range. `exclusive` is true for gt and lt, where the bound itself is refused,
  // and false for gte and lte.
  struct Bound {
    bool exclusive;
    T value;
  };
  std::optional<Bound> lower, upper;
  RuleRef range_rule;  // id chosen from the bounds that are set, path of the lower (else upper)
  std::string range_message;
  // An empty `in` means there is no such rule, not that no value is allowed.
  std::vector<T> in, not_in;
  RuleRef in_rule, not_in_rule;
  bool finite = false;
  RuleRef finite_rule;

  // Runs all the checks without stopping at the first that fails, so one value can give several
  // violations. The Run type is written validate::Run because inside this struct the plain name
  // means this method.
  void Run(T v, validate::Run& run, bool for_key) const {
    if (const_value && !(v == *const_value)) {
      run.Violate(const_rule, "must equal " + FormatNumber(*const_value), for_key);
    }
    if (lower || upper) {
      // Comparisons with NaN are false, so neither `below` nor `above` would catch it. It is found
      // apart and breaks any range. The std::isnan call is compiled for floating-point types only.
      bool nan = false;
      if constexpr (std::is_floating_point_v<T>) nan = std::isnan(v);
      // These read `lower` and `upper` without looking whether they are set, so each may be called
      // only in a branch where its bound exists.
      auto below = [&] { return lower->exclusive ? v <= lower->value : v < lower->value; };
      auto above = [&] { return upper->exclusive ? v >= upper->value : v > upper->value; };
      bool fail;
      if (lower && upper) {
        // With the upper bound at or over the lower one, the value must lie between them. With the
        // bounds the other way round, the range is what lies outside: for gt 10 and lt 5, the
        // value 7 is both `below` 10 and `above` 5 and fails, while 12 is only `above` and passes.
        fail = upper->value >= lower->value ? (nan || above() || below())
                                            : (nan || (above() && below()));
      } else if (lower) {
        fail = nan || below();
      } else {
        fail = nan || above();
      }
      if (fail) run.Violate(range_rule, range_message, for_key);
    }
    // NaN equals no list entry, so it fails any `in` list and passes any `not_in` list.
    if (!in.empty() && std::find(in.begin(), in.end(), v) == in.end()) {
      run.Violate(in_rule, "must be in list " + FormatList(in, [](T x) { return FormatNumber(x); }),
                  for_key);
    }
    if (std::find(not_in.begin(), not_in.end(), v) != not_in.end()) {
      run.Violate(not_in_rule,
                  "must not be in list " + FormatList(not_in, [](T x) { return FormatNumber(x); }),
                  for_key);
    }
    if constexpr (std::is_floating_point_v<T>) {
      if (finite && !std::isfinite(v)) run.Violate(finite_rule, "must be finite", for_key);
    }
  }
};

// Reads a numeric field of a rules message as T.
template <typename T>
T ReadNumber(const pb::Message& m, const pb::FieldDescriptor* f, int index = -1) {
  // An index of -1, the default, reads a singular field; 0 or more reads that item of a repeated
  // one. The caller picks a T that holds the field's type without loss, such as int64_t for int32.
  const pb::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return static_cast<T>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return static_cast<T>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return static_cast<T>(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return static_cast<T>(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return static_cast<T>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return static_cast<T>(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    default:
      return T{};
  }
}

// Numeric rules of any of the twelve numeric rule messages, which share their field names.
template <typename T>
NumericChecks<T> CompileNumeric(const pb::Message& rules, std::string type,
                                const bv::FieldPath& base) {
  // The fields are found by name through reflection, so one body serves rule messages that have no
  // common base class of their own. FindFieldByName gives null for a name that a message lacks,
  // which only the lookup of finite allows for.
  const pb::Descriptor* d = rules.GetDescriptor();
  const pb::Reflection* r = rules.GetReflection();
  NumericChecks<T> c;
  c.type = type;
  auto field = [&](const char* name) { return d->FindFieldByName(name); };
  // HasField tells a rule that was set to 0 from one that was not set, so const 0 is still
  // checked.
  if (r->HasField(rules, field("const"))) {
    c.const_value = ReadNumber<T>(rules, field("const"));
    c.const_rule = MakeRule(base, d, "const", type + ".const");
  }
  std::string lower_kind, upper_kind;
  for (const char* name : {"gt", "gte"}) {
    if (r->HasField(rules, field(name))) {
      // The third character tells the two names apart: in gt it is the terminating zero, so the
      // bound is exclusive, and in gte it is the letter e.
      c.lower =
          typename NumericChecks<T>::Bound{name[2] == '\0', ReadNumber<T>(rules, field(name))};
      lower_kind = name;
    }
  }
  for (const char* name : {"lt", "lte"}) {
    if (r->HasField(rules, field(name))) {
      c.upper =
          typename NumericChecks<T>::Bound{name[2] == '\0', ReadNumber<T>(rules, field(name))};
      upper_kind = name;
    }
  }
  // The two texts read the bounds when called, so they may be used only after the loops above and
  // for a bound that is set.
  auto lo_text = [&] {
    return (c.lower->exclusive ? "greater than " : "greater than or equal to ") +
           FormatNumber(c.lower->value);
  };
  auto hi_text = [&] {
    return (c.upper->exclusive ? "less than " : "less than or equal to ") +
           FormatNumber(c.upper->value);
  };
  if (c.lower && c.upper) {
    // This must be the same comparison as in NumericChecks::Run, or the id and message would
    // describe another range than the one checked. For int32, gt 1 with lt 9 gives int32.gt_lt and
    // "must be greater than 1 and less than 9", while gt 9 with lt 1 gives int32.gt_lt_exclusive
    // and "must be greater than 9 or less than 1".
    bool normal = c.upper->value >= c.lower->value;
    c.range_rule =
        MakeRule(base, d, lower_kind,
                 type + "." + lower_kind + "_" + upper_kind + (normal ? "" : "_exclusive"));
    c.range_message = "must be " + lo_text() + (normal ? " and " : " or ") + hi_text();
  } else if (c.lower) {
    c.range_rule = MakeRule(base, d, lower_kind, type + "." + lower_kind);
    c.range_message = "must be " + lo_text();
  } else if (c.upper) {
    c.range_rule = MakeRule(base, d, upper_kind, type + "." + upper_kind);
    c.range_message = "must be " + hi_text();
  }
  for (int i = 0; i < r->FieldSize(rules, field("in")); ++i) {
    c.in.push_back(ReadNumber<T>(rules, field("in"), i));
  }
  for (int i = 0; i < r->FieldSize(rules, field("not_in")); ++i) {
    c.not_in.push_back(ReadNumber<T>(rules, field("not_in"), i));
  }
  // Made even when the lists are empty, which does no harm: Run uses them only after a list has
  // decided against a value.
  c.in_rule = MakeRule(base, d, "in", type + ".in");
  c.not_in_rule = MakeRule(base, d, "not_in", type + ".not_in");
  // Only some of the rule messages have this field, so a null descriptor here is normal and means
  // there is no such rule.
  if (const pb::FieldDescriptor* f = field("finite"); f && r->GetBool(rules, f)) {
    c.finite = true;
    c.finite_rule = MakeRule(base, d, "finite", type + ".finite");
  }
  return c;
}

// One format check of a string, as a row of kWellKnown. CompileString picks the row by comparing
// `name` with the name of the rule that is set.
struct WellKnown {
  bool (*check)(std::string_view);
  const char* name;     // the rule's field name, and the id's suffix
  const char* message;  // for a value that is not of the form
  const char* empty;    // for an empty value; nullptr when empty values are checked like others
};

// A row with nullptr as its last member sends empty text to its check like any other value, which
// suits uri_ref, since an empty URI reference is valid. The other rows report empty text with a
// message and an id of their own.
constexpr WellKnown kWellKnown[] = {
    {IsEmail, "email", "must be a valid email address",
     "value is empty, which is not a valid email address"},
    {IsHostname, "hostname", "must be a valid hostname",
     "value is empty, which is not a valid hostname"},
    {[](std::string_view s) { return IsIp(s, 0); }, "ip", "must be a valid IP address",
     "value is empty, which is not a valid IP address"},
    {[](std::string_view s) { return IsIp(s, 4); }, "ipv4", "must be a valid IPv4 address",
     "value is empty, which is not a valid IPv4 address"},
    {[](std::string_view s) { return IsIp(s, 6); }, "ipv6", "must be a valid IPv6 address",
     "value is empty, which is not a valid IPv6 address"},
    {IsUri, "uri", "must be a valid URI", "value is empty, which is not a valid URI"},
    {IsUriRef, "uri_ref", "must be a valid URI Reference", nullptr},
    {IsUuid, "uuid", "must be a valid UUID", "value is empty, which is not a valid UUID"},
    {IsTrimmedUuid, "tuuid", "must be a valid trimmed UUID",
     "value is empty, which is not a valid trimmed UUID"},
};

// A rule that is not declared leaves its optional empty, and the RuleRef beside it then stays
// empty too and is not read.
struct StringChecks {
  std::optional<std::string> const_value;
  std::optional<uint64_t> len, min_len, max_len, len_bytes, min_bytes, max_bytes;
  // An RE2 can be neither copied nor moved, so it is held by pointer to let the checks be moved
  // into a plan. Matching does not change it, and calls on several threads can share it.
  std::shared_ptr<const RE2> pattern;
  std::optional<std::string> prefix, suffix, contains, not_contains;
  std::vector<std::string> in, not_in;
  const WellKnown* well_known = nullptr;
  RuleRef const_rule, len_rule, min_len_rule, max_len_rule, len_bytes_rule, min_bytes_rule,
      max_bytes_rule, pattern_rule, prefix_rule, suffix_rule, contains_rule, not_contains_rule,
      in_rule, not_in_rule, well_known_rule, well_known_empty_rule;

  // As with numbers, the checks do not stop at the first failure: a wrong length and a wrong
  // prefix are both reported.
  void Run(std::string_view v, validate::Run& run, bool for_key) const {
    if (const_value && v != *const_value) {
      run.Violate(const_rule, "must equal `" + *const_value + "`", for_key);
    }
    if (len || min_len || max_len) {
      // Characters are counted only when a rule needs it, as that reads the whole text. The text é
      // has 1 character but 2 bytes, so it keeps max_len 1 and breaks max_bytes 1.
      uint64_t n = static_cast<uint64_t>(CodePoints(v));
      if (len && n != *len) run.Violate(len_rule, Cat("must be ", *len, " characters"), for_key);
      if (min_len && n < *min_len) {
        run.Violate(min_len_rule, Cat("must be at least ", *min_len, " characters"), for_key);
      }
      if (max_len && n > *max_len) {
        run.Violate(max_len_rule, Cat("must be at most ", *max_len, " characters"), for_key);
      }
    }
    if (len_bytes || min_bytes || max_bytes) {
      uint64_t n = v.size();
      if (len_bytes && n != *len_bytes) {
        run.Violate(len_bytes_rule, Cat("must be ", *len_bytes, " bytes"), for_key);
      }
      if (min_bytes && n < *min_bytes) {
        run.Violate(min_bytes_rule, Cat("must be at least ", *min_bytes, " bytes"), for_key);
      }
      if (max_bytes && n > *max_bytes) {
        run.Violate(max_bytes_rule, Cat("must be at most ", *max_bytes, " bytes"), for_key);
      }
    }
    // A partial match: the pattern may match anywhere in the value unless it has anchors. The
    // pattern b accepts abc, while ^b$ does not.
    if (pattern && !RE2::PartialMatch(v, *pattern)) {
      run.Violate(pattern_rule, "does not match regex pattern `" + pattern->pattern() + "`",
                  for_key);
    }
    if (prefix && !v.starts_with(*prefix)) {
      run.Violate(prefix_rule, "does not have prefix `" + *prefix + "`", for_key);
    }
    if (suffix && !v.ends_with(*suffix)) {
      run.Violate(suffix_rule, "does not have suffix `" + *suffix + "`", for_key);
    }
    if (contains && v.find(*contains) == std::string_view::npos) {
      run.Violate(contains_rule, "does not contain substring `" + *contains + "`", for_key);
    }
    if (not_contains && v.find(*not_contains) != std::string_view::npos) {
      run.Violate(not_contains_rule, "contains substring `" + *not_contains + "`", for_key);
    }
    auto same = [](const std::string& s) { return s; };
    if (!in.empty() && std::find(in.begin(), in.end(), v) == in.end()) {
      run.Violate(in_rule, "must be in list " + FormatList(in, same), for_key);
    }
    // With an empty list the search returns the end at once, so this needs no test for emptiness.
    if (std::find(not_in.begin(), not_in.end(), v) != not_in.end()) {
      run.Violate(not_in_rule, "must not be in list " + FormatList(not_in, same), for_key);
    }
    if (well_known != nullptr) {
      // Empty text gives a single violation, under the id that ends in _empty, and the format
      // check is not run on it.
      if (v.empty() && well_known->empty != nullptr) {
        run.Violate(well_known_empty_rule, well_known->empty, for_key);
      } else if (!well_known->check(v)) {
        run.Violate(well_known_rule, well_known->message, for_key);
      }
    }
  }
};

// The counterpart of StringChecks for bytes fields. Lengths here count bytes, and the messages
// show const, prefix, suffix and contains values in hexadecimal, since such values need not be
// readable text.
struct BytesChecks {
  std::optional<std::string> const_value;
  std::optional<uint64_t> len, min_len, max_len;
  std::shared_ptr<const RE2> pattern;
  std::optional<std::string> prefix, suffix, contains;
  std::vector<std::string> in, not_in;
  RuleRef const_rule, len_rule, min_len_rule, max_len_rule, pattern_rule, prefix_rule, suffix_rule,
      contains_rule, in_rule, not_in_rule;

  void Run(std::string_view v, validate::Run& run, bool for_key) const {
    if (const_value && v != *const_value)
      run.Violate(const_rule, "must be " + Hex(*const_value), for_key);
    uint64_t n = v.size();
    if (len && n != *len) run.Violate(len_rule, Cat("must be ", *len, " bytes"), for_key);
    if (min_len && n < *min_len) {
      run.Violate(min_len_rule, Cat("must be at least ", *min_len, " bytes"), for_key);
    }
    if (max_len && n > *max_len) {
      run.Violate(max_len_rule, Cat("must be at most ", *max_len, " bytes"), for_key);
    }
    if (pattern && !RE2::PartialMatch(v, *pattern)) {
      run.Violate(pattern_rule, "must match regex pattern `" + pattern->pattern() + "`", for_key);
    }
    if (prefix && !v.starts_with(*prefix)) {
      run.Violate(prefix_rule, "does not have prefix " + Hex(*prefix), for_key);
    }
    if (suffix && !v.ends_with(*suffix)) {
      run.Violate(suffix_rule, "does not have suffix " + Hex(*suffix), for_key);
    }
    if (contains && v.find(*contains) == std::string_view::npos) {
      run.Violate(contains_rule, "does not contain " + Hex(*contains), for_key);
    }
    auto same = [](const std::string& s) { return s; };
    if (!in.empty() && std::find(in.begin(), in.end(), v) == in.end()) {
      run.Violate(in_rule, "must be in list " + FormatList(in, same), for_key);
    }
    if (std::find(not_in.begin(), not_in.end(), v) != not_in.end()) {
      run.Violate(not_in_rule, "must not be in list " + FormatList(not_in, same), for_key);
    }
  }
};

// An unset const_value, which lets both values pass, is distinct from one set to false.
struct BoolChecks {
  std::optional<bool> const_value;
  RuleRef const_rule;
  void Run(bool v, validate::Run& run, bool for_key) const {
    if (const_value && v != *const_value) {
      run.Violate(const_rule, std::string("must equal ") + (*const_value ? "true" : "false"),
                  for_key);
    }
  }
};

struct EnumChecks {
  // Belongs to the descriptor pool. It is used only for defined_only, to look up whether the
  // number has a name.
  const pb::EnumDescriptor* type = nullptr;
  bool defined_only = false;
  std::optional<int32_t> const_value;
  std::vector<int32_t> in, not_in;
  RuleRef defined_rule, const_rule, in_rule, not_in_rule;

  void Run(int32_t v, validate::Run& run, bool for_key) const {
    // An enum field can hold a number its schema does not name, and this rule is what refuses it.
    if (defined_only && type->FindValueByNumber(v) == nullptr) {
      run.Violate(defined_rule, "value must be one of the defined enum values", for_key);
    }
    if (const_value && v != *const_value) {
      run.Violate(const_rule, Cat("must equal ", *const_value), for_key);
    }
    auto text = [](int32_t x) { return std::to_string(x); };
    if (!in.empty() && std::find(in.begin(), in.end(), v) == in.end()) {
      run.Violate(in_rule, "must be in list " + FormatList(in, text), for_key);
    }
    if (std::find(not_in.begin(), not_in.end(), v) != not_in.end()) {
      run.Violate(not_in_rule, "must not be in list " + FormatList(not_in, text), for_key);
    }
  }
};

// Declared ahead because ValuePlan points to the plan of a nested message, which in turn holds
// ValuePlans.
struct MessagePlan;

// The checks of one value of a field's type (the field itself, a list item, a map key or value).
struct ValuePlan {
  // At most one of these checks is set, the one for the value's type; none is set when the value
  // has no type rules. Value makes that choice and CheckValue relies on it, reading the optional
  // that belongs to `cpp`.
  std::optional<StringChecks> string;
  std::optional<BytesChecks> bytes;
  std::optional<NumericChecks<int64_t>> signed_int;  // int32, int64, sint*, sfixed*
  std::optional<NumericChecks<uint64_t>> unsigned_int;
  std::optional<NumericChecks<float>> f32;
  std::optional<NumericChecks<double>> f64;
  std::optional<BoolChecks> boolean;
  std::optional<EnumChecks> enumeration;
  // Not owned: the plan belongs to the same set of plans as the one pointing to it. Publish sets
  // this to null when the nested type has nothing to check, which saves the walk into it.
  const MessagePlan* message = nullptr;                                   // a message's own rules
  pb::FieldDescriptor::CppType cpp = pb::FieldDescriptor::CPPTYPE_INT32;  // the value's type

  // Leaves out `message` on purpose, as whether a nested plan counts is known only in Publish;
  // callers test it apart.
  bool HasScalarChecks() const {
    return string || bytes || signed_int || unsigned_int || f32 || f64 || boolean || enumeration;
  }
};

// When the rules of a field, or of its items, apply.
enum class When { kAlways, kIfSet, kIfNotZero, kNever };

// The compiled rules of one field. Fields with nothing to check are dropped from the plan in
// Publish, so the walk over a message does not visit them.
struct FieldPlan {
  const pb::FieldDescriptor* field = nullptr;
  bool repeated = false;  // the descriptor's answers, kept to spare the lookups per message
  bool map = false;
  bool required = false;
  RuleRef required_rule;
  // Governs all the rules of the field except `required`, which is decided before it. The rules on
  // items and keys then have their own condition, in items_when and keys_when.
  When when = When::kAlways;
  ValuePlan value;  // singular: the value; repeated: each item; map: each value
  // Repeated fields.
  std::optional<uint64_t> min_items, max_items;
  bool unique = false;
  RuleRef min_items_rule, max_items_rule, unique_rule;
  // For a map this is the condition on its values; keys_when is the one on its keys.
  When items_when = When::kAlways;
  // Map fields.
  std::optional<uint64_t> min_pairs, max_pairs;
  RuleRef min_pairs_rule, max_pairs_rule;
  ValuePlan keys;
  When keys_when = When::kAlways;
};

// A rule of the whole message, written as an expression. An empty `message` means the text comes
// from the result of the expression or from the expression itself.
struct CelRule {
  std::string id;
  std::string message;
  cel::Program program;
};

// Filled in by Compiler and only read once published, which is what lets calls to Check on several
// threads use one plan without a lock.
struct MessagePlan {
  const pb::Descriptor* type = nullptr;
  std::vector<FieldPlan> fields;
  std::vector<CelRule> cel;
  std::vector<const pb::OneofDescriptor*> required_oneofs;
  bool active = true;  // false when nothing in this type or below it has a rule
};

// ---- Reading options -----------------------------------------------------------------------

// Options parsed before the rule extensions were linked keep them as unknown fields; parse such
// options again so that the extensions are seen.
template <typename Options, typename Ext>
auto ReadOption(const Options& options, const Ext& ext) {
  // In all three cases the extension is returned by value, so the result does not depend on
  // `again`, which ends with the block.
  if (options.HasExtension(ext)) return options.GetExtension(ext);
  if (!options.GetReflection()->GetUnknownFields(options).empty()) {
    // The raw bytes go out with the unknown fields included, and a fresh parse reads them with the
    // extensions now linked. Without this, rules in options that came from a descriptor set would
    // go unnoticed.
    Options again;
    if (again.ParseFromString(options.SerializeAsString()) && again.HasExtension(ext)) {
      return again.GetExtension(ext);
    }
  }
  // Here the extension is not set, and its default value stands for a schema without rules.
  return options.GetExtension(ext);
}

// The first rule in `rules` (or below it) that this validator does not know, such as one from a
// newer rule set read out of a descriptor set: "timestamp (22)".
std::optional<std::string> UnknownRule(const pb::Message& rules) {
  // Refusing such a rule keeps a schema from looking checked when part of it is not. The result
  // names the message and the number, as in "FieldRules field 22".
  const pb::Reflection* r = rules.GetReflection();
  const pb::UnknownFieldSet& unknown = r->GetUnknownFields(rules);
  if (!unknown.empty()) {
    return Cat(rules.GetDescriptor()->name(), " field ", unknown.field(0).number());
  }
  // ListFields gives only the fields that are set, so the search goes no deeper than the rules
  // really declared.
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(rules, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    int n = f->is_repeated() ? r->FieldSize(rules, f) : 1;
    for (int i = 0; i < n; ++i) {
      const pb::Message& sub =
          f->is_repeated() ? r->GetRepeatedMessage(rules, f, i) : r->GetMessage(rules, f);
      // The first one found ends the search through all levels.
      if (auto found = UnknownRule(sub)) return found;
    }
  }
  return std::nullopt;
}

// ---- Compiling ---------------------------------------------------------------------------------

class Compiler {
 public:
  using Plans = std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>>;
  // Keeps a reference to the published plans, so no one may change them while it compiles;
  // Impl::Plan makes sure of that by holding its lock exclusively.
  explicit Compiler(const Plans& published) : published_(published) {}

  // Returns the plan for a type, making it if needed. Together with Field and Value it goes
  // through the types below `d`, and new plans gather in staged_ until Publish. After an error
  // staged_ can hold half-made plans, so the compiler must then be dropped and not published.
  base::Result<const MessagePlan*> Message(const pb::Descriptor* d) {
    if (auto it = published_.find(d); it != published_.end()) return it->second.get();
    if (auto it = staged_.find(d); it != staged_.end()) return it->second.get();
    auto owned = std::make_unique<MessagePlan>();
    MessagePlan* plan = owned.get();
    // Stored before its fields are read, so that a type which contains itself finds this entry and
    // stops there. A recursive Tree message would otherwise be compiled without end. The entry is
    // still incomplete at that point, but its address is already final.
    staged_.emplace(d, std::move(owned));
    plan->type = d;
    for (int i = 0; i < d->field_count(); ++i) {
      auto f = Field(d->field(i));
      if (!f) return std::unexpected(f.error());
      plan->fields.push_back(std::move(*f));
    }
    bv::MessageRules rules = ReadOption(d->options(), bv::message);
    if (auto unknown = UnknownRule(rules)) {
      return Bad(Cat(d->full_name(), ": unsupported rule (", *unknown, ")"));
    }
    for (const bv::Rule& r : rules.cel()) {
      // Compiled against the message type, so an expression that does not fit it fails now and not
      // when a message is checked.
      auto program = cel::Program::Compile(r.expression(), d);
      if (!program) {
        return Bad(Cat(d->full_name(), ": message rule ", r.id(), ": ", program.error().Message()));
      }
      plan->cel.push_back(CelRule{r.id(), r.message(), std::move(*program)});
    }
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      bv::OneofRules oneof_rules = ReadOption(d->oneof_decl(i)->options(), bv::oneof);
      if (auto unknown = UnknownRule(oneof_rules)) {
        return Bad(Cat(d->oneof_decl(i)->full_name(), ": unsupported rule (", *unknown, ")"));
      }
      if (oneof_rules.required()) {
        plan->required_oneofs.push_back(d->oneof_decl(i));
      }
    }
    return plan;
  }

  // Moves the plans made into `plans`, marking which of them have anything to check.
  void Publish(Plans& plans) {
    // Starts with no plan active and only ever turns plans on, pass after pass, until a pass
    // changes nothing. If A holds B, B holds A and only B has a rule, B turns on by itself and A
    // through B. Two types that hold each other without any rule stay off, which a single
    // recursive walk could not easily decide.
    for (auto& [d, p] : staged_) p->active = false;
    auto active = [](const MessagePlan* p) { return p != nullptr && p->active; };
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& [d, p] : staged_) {
        if (p->active) continue;
        bool any = !p->cel.empty() || !p->required_oneofs.empty();
        for (const FieldPlan& f : p->fields) {
          // The nested plan may also be one published earlier, whose `active` is already final.
          any = any || FieldHasRules(f) || active(f.value.message);
        }
        if (any) {
          p->active = true;
          changed = true;
        }
      }
    }
    for (auto& [d, p] : staged_) {
      // Must wait until the loop above is done, since a field may be dropped only when its nested
      // type is known to stay inactive.
      std::erase_if(p->fields, [&](const FieldPlan& f) {
        return !FieldHasRules(f) && !active(f.value.message);
      });
      for (FieldPlan& f : p->fields) {
        // The field stays for its own rules, such as required or min_items, but the message under
        // it is no longer entered.
        if (!active(f.value.message)) f.value.message = nullptr;
      }
      // Moving the owning pointer leaves the plan at its address, so the pointers that other plans
      // hold to it remain good. The key is new here, because Message stages only types that it did
      // not find among the published ones.
      plans.emplace(d, std::move(p));
    }
    staged_.clear();
  }

 private:
  // Does not look at nested messages; Publish adds that part once it knows which plans are active.
  static bool FieldHasRules(const FieldPlan& f) {
    return f.required || f.value.HasScalarChecks() || f.keys.HasScalarChecks() || f.min_items ||
           f.max_items || f.unique || f.min_pairs || f.max_pairs;
  }

  // The result converts to a base::Result of any type, so all the compiling methods can return it
  // directly.
  static std::unexpected<base::Error> Bad(std::string message) {
    return base::Fail(kBadRules, std::move(message));
  }

  // Compiles the rules of one field in this order: the options themselves, when they apply, and
  // then the checks by the field's shape: map, repeated or singular. Maps come before lists
  // because a map field is also repeated to protobuf.
  base::Result<FieldPlan> Field(const pb::FieldDescriptor* f) {
    FieldPlan plan;
    plan.field = f;
    plan.repeated = f->is_repeated();
    plan.map = f->is_map();
    bv::FieldRules rules = ReadOption(f->options(), bv::field);
    if (auto unknown = UnknownRule(rules)) {
      return Bad(Cat(f->full_name(), ": unsupported rule (", *unknown, ")"));
    }
    if (!rules.cel().empty()) {
      return Bad(Cat(f->full_name(), ": expression rules on fields are not supported"));
    }
    bv::Ignore ignore = rules.ignore();
    // An ignored field cannot be required, so this leaves no rule at all on it.
    plan.required = rules.required() && ignore != bv::IGNORE_ALWAYS;
    if (plan.required)
      plan.required_rule = MakeRule({}, bv::FieldRules::descriptor(), "required", "required");
    // Example for a list with min_items 1: by default an empty list breaks the rule, while with
    // IGNORE_IF_ZERO_VALUE an empty list counts as not set and passes.
    if (ignore == bv::IGNORE_ALWAYS) {
      plan.when = When::kNever;
    } else if (f->is_repeated()) {
      plan.when = ignore == bv::IGNORE_IF_ZERO_VALUE ? When::kIfSet : When::kAlways;
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE || f->has_presence()) {
      // A field that can tell unset from zero is checked only when set. An optional string with
      // min_len 1 passes when absent and fails when set to empty text.
      plan.when = When::kIfSet;
    } else {
      // Such a field has no presence, and reflection then reports it as set when it is not zero.
      // That makes kIfSet skip the zero value here.
      plan.when = ignore == bv::IGNORE_IF_ZERO_VALUE ? When::kIfSet : When::kAlways;
    }
    // Returns before Value is reached, so the type of an ignored message field is not compiled on
    // its account, and errors in that type's rules do not surface through this field.
    if (plan.when == When::kNever) return plan;

    const pb::Descriptor* field_rules = bv::FieldRules::descriptor();
    if (f->is_map()) {
      // No type rules at all is accepted as well, because a map whose values are messages may
      // still have rules inside those messages.
      if (rules.type_case() != bv::FieldRules::TYPE_NOT_SET &&
          rules.type_case() != bv::FieldRules::kMap) {
        return Mismatch(f, rules);
      }
      const bv::MapRules& m = rules.map();
      bv::FieldPath base = RulePath({}, field_rules, "map");
      const pb::Descriptor* md = bv::MapRules::descriptor();
      if (m.has_min_pairs()) {
        plan.min_pairs = m.min_pairs();
        plan.min_pairs_rule = MakeRule(base, md, "min_pairs", "map.min_pairs");
      }
      if (m.has_max_pairs()) {
        plan.max_pairs = m.max_pairs();
        plan.max_pairs_rule = MakeRule(base, md, "max_pairs", "map.max_pairs");
      }
      const pb::FieldDescriptor* key = f->message_type()->map_key();
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      // A null pointer stands for no rules. Value is called even so, since for message values it
      // must compile the nested type.
      auto k = Value(key, m.has_keys() ? &m.keys() : nullptr, RulePath(base, md, "keys"));
      if (!k) return std::unexpected(k.error());
      plan.keys = std::move(*k);
      // When no key rules are set, keys() gives the default message, whose `ignore` leads to
      // kAlways.
      plan.keys_when = ItemsWhen(key, m.keys());
      auto v = Value(value, m.has_values() ? &m.values() : nullptr, RulePath(base, md, "values"));
      if (!v) return std::unexpected(v.error());
      plan.value = std::move(*v);
      plan.items_when = ItemsWhen(value, m.values());
      return plan;
    }
    if (f->is_repeated()) {
      if (rules.type_case() != bv::FieldRules::TYPE_NOT_SET &&
          rules.type_case() != bv::FieldRules::kRepeated) {
        return Mismatch(f, rules);
      }
      const bv::RepeatedRules& r = rules.repeated();
      bv::FieldPath base = RulePath({}, field_rules, "repeated");
      const pb::Descriptor* rd = bv::RepeatedRules::descriptor();
      if (r.has_min_items()) {
        plan.min_items = r.min_items();
        plan.min_items_rule = MakeRule(base, rd, "min_items", "repeated.min_items");
      }
      if (r.has_max_items()) {
        plan.max_items = r.max_items();
        plan.max_items_rule = MakeRule(base, rd, "max_items", "repeated.max_items");
      }
      if (r.unique()) {
        // Unique has no way to compare messages, and its last branch would read them as enum
        // numbers, so the rule is refused here.
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          return Bad(Cat(f->full_name(), ": unique is not supported on message items"));
        }
        plan.unique = true;
        plan.unique_rule = MakeRule(base, rd, "unique", "repeated.unique");
      }
      // The field itself is passed for its items: the type a repeated field reports is the type of
      // one item.
      auto v = Value(f, r.has_items() ? &r.items() : nullptr, RulePath(base, rd, "items"));
      if (!v) return std::unexpected(v.error());
      plan.value = std::move(*v);
      plan.items_when = ItemsWhen(f, r.items());
      return plan;
    }
    // For a singular field the rules are not nested under list or map rules, so their path starts
    // empty.
    auto v = Value(f, &rules, {});
    if (!v) return std::unexpected(v.error());
    plan.value = std::move(*v);
    return plan;
  }

  // A message item has no zero value, so IGNORE_IF_ZERO_VALUE does not change anything for it and
  // its rules always apply.
  static When ItemsWhen(const pb::FieldDescriptor* f, const bv::FieldRules& rules) {
    if (rules.ignore() == bv::IGNORE_ALWAYS) return When::kNever;
    if (rules.ignore() == bv::IGNORE_IF_ZERO_VALUE &&
        f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      return When::kIfNotZero;
    }
    return When::kAlways;
  }

  static std::unexpected<base::Error> Mismatch(const pb::FieldDescriptor* f,
                                               const bv::FieldRules& rules) {
    // The case of the rules' oneof is the number of the field that is set, so it can be looked up
    // as a field. The error then reads, for instance, "string rules on a field of type int32".
    const pb::FieldDescriptor* which =
        bv::FieldRules::descriptor()->FindFieldByNumber(rules.type_case());
    return Bad(Cat(
        f->full_name(), ": ", which ? which->name() : "unknown", " rules on a field of type ",
        f->is_repeated() && !f->is_map() ? "repeated " : "", f->is_map() ? "map" : f->type_name()));
  }

  // The checks of one value of field f's type under `rules` (nullptr: none), whose path in the
  // rules is `base`.
  base::Result<ValuePlan> Value(const pb::FieldDescriptor* f, const bv::FieldRules* rules,
                                const bv::FieldPath& base) {
    ValuePlan plan;
    plan.cpp = f->cpp_type();
    if (rules != nullptr && !rules->cel().empty()) {
      return Bad(Cat(f->full_name(), ": expression rules on fields are not supported"));
    }
    auto tc = rules ? rules->type_case() : bv::FieldRules::TYPE_NOT_SET;
    const pb::Descriptor* fr = bv::FieldRules::descriptor();
    // Passes when there are no type rules or when they are of the wanted kind. It reads *rules
    // only if a kind is set, which a null pointer rules out.
    auto expect = [&](bv::FieldRules::TypeCase want) -> base::Status {
      if (tc != bv::FieldRules::TYPE_NOT_SET && tc != want) return Mismatch(f, *rules);
      return {};
    };
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Rules meant for a type of value are refused on any message field; what remains to check is
      // what the nested type itself declares.
      if (tc != bv::FieldRules::TYPE_NOT_SET) return Mismatch(f, *rules);
      auto nested = Message(f->message_type());
      if (!nested) return std::unexpected(nested.error());
      plan.message = *nested;
      return plan;
    }
    struct Numeric {
      pb::FieldDescriptor::Type type;
      bv::FieldRules::TypeCase rules;
      const char* name;
    };
    // Matched by the proto type and not by the C++ type: int32, sint32 and sfixed32 share one C++
    // type but need rules of their own kind, and the name given here becomes the first part of the
    // rule's id.
    static constexpr Numeric kNumeric[] = {
        {pb::FieldDescriptor::TYPE_INT32, bv::FieldRules::kInt32, "int32"},
        {pb::FieldDescriptor::TYPE_INT64, bv::FieldRules::kInt64, "int64"},
        {pb::FieldDescriptor::TYPE_UINT32, bv::FieldRules::kUint32, "uint32"},
        {pb::FieldDescriptor::TYPE_UINT64, bv::FieldRules::kUint64, "uint64"},
        {pb::FieldDescriptor::TYPE_SINT32, bv::FieldRules::kSint32, "sint32"},
        {pb::FieldDescriptor::TYPE_SINT64, bv::FieldRules::kSint64, "sint64"},
        {pb::FieldDescriptor::TYPE_FIXED32, bv::FieldRules::kFixed32, "fixed32"},
        {pb::FieldDescriptor::TYPE_FIXED64, bv::FieldRules::kFixed64, "fixed64"},
        {pb::FieldDescriptor::TYPE_SFIXED32, bv::FieldRules::kSfixed32, "sfixed32"},
        {pb::FieldDescriptor::TYPE_SFIXED64, bv::FieldRules::kSfixed64, "sfixed64"},
        {pb::FieldDescriptor::TYPE_FLOAT, bv::FieldRules::kFloat, "float"},
        {pb::FieldDescriptor::TYPE_DOUBLE, bv::FieldRules::kDouble, "double"},
    };
    for (const Numeric& n : kNumeric) {
      if (f->type() != n.type) continue;
      if (auto s = expect(n.rules); !s) return std::unexpected(s.error());
      // A number without rules gets no checks, and the field can then be dropped in Publish.
      if (tc == bv::FieldRules::TYPE_NOT_SET) return plan;
      const pb::FieldDescriptor* which = fr->FindFieldByNumber(n.rules);
      const pb::Message& r = rules->GetReflection()->GetMessage(*rules, which);
      bv::FieldPath p = RulePath(base, fr, which->name());
      // Integers are checked at 64 bits whatever their width, so two instances are enough for ten
      // types. Floats keep their own type, so that a bound is compared at the precision of the
      // values.
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          plan.f32 = CompileNumeric<float>(r, n.name, p);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          plan.f64 = CompileNumeric<double>(r, n.name, p);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          plan.unsigned_int = CompileNumeric<uint64_t>(r, n.name, p);
          break;
        default:
          plan.signed_int = CompileNumeric<int64_t>(r, n.name, p);
          break;
      }
      return plan;
    }
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_BOOL: {
        if (auto s = expect(bv::FieldRules::kBool); !s) return std::unexpected(s.error());
        if (tc == bv::FieldRules::TYPE_NOT_SET) return plan;
        bv::FieldPath p = RulePath(base, fr, "bool");
        BoolChecks c;
        if (rules->bool_().has_const_()) {
          c.const_value = rules->bool_().const_();
          c.const_rule = MakeRule(p, bv::BoolRules::descriptor(), "const", "bool.const");
        }
        plan.boolean = std::move(c);
        return plan;
      }
      case pb::FieldDescriptor::TYPE_ENUM: {
        if (auto s = expect(bv::FieldRules::kEnum); !s) return std::unexpected(s.error());
        if (tc == bv::FieldRules::TYPE_NOT_SET) return plan;
        const bv::EnumRules& r = rules->enum_();
        const pb::Descriptor* ed = bv::EnumRules::descriptor();
        bv::FieldPath p = RulePath(base, fr, "enum");
        EnumChecks c;
        // Needed by defined_only, which looks the number up in this type when a message is
        // checked.
        c.type = f->enum_type();
        c.defined_only = r.defined_only();
        c.defined_rule = MakeRule(p, ed, "defined_only", "enum.defined_only");
        if (r.has_const_()) c.const_value = r.const_();
        c.const_rule = MakeRule(p, ed, "const", "enum.const");
        c.in.assign(r.in().begin(), r.in().end());
        c.not_in.assign(r.not_in().begin(), r.not_in().end());
        c.in_rule = MakeRule(p, ed, "in", "enum.in");
        c.not_in_rule = MakeRule(p, ed, "not_in", "enum.not_in");
        plan.enumeration = std::move(c);
        return plan;
      }
      case pb::FieldDescriptor::TYPE_STRING: {
        if (auto s = expect(bv::FieldRules::kString); !s) return std::unexpected(s.error());
        if (tc == bv::FieldRules::TYPE_NOT_SET) return plan;
        auto c = CompileString(f, rules->string(), RulePath(base, fr, "string"));
        if (!c) return std::unexpected(c.error());
        plan.string = std::move(*c);
        return plan;
      }
      case pb::FieldDescriptor::TYPE_BYTES: {
        if (auto s = expect(bv::FieldRules::kBytes); !s) return std::unexpected(s.error());
        if (tc == bv::FieldRules::TYPE_NOT_SET) return plan;
        auto c = CompileBytes(f, rules->bytes(), RulePath(base, fr, "bytes"));
        if (!c) return std::unexpected(c.error());
        plan.bytes = std::move(*c);
        return plan;
      }
      default:
        break;
    }
    if (tc != bv::FieldRules::TYPE_NOT_SET) return Mismatch(f, *rules);
    return plan;
  }

  // Compiles a pattern once for all later matches. RE2::Quiet keeps a bad pattern out of RE2's
  // log, as the error returned here already carries the reason.
  static base::Result<std::shared_ptr<const RE2>> Pattern(const pb::FieldDescriptor* f,
                                                          const std::string& pattern) {
    auto re = std::make_shared<RE2>(pattern, RE2::Quiet);
    if (!re->ok()) {
      return Bad(Cat(f->full_name(), ": invalid pattern \"", pattern, "\": ", re->error()));
    }
    return re;
  }

  // The rules that string and bytes rules share, by name and by how they are read: into the
  // members of the same names of either's checks.
  template <typename Rules, typename RuleFn, typename Checks>
  static base::Result<void> CompileShared(const pb::FieldDescriptor* f, const Rules& r, RuleFn rule,
                                          Checks& c) {
    // The comma joins the value and its RuleRef into one statement, so both are set under the same
    // condition. Splitting it without braces would set the second one always.
    if (r.has_const_()) c.const_value = r.const_(), c.const_rule = rule("const");
    if (r.has_len()) c.len = r.len(), c.len_rule = rule("len");
    if (r.has_min_len()) c.min_len = r.min_len(), c.min_len_rule = rule("min_len");
    if (r.has_max_len()) c.max_len = r.max_len(), c.max_len_rule = rule("max_len");
    if (r.has_pattern()) {
      auto re = Pattern(f, r.pattern());
      if (!re) return std::unexpected(re.error());
      c.pattern = *re;
      c.pattern_rule = rule("pattern");
    }
    if (r.has_prefix()) c.prefix = r.prefix(), c.prefix_rule = rule("prefix");
    if (r.has_suffix()) c.suffix = r.suffix(), c.suffix_rule = rule("suffix");
    if (r.has_contains()) c.contains = r.contains(), c.contains_rule = rule("contains");
    c.in.assign(r.in().begin(), r.in().end());
    c.not_in.assign(r.not_in().begin(), r.not_in().end());
    c.in_rule = rule("in");
    c.not_in_rule = rule("not_in");
    return {};
  }

  static base::Result<StringChecks> CompileString(const pb::FieldDescriptor* f,
                                                  const bv::StringRules& r,
                                                  const bv::FieldPath& p) {
    const pb::Descriptor* sd = bv::StringRules::descriptor();
    StringChecks c;
    // Ties the id to the rule's name: min_len gives string.min_len, with a path that ends in
    // min_len.
    auto rule = [&](const char* name) {
      return MakeRule(p, sd, name, std::string("string.") + name);
    };
    if (auto shared = CompileShared(f, r, rule, c); !shared) {
      return std::unexpected(shared.error());
    }
    if (r.has_len_bytes()) c.len_bytes = r.len_bytes(), c.len_bytes_rule = rule("len_bytes");
    if (r.has_min_bytes()) c.min_bytes = r.min_bytes(), c.min_bytes_rule = rule("min_bytes");
    if (r.has_max_bytes()) c.max_bytes = r.max_bytes(), c.max_bytes_rule = rule("max_bytes");
    if (r.has_not_contains()) {
      c.not_contains = r.not_contains(), c.not_contains_rule = rule("not_contains");
    }
    if (r.well_known_case() != bv::StringRules::WELL_KNOWN_NOT_SET) {
      // As in Mismatch, the oneof case is the field's number, and its name is what kWellKnown is
      // searched for.
      const pb::FieldDescriptor* which = sd->FindFieldByNumber(r.well_known_case());
      if (r.GetReflection()->GetBool(r, which)) {
        for (const WellKnown& wk : kWellKnown) {
          // Points into a constant table that lives as long as the program, so the plan owns
          // nothing here.
          if (which->name() == wk.name) c.well_known = &wk;
        }
        // The two rules share a path and differ in their id: string.email for a malformed value
        // and string.email_empty for an empty one.
        c.well_known_rule = MakeRule(p, sd, which->name(), "string." + which->name());
        c.well_known_empty_rule =
            MakeRule(p, sd, which->name(), "string." + which->name() + "_empty");
      }
    }
    return c;
  }

  static base::Result<BytesChecks> CompileBytes(const pb::FieldDescriptor* f,
                                                const bv::BytesRules& r, const bv::FieldPath& p) {
    const pb::Descriptor* bd = bv::BytesRules::descriptor();
    BytesChecks c;
    auto rule = [&](const char* name) {
      return MakeRule(p, bd, name, std::string("bytes.") + name);
    };
    if (auto shared = CompileShared(f, r, rule, c); !shared) {
      return std::unexpected(shared.error());
    }
    return c;
  }

  // Only searched, never added to: new plans go to staged_, so a failed compile leaves the
  // published ones as they were.
  const Plans& published_;
  Plans staged_;
};

// ---- Evaluating ----------------------------------------------------------------------------

void CheckMessage(const MessagePlan& plan, const pb::Message& m, Run& run);

// Checks value i of field f of m (i < 0: the singular field).
void CheckValue(const ValuePlan& plan, const pb::Reflection* r, const pb::Message& m,
                const pb::FieldDescriptor* f, int i, Run& run, bool for_key) {
  bool rep = i >= 0;
  switch (plan.cpp) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // Null means that nothing in the nested type needs checking.
      if (plan.message != nullptr) {
        CheckMessage(*plan.message, rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f),
                     run);
      }
      return;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // Reflection returns either the string held in the message or, when it has to build one,
      // this one. It must therefore live as long as `s`.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      // Strings and bytes have the same C++ type, so both are tried; Value sets at most one of
      // them.
      if (plan.string) plan.string->Run(s, run, for_key);
      if (plan.bytes) plan.bytes->Run(s, run, for_key);
      return;
    }
    case pb::FieldDescriptor::CPPTYPE_INT32:
      if (plan.signed_int) {
        plan.signed_int->Run(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f), run, for_key);
      }
      return;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      if (plan.signed_int) {
        plan.signed_int->Run(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f), run, for_key);
      }
      return;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      if (plan.unsigned_int) {
        plan.unsigned_int->Run(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f), run,
                               for_key);
      }
      return;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      if (plan.unsigned_int) {
        plan.unsigned_int->Run(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f), run,
                               for_key);
      }
      return;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      if (plan.f32)
        plan.f32->Run(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f), run, for_key);
      return;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      if (plan.f64) {
        plan.f64->Run(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f), run, for_key);
      }
      return;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (plan.boolean)
        plan.boolean->Run(rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f), run, for_key);
      return;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      if (plan.enumeration) {
        plan.enumeration->Run(rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f), run,
                              for_key);
      }
      return;
  }
}

// Whether value i of field f of m is its type's zero (i < 0: the singular field, as of a map
// entry's key or value).
bool IsZero(const pb::Message& m, const pb::FieldDescriptor* f, int i) {
  // Serves kIfNotZero. Minus zero counts as zero because it compares equal to 0, while NaN does
  // not.
  const pb::Reflection* r = m.GetReflection();
  bool rep = i >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return (rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)) == 0;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return (rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return (rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return (rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)) == 0;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return (rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f)) == 0;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return (rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)) == 0;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return !(rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // The zero of an enum is the first value it declares, whatever its number.
      return (rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f)) ==
             f->enum_type()->value(0)->number();
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return (rep ? r->GetRepeatedStringReference(m, f, i, &scratch)
                  : r->GetStringReference(m, f, &scratch))
          .empty();
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // A message is never taken for zero, even when it has no field set.
      return false;
  }
  return false;
}

// True when no two items are equal; a list of none or one is unique. Stops at the first repeated
// value and does not say which it was.
bool Unique(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  int n = r->FieldSize(m, f);
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::unordered_set<std::string_view> seen;
      // One string for each item, allocated before the loop. The set holds views that may point
      // into them, so a single reused string, or a vector that grows, would change or free the
      // text under those views.
      std::vector<std::string> scratch(n);
      for (int i = 0; i < n; ++i) {
        if (!seen.insert(r->GetRepeatedStringReference(m, f, i, &scratch[i])).second) return false;
      }
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      // Floats are widened to double, which is exact, so equal values stay equal and different
      // ones stay different.
      std::unordered_set<double> seen;
      for (int i = 0; i < n; ++i) {
        double v = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT
                       ? r->GetRepeatedFloat(m, f, i)
                       : r->GetRepeatedDouble(m, f, i);
        if (std::isnan(v)) continue;  // NaN equals nothing
        if (v == 0) v = 0;            // -0 equals 0
        if (!seen.insert(v).second) return false;
      }
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      std::unordered_set<uint64_t> seen;
      for (int i = 0; i < n; ++i) {
        uint64_t v = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32
                         ? r->GetRepeatedUInt32(m, f, i)
                         : r->GetRepeatedUInt64(m, f, i);
        if (!seen.insert(v).second) return false;
      }
      return true;
    }
    // Signed integers, bools and enum numbers all fit in int64_t and share this branch.
    default: {
      std::unordered_set<int64_t> seen;
      for (int i = 0; i < n; ++i) {
        int64_t v;
        switch (f->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_INT32:
            v = r->GetRepeatedInt32(m, f, i);
            break;
          case pb::FieldDescriptor::CPPTYPE_INT64:
            v = r->GetRepeatedInt64(m, f, i);
            break;
          case pb::FieldDescriptor::CPPTYPE_BOOL:
            v = r->GetRepeatedBool(m, f, i);
            break;
          default:
            v = r->GetRepeatedEnumValue(m, f, i);
            break;
        }
        if (!seen.insert(v).second) return false;
      }
      return true;
    }
  }
}

// Makes the path step for one map entry. The string key may point into `entry` or `scratch`, so
// neither may change while the step is in use.
Step KeyStep(const pb::FieldDescriptor* map, const pb::Message& entry, std::string& scratch) {
  const pb::FieldDescriptor* key = map->message_type()->map_key();
  const pb::Reflection* r = entry.GetReflection();
  Step s;
  s.kind = Step::kKey;
  s.field = map;
  switch (key->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      s.bool_key = r->GetBool(entry, key);
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      s.string_key = r->GetStringReference(entry, key, &scratch);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      s.uint_key = r->GetUInt32(entry, key);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      s.uint_key = r->GetUInt64(entry, key);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      s.int_key = r->GetInt32(entry, key);
      break;
    default:
      s.int_key = r->GetInt64(entry, key);
      break;
  }
  return s;
}

// The entries of a map field in the order of their keys, so that reports do not depend on the
// order a map happens to hold its entries in.
std::vector<int> KeyOrder(const pb::Message& m, const pb::FieldDescriptor* map) {
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* key = map->message_type()->map_key();
  int n = r->FieldSize(m, map);
  // Sorts positions and leaves the message as it is. Keys 30, 10 and 20 at positions 0, 1 and 2
  // give the order 1, 2, 0.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  auto entry = [&](int i) -> const pb::Message& { return r->GetRepeatedMessage(m, map, i); };
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const pb::Message& x = entry(a);
    const pb::Message& y = entry(b);
    const pb::Reflection* er = x.GetReflection();
    switch (key->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        // String keys compare byte by byte, so "10" comes before "9".
        std::string sx, sy;
        return er->GetStringReference(x, key, &sx) < er->GetStringReference(y, key, &sy);
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return er->GetBool(x, key) < er->GetBool(y, key);
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return er->GetInt32(x, key) < er->GetInt32(y, key);
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return er->GetInt64(x, key) < er->GetInt64(y, key);
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return er->GetUInt32(x, key) < er->GetUInt32(y, key);
      default:
        return er->GetUInt64(x, key) < er->GetUInt64(y, key);
    }
  });
  return order;
}

// Runs the checks of one field: first required, then whether the other rules apply, then the size
// of a list or map, and then the single values. Its steps are popped again on each way out.
void CheckField(const FieldPlan& plan, const pb::Reflection* r, const pb::Message& m, Run& run) {
  const pb::FieldDescriptor* f = plan.field;
  if (plan.when == When::kNever && !plan.required) return;
  bool set = true;
  if (plan.required || plan.when == When::kIfSet) {
    // Presence means at least one item for a list or map. For a field without presence, HasField
    // is true when the value is not zero, so a required int32 of that kind that holds 0 is
    // reported as missing.
    set = plan.repeated ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
  }
  if (plan.required && !set) {
    run.path.push_back(Step{.kind = Step::kField, .field = f});
    run.Violate(plan.required_rule, "value is required", false);
    run.path.pop_back();
    // A missing required value gives this one violation; its other rules are not tried on top of
    // it.
    return;
  }
  if (plan.when == When::kNever || (plan.when == When::kIfSet && !set)) return;
  run.path.push_back(Step{.kind = Step::kField, .field = f});
  if (plan.map) {
    int n = r->FieldSize(m, f);
    uint64_t size = static_cast<uint64_t>(n);
    if (plan.min_pairs && size < *plan.min_pairs) {
      run.Violate(plan.min_pairs_rule, Cat("map must be at least ", *plan.min_pairs, " entries"),
                  false);
    }
    if (plan.max_pairs && size > *plan.max_pairs) {
      run.Violate(plan.max_pairs_rule, Cat("map must be at most ", *plan.max_pairs, " entries"),
                  false);
    }
    // Settled once, before the loop, so that a map with rules on its size alone is not sorted or
    // walked.
    bool keys = plan.keys.HasScalarChecks() && plan.keys_when != When::kNever;
    bool values =
        (plan.value.HasScalarChecks() || plan.value.message) && plan.items_when != When::kNever;
    if (keys || values) {
      const pb::FieldDescriptor* key = f->message_type()->map_key();
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      // Lives outside the loop because the key step of the current entry may point into it. It is
      // reused for the next entry only after that step is popped.
      std::string scratch;
      const pb::Reflection* er = nullptr;
      for (int i : KeyOrder(m, f)) {
        const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
        // All entries of one map have the same type, so one reflection object serves them all.
        if (er == nullptr) er = entry.GetReflection();
        run.path.push_back(KeyStep(f, entry, scratch));
        // The index -1 reads the key as what it is inside an entry: a singular field.
        if (keys && (plan.keys_when != When::kIfNotZero || !IsZero(entry, key, -1))) {
          // The last argument marks the violation as one of the key, since key and value are
          // checked under the same path step.
          CheckValue(plan.keys, er, entry, key, -1, run, true);
        }
        if (values && (plan.items_when != When::kIfNotZero || !IsZero(entry, value, -1))) {
          CheckValue(plan.value, er, entry, value, -1, run, false);
        }
        run.path.pop_back();
      }
    }
  } else if (plan.repeated) {
    int n = r->FieldSize(m, f);
    uint64_t size = static_cast<uint64_t>(n);
    if (plan.min_items && size < *plan.min_items) {
      run.Violate(plan.min_items_rule, Cat("must contain at least ", *plan.min_items, " item(s)"),
                  false);
    }
    if (plan.max_items && size > *plan.max_items) {
      run.Violate(plan.max_items_rule,
                  Cat("must contain no more than ", *plan.max_items, " item(s)"), false);
    }
    if (plan.unique && !Unique(m, f)) {
      run.Violate(plan.unique_rule, "repeated value must contain unique items", false);
    }
    if ((plan.value.HasScalarChecks() || plan.value.message) && plan.items_when != When::kNever) {
      for (int i = 0; i < n; ++i) {
        // Skipped items still count in the positions, so a violation names the item's real index
        // in the list.
        if (plan.items_when == When::kIfNotZero && IsZero(m, f, i)) continue;
        run.path.push_back(
            Step{.kind = Step::kIndex, .field = f, .index = static_cast<uint64_t>(i)});
        CheckValue(plan.value, r, m, f, i, run, false);
        run.path.pop_back();
      }
    }
  } else {
    CheckValue(plan.value, r, m, f, -1, run, false);
  }
  run.path.pop_back();
}

// Reports in a fixed order: fields, then expression rules, then required oneofs. It calls itself
// through CheckValue for nested messages, with the path already pointing at them.
void CheckMessage(const MessagePlan& plan, const pb::Message& m, Run& run) {
  // Matters for the type passed to Check, which has a plan even if nothing is to be checked;
  // nested plans that are inactive have been cut off by Publish.
  if (!plan.active) return;
  const pb::Reflection* r = m.GetReflection();
  for (const FieldPlan& f : plan.fields) CheckField(f, r, m, run);
  for (const CelRule& rule : plan.cel) {
    auto verdict = rule.program.Eval(m);
    if (!verdict) {
      // The first failure is kept with the rule's id, and the remaining rules still run, but Check
      // will return the failure in place of any violations.
      if (!run.failure) run.failure = verdict.error().Wrap("message rule " + rule.id);
      continue;
    }
    if (verdict->holds) continue;
    // The text is taken from the first of these that is not empty: the message the schema gives,
    // the text the expression returned, or the expression itself, as in "this.a < this.b" returned
    // false.
    std::string message = rule.message;
    if (message.empty()) {
      message = !verdict->text.empty() ? verdict->text
                                       : "\"" + rule.program.expression() + "\" returned false";
    }
    // With no step of its own on the path, the violation points at the message as a whole; at the
    // top level the field stays unset.
    run.Violate(rule.id, std::move(message), nullptr, false);
  }
  for (const pb::OneofDescriptor* o : plan.required_oneofs) {
    if (r->HasOneof(m, o)) continue;
    // The step names the oneof, so the path ends in its name although it is not a field.
    run.path.push_back(Step{.kind = Step::kOneof, .oneof = o});
    run.Violate("required", "exactly one field is required in oneof", nullptr, false);
    run.path.pop_back();
  }
}

// Puts a string key in brackets and quotes, with a backslash before quotes and backslashes and
// with line breaks written as \r and \n. Other characters go out unchanged. The key a"b becomes
// ["a\"b"].
std::string QuoteKey(std::string_view key) {
  std::string out = "[\"";
  for (char c : key) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"]";
}

}  // namespace

// Compiled plans live here for as long as the validator. Entries are added but not removed or
// replaced, so a plan pointer handed out under the lock can be used after the lock is released.
struct Validator::Impl {
  std::shared_mutex mu;  // guards plans and failures
  Compiler::Plans plans;
  // Keeps the error of a type whose rules do not compile, so that later calls get the same answer
  // without compiling again.
  std::unordered_map<const pb::Descriptor*, base::Error> failures;

  base::Result<const MessagePlan*> Plan(const pb::Descriptor* d) {
    {
      // The usual case: the type is known, and a shared lock lets many threads look it up
      // together.
      std::shared_lock lock(mu);
      if (auto it = plans.find(d); it != plans.end()) return it->second.get();
      if (auto it = failures.find(d); it != failures.end()) return base::Fail(it->second);
    }
    std::unique_lock lock(mu);
    // Looked up again because the shared lock had to be released first, and another thread may
    // have compiled the type in between.
    if (auto it = plans.find(d); it != plans.end()) return it->second.get();
    if (auto it = failures.find(d); it != failures.end()) return base::Fail(it->second);
    // Runs under the exclusive lock from here on. The compiler reaches nested types through its
    // own Message method and not through Plan, which would try to take this lock a second time.
    Compiler compiler(plans);
    auto plan = compiler.Message(d);
    if (!plan) {
      // Only the type that was asked for is recorded. A nested type that caused the failure gets
      // its own entry if it is asked for itself.
      failures.emplace(d, plan.error());
      return std::unexpected(plan.error());
    }
    // Needed before the lookup below: until then the new plans are in the compiler and would be
    // lost with it.
    compiler.Publish(plans);
    return plans.at(d).get();
  }
};

Validator::Validator() : impl_(std::make_unique<Impl>()) {}
Validator::~Validator() = default;

// There are three outcomes: an error when the type's rules do not compile, an error when a rule
// could not be evaluated on this message, and otherwise the list of violations, which is empty
// when the message keeps its rules.
base::Result<bv::Violations> Validator::Check(const pb::Message& message) const {
  auto plan = impl_->Plan(message.GetDescriptor());
  if (!plan) return std::unexpected(plan.error());
  bv::Violations out;
  // Local to the call, so calls on different threads share only the plans.
  Run run{{}, &out, std::nullopt};
  CheckMessage(**plan, message, run);
  // A rule without a verdict makes the list incomplete, so the error is returned and not a partial
  // list.
  if (run.failure) {
    return base::Fail(run.failure->Wrap(Cat("validate ", message.GetTypeName())));
  }
  return out;
}

// Success only when there are no violations. Otherwise the error is an RPC error with the code
// kInvalidArgument; its text names the first violation, and the full list travels as a serialized
// detail. The cause has the code kInvalid and the same text. Errors from Check itself are passed
// on as they are.
base::Status Validator::Validate(const pb::Message& message) const {
  auto violations = Check(message);
  if (!violations) return std::unexpected(violations.error());
  if (violations->violations().empty()) return {};
  std::string text = ViolationsText(*violations);
  return base::Fail(
      base::Error::Rpc(base::Code::kInvalidArgument, text,
                       {base::ErrorDetail{std::string(bv::Violations::descriptor()->full_name()),
                                          violations->SerializeAsString()}})
          .CausedBy(base::Error(kInvalid, text)));
}

// The readable form of a path, for example orders[2].labels["a"].name. The dot goes between
// elements, while a subscript belongs to its element and follows the name directly. An empty path
// gives empty text.
std::string PathText(const bv::FieldPath& path) {
  std::string out;
  for (const bv::FieldPathElement& e : path.elements()) {
    if (!out.empty()) out += '.';
    out += e.field_name();
    switch (e.subscript_case()) {
      case bv::FieldPathElement::kIndex:
        out += Cat("[", e.index(), "]");
        break;
      case bv::FieldPathElement::kBoolKey:
        out += e.bool_key() ? "[true]" : "[false]";
        break;
      case bv::FieldPathElement::kIntKey:
        out += Cat("[", e.int_key(), "]");
        break;
      case bv::FieldPathElement::kUintKey:
        out += Cat("[", e.uint_key(), "]");
        break;
      case bv::FieldPathElement::kStringKey:
        out += QuoteKey(e.string_key());
        break;
      case bv::FieldPathElement::SUBSCRIPT_NOT_SET:
        break;
    }
  }
  return out;
}

// Gives, for instance, "name: must be at least 3 characters [string.min_len]". Without a path, as
// for a rule on the whole message, the part up to the colon is left out.
std::string ViolationText(const bv::Violation& v) {
  std::string path = PathText(v.field());
  return (path.empty() ? "" : path + ": ") + v.message() + " [" + v.rule_id() + "]";
}

std::string ViolationsText(const bv::Violations& violations) {
  int n = violations.violations_size();
  if (n == 0) return "validation failed";
  std::string text = ViolationText(violations.violations(0));
  // The count leaves out the violation already shown: 2 in all gives ", and 1 more violation" and
  // 3 gives ", and 2 more violations", hence the plural only from 3 on.
  if (n > 1) text += Cat(", and ", n - 1, " more violation", n > 2 ? "s" : "");
  return text;
}

}  // namespace ostrel::validate
