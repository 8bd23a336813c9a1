/*
 * Compiles a small expression language over protobuf messages and runs it against one message at a
 * time. Program::Compile lets Parser lex the text, work out static types and build a tree of
 * shared const Nodes; the types are dropped once the result type is checked. Program::Eval walks
 * the tree with a fresh Env, each node giving a Value. Failures during a run travel as kError
 * values until an operator absorbs them or Program::Eval turns them into a failed Result. Values
 * may point into the message, which must therefore outlive the run.
 */
#include "validate/cel.h"

#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "validate/cat.h"

namespace ostrel::validate::cel {
namespace {

namespace pb = google::protobuf;

// ---- Values --------------------------------------------------------------------------------

struct Value;
using ListPtr = std::shared_ptr<const std::vector<Value>>;

// A tagged value: `kind` tells which of the other members counts, and the rest keep their
// defaults. Scalars and text are held by value and computed lists by shared pointer, while kField
// and kMessage only borrow the message they read. A default Value is null, which the parser uses
// for the `null` literal.
struct Value {
  enum Kind {
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kBytes,
    kList,
    kField,
    kMessage,
    kError
  };
  Kind kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;  // string and bytes contents, or the error's message
  ListPtr list;   // kList
  // kField: a repeated or map field of `msg`, read through reflection without copying.
  const pb::FieldDescriptor* field = nullptr;
  const pb::Message* msg = nullptr;  // kField's owner, or the kMessage itself

  static Value Bool(bool v) {
    Value x;
    x.kind = kBool;
    x.b = v;
    return x;
  }
  static Value Int(int64_t v) {
    Value x;
    x.kind = kInt;
    x.i = v;
    return x;
  }
  static Value Uint(uint64_t v) {
    Value x;
    x.kind = kUint;
    x.u = v;
    return x;
  }
  static Value Double(double v) {
    Value x;
    x.kind = kDouble;
    x.d = v;
    return x;
  }
  // Strings, bytes and error messages share the member `s`, so one factory builds all three and
  // only `kind` tells them apart.
  static Value Str(std::string v, Kind kind = kString) {
    Value x;
    x.kind = kind;
    x.s = std::move(v);
    return x;
  }
  static Value Error(std::string message) { return Str(std::move(message), kError); }
  static Value Message(const pb::Message* m) {
    Value x;
    x.kind = kMessage;
    x.msg = m;
    return x;
  }
  // `field` is read only once `kind` is known to be kField, since it is null otherwise. is_list
  // covers computed lists and repeated fields alike, so callers can go through Size and Element
  // without asking which one they hold.
  bool is_map() const { return kind == kField && field->is_map(); }
  bool is_list() const { return kind == kList || (kind == kField && !field->is_map()); }
};

const char* KindName(const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      return "null_type";
    case Value::kBool:
      return "bool";
    case Value::kInt:
      return "int";
    case Value::kUint:
      return "uint";
    case Value::kDouble:
      return "double";
    case Value::kString:
      return "string";
    case Value::kBytes:
      return "bytes";
    case Value::kList:
      return "list";
    case Value::kField:
      return v.field->is_map() ? "map" : "list";
    case Value::kMessage:
      return "message";
    case Value::kError:
      return "error";
  }
  return "?";
}

// Widens a field to the few kinds the evaluator knows: 32-bit integers become 64-bit, float
// becomes double, and an enum becomes its number, so a rule compares an enum field with an integer
// such as 2.
Value SingularField(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return Value::Int(r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return Value::Int(r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return Value::Uint(r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return Value::Uint(r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return Value::Double(r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return Value::Double(r->GetDouble(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return Value::Bool(r->GetBool(m, f));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return Value::Int(r->GetEnumValue(m, f));
    // Protobuf gives string and bytes fields the same C++ type, so only type() can tell them
    // apart. The difference matters later: size() counts code points in a string but bytes in a
    // bytes value.
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return Value::Str(r->GetString(m, f), f->type() == pb::FieldDescriptor::TYPE_BYTES
                                                ? Value::kBytes
                                                : Value::kString);
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // For an unset submessage GetMessage returns the default instance, so the pointer is not
      // null and a path through it reads default values. An expression has to use has() to tell
      // unset from default.
      return Value::Message(&r->GetMessage(m, f));
  }
  return Value::Error("unsupported field type");
}

Value RepeatedElement(const pb::Message& m, const pb::FieldDescriptor* f, int i) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return Value::Int(r->GetRepeatedInt32(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return Value::Int(r->GetRepeatedInt64(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return Value::Uint(r->GetRepeatedUInt32(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return Value::Uint(r->GetRepeatedUInt64(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return Value::Double(r->GetRepeatedFloat(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return Value::Double(r->GetRepeatedDouble(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return Value::Bool(r->GetRepeatedBool(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return Value::Int(r->GetRepeatedEnumValue(m, f, i));
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return Value::Str(r->GetRepeatedString(m, f, i), f->type() == pb::FieldDescriptor::TYPE_BYTES
                                                           ? Value::kBytes
                                                           : Value::kString);
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return Value::Message(&r->GetRepeatedMessage(m, f, i));
  }
  return Value::Error("unsupported field type");
}

Value FieldValue(const pb::Message& m, const pb::FieldDescriptor* f) {
  // A repeated or map field is not copied; the Value only remembers the message and the field, and
  // elements are read when asked for. is_repeated() is true for maps as well, so both take this
  // path.
  if (f->is_repeated()) {
    Value v;
    v.kind = Value::kField;
    v.field = f;
    v.msg = &m;
    return v;
  }
  return SingularField(m, f);
}

// The value must be a kList or a kField. Other kinds have no list and may have no message, so
// callers test is_list() or is_map() first.
int64_t Size(const Value& v) {
  if (v.kind == Value::kList) return static_cast<int64_t>(v.list->size());
  return v.msg->GetReflection()->FieldSize(*v.msg, v.field);
}

// Element i of a list; for a map, the key of entry i.
Value Element(const Value& v, int64_t i) {
  // The index is not checked here or below; callers keep it within 0 and Size(v) - 1.
  if (v.kind == Value::kList) return (*v.list)[i];
  // Reflection shows a map field as repeated entry messages, each with a key and a value.
  // Returning the key is what makes `in` and the macros work on a map's keys.
  if (v.field->is_map()) {
    const pb::Message& entry =
        v.msg->GetReflection()->GetRepeatedMessage(*v.msg, v.field, static_cast<int>(i));
    return SingularField(entry, entry.GetDescriptor()->map_key());
  }
  return RepeatedElement(*v.msg, v.field, static_cast<int>(i));
}

// The value of map entry i, where i is the same index that Element uses for the key. Callers
// search the keys with Element and then fetch the value of the matching entry here.
Value MapValueAt(const Value& v, int64_t i) {
  const pb::Message& entry =
      v.msg->GetReflection()->GetRepeatedMessage(*v.msg, v.field, static_cast<int>(i));
  return FieldValue(entry, entry.GetDescriptor()->map_value());
}

bool IsNumber(const Value& v) {
  return v.kind == Value::kInt || v.kind == Value::kUint || v.kind == Value::kDouble;
}

// Compares two numbers of any numeric kinds exactly: -1, 0, 1, or 2 when unordered (NaN).
int CompareNumbers(const Value& a, const Value& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (a.kind == Value::kDouble || b.kind == Value::kDouble) {
    double x = a.kind == Value::kDouble ? a.d : (a.kind == Value::kInt ? a.i : a.u);
    double y = b.kind == Value::kDouble ? b.d : (b.kind == Value::kInt ? b.i : b.u);
    // NaN has to be caught before cmp, which would find it neither less nor greater and answer 0,
    // that is, equal.
    if (std::isnan(x) || std::isnan(y)) return 2;
    return cmp(x, y);
  }
  if (a.kind == Value::kInt && b.kind == Value::kInt) return cmp(a.i, b.i);
  if (a.kind == Value::kUint && b.kind == Value::kUint) return cmp(a.u, b.u);
  // A negative int is below any uint and must be decided before the cast, which would turn -1 into
  // 18446744073709551615 and make it the larger one. Once the sign is known, both sides fit
  // uint64_t.
  if (a.kind == Value::kInt) return a.i < 0 ? -1 : cmp(static_cast<uint64_t>(a.i), b.u);
  return b.i < 0 ? 1 : cmp(a.u, static_cast<uint64_t>(b.i));
}

bool Equal(const Value& a, const Value& b);

// Works through Size and Element, so a computed list such as [1, 2] can equal a repeated field
// with the same elements.
bool ListsEqual(const Value& a, const Value& b) {
  int64_t n = Size(a);
  if (n != Size(b)) return false;
  for (int64_t i = 0; i < n; ++i) {
    if (!Equal(Element(a, i), Element(b, i))) return false;
  }
  return true;
}

bool Equal(const Value& a, const Value& b) {
  // Numbers and lists are compared before the kinds are, because they may match across kinds: 1 ==
  // 1u and 1 == 1.0 are true. Any other mix of kinds is simply unequal, not an error, so "1" == 1
  // is false.
  if (IsNumber(a) && IsNumber(b)) return CompareNumbers(a, b) == 0;
  if (a.is_list() && b.is_list()) return ListsEqual(a, b);
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::kNull:
      return true;
    case Value::kBool:
      return a.b == b.b;
    case Value::kString:
    case Value::kBytes:
      return a.s == b.s;
    case Value::kMessage:
      // MessageDifferencer expects both messages to have the same descriptor, so different types
      // are answered with false before it is called.
      return a.msg->GetDescriptor() == b.msg->GetDescriptor() &&
             pb::util::MessageDifferencer::Equals(*a.msg, *b.msg);
    case Value::kField: {  // maps
      int64_t n = Size(a);
      if (n != Size(b)) return false;
      // Entries may come in a different order in the two maps, so each key of `a` is searched for
      // in `b` and the values of the matching pair are compared. With equal sizes and unique keys,
      // finding them all means the maps are equal. The cost grows with the square of the size.
      for (int64_t i = 0; i < n; ++i) {
        Value key = Element(a, i);
        bool found = false;
        for (int64_t j = 0; j < n && !found; ++j) {
          if (Equal(key, Element(b, j))) found = Equal(MapValueAt(a, i), MapValueAt(b, j));
        }
        if (!found) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

std::string ToText(const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      return "null";
    case Value::kBool:
      return v.b ? "true" : "false";
    case Value::kInt:
      return std::to_string(v.i);
    case Value::kUint:
      return std::to_string(v.u);
    case Value::kDouble:
      // Cat writes the shortest digits that read back the same, so 0.1 stays "0.1", where
      // std::to_string would give "0.100000".
      return Cat(v.d);
    case Value::kString:
    case Value::kBytes:
      return v.s;
    default:
      return std::string("<") + KindName(v) + ">";
  }
}

// ---- Static types --------------------------------------------------------------------------

struct Type {
  // kDyn stands for a type that is not known while parsing. The parser lets it through its checks,
  // and the evaluator then judges the actual value.
  enum Kind { kDyn, kBool, kInt, kUint, kDouble, kString, kBytes, kNull, kList, kMap, kMessage };
  Kind kind = kDyn;
  const pb::Descriptor* message = nullptr;
  // Set on each kList and kMap type built here, with kDyn when the element type is unknown, so the
  // parser follows it without a null check.
  std::shared_ptr<const Type> elem;  // list element, or map value
  std::shared_ptr<const Type> key;   // map key
};
using TypePtr = std::shared_ptr<const Type>;

TypePtr Simple(Type::Kind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}

// Mirrors the widening in SingularField, so that the static type agrees with the kind the field
// has when evaluated. A change to one of them needs the same change in the other.
TypePtr ScalarType(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return Simple(Type::kInt);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return Simple(Type::kUint);
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return Simple(Type::kDouble);
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return Simple(Type::kBool);
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return Simple(f->type() == pb::FieldDescriptor::TYPE_BYTES ? Type::kBytes : Type::kString);
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      auto t = std::make_shared<Type>();
      t->kind = Type::kMessage;
      t->message = f->message_type();
      return t;
    }
  }
  return Simple(Type::kDyn);
}

TypePtr FieldType(const pb::FieldDescriptor* f) {
  // Maps must be asked for first, because a map field also counts as repeated and would otherwise
  // be typed as a list of entry messages.
  if (f->is_map()) {
    auto t = std::make_shared<Type>();
    t->kind = Type::kMap;
    t->key = ScalarType(f->message_type()->map_key());
    t->elem = FieldType(f->message_type()->map_value());
    return t;
  }
  if (f->is_repeated()) {
    auto t = std::make_shared<Type>();
    t->kind = Type::kList;
    t->elem = ScalarType(f);
    return t;
  }
  return ScalarType(f);
}

// ---- Syntax tree ---------------------------------------------------------------------------

}  // namespace

// One node of the syntax tree, unchanged once the parser has returned it. `args` holds the
// operands in source order: condition, then the two branches for kCond; range, then body for
// kComprehension; the receiver first for a method call. The other members are filled only where
// the operation needs them.
struct Node {
  enum Op {
    kLiteral,
    kThis,
    kVar,
    kSelect,
    kHas,
    kIndex,
    kCall,
    kList,
    kNot,
    kNeg,
    kBinary,
    kAnd,
    kOr,
    kCond,
    kComprehension,
  };
  Op op = kLiteral;
  Value literal;
  std::string name;                            // field, function, operator or macro
  const pb::FieldDescriptor* field = nullptr;  // kSelect/kHas on a known message type
  int slot = 0;                                // kVar and kComprehension: the variable
  std::vector<std::shared_ptr<const Node>> args;
  std::shared_ptr<const RE2> pattern;  // matches() with a literal pattern
};

namespace {

using NodePtr = std::shared_ptr<const Node>;

// What the grammar methods return: a subtree and its static type. The type guides the checks of
// whatever encloses the subtree and is not stored in the node.
struct Typed {
  NodePtr node;
  TypePtr type;
};

// A recursive descent parser with one token of lookahead in tok_. Operators bind tighter down the
// chain Expr, Or, And, Relation, Addition, Multiplication, Unary, Member, Primary. A grammar
// method starts with tok_ on its first token and, on success, leaves tok_ on the first token it
// did not use. The scanning position is never reset, so a Parser serves one call of Parse.
class Parser {
 public:
  Parser(std::string_view text, const pb::Descriptor* this_type)
      : text_(text), this_type_(this_type) {}

  base::Result<Typed> Parse() {
    // Loads the first token, which the grammar methods expect to find in tok_.
    Next();
    auto e = Expr();
    // Checked before the result, because the token limit looks like the end of the text to the
    // grammar: an expression cut after a complete operand would otherwise be accepted as if the
    // rest were not there.
    if (!too_long_.empty()) return Fail(too_long_);
    if (!e) return e;
    // Catches text left over after a complete expression, such as the second name in `this this`.
    if (tok_.kind != Tok::kEnd) return Fail("unexpected " + Describe(tok_));
    return e;
  }

 private:
  struct Tok {
    enum Kind { kEnd, kIdent, kInt, kUint, kDouble, kString, kBytes, kPunct };
    Kind kind = kEnd;
    std::string text;  // identifier, punctuation, or decoded string
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    size_t pos = 0;
  };

  // The parser recurses once per level of nesting, and the evaluator once per level of the
  // tree; these keep both well inside a thread's stack. The rules of our schemas are far below.
  static constexpr int kMaxNesting = 128;  // brackets and unary operators
  // Bounds the chains that kMaxNesting does not see. `a || a || a` is parsed by a loop, yet each
  // operator adds a level to the tree that Eval and Slots descend; 1024 tokens leave room for at
  // most 511 such operators.
  static constexpr int kMaxTokens = 1024;

  // A token that did not lex is the problem, whatever the grammar expected there.
  std::unexpected<base::Error> Fail(const std::string& what) const {
    const std::string& why = !too_long_.empty()   ? too_long_
                             : lex_error_.empty() ? what
                                                  : lex_error_;
    // Positions count bytes from 1. A method that finds an earlier token at fault moves tok_.pos
    // back before it calls Fail; that disturbs nothing, since parsing stops at the first failure.
    return base::Fail(Cat("expression \"", text_, "\": ", why, " at position ", tok_.pos + 1));
  }

  // Counts a level of nesting while it lives; `deep` tells whether it passed the bound.
  class Nesting {
   public:
    explicit Nesting(int& level) : level_(level) { ++level_; }
    ~Nesting() { --level_; }
    bool deep() const { return level_ > kMaxNesting; }

   private:
    int& level_;
  };

  static std::string Describe(const Tok& t) {
    switch (t.kind) {
      case Tok::kEnd:
        return "end of expression";
      case Tok::kIdent:
        return "\"" + t.text + "\"";
      case Tok::kPunct:
        return "\"" + t.text + "\"";
      default:
        return "literal";
    }
  }

  // ---- lexer
  void Next() {
    // A fresh token has kind kEnd, so running out of text needs no further work. lex_error_
    // describes the current token only and is cleared along with it.
    tok_ = Tok{};
    lex_error_.clear();
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    tok_.pos = pos_;
    if (pos_ >= text_.size()) return;
    // pos_ stays where it is, so later calls end up here again and the grammar keeps seeing the
    // end of the expression.
    if (++tokens_ > kMaxTokens) {  // ends the expression here; Parse reports it
      too_long_ = Cat("longer than ", kMaxTokens, " tokens");
      return;
    }
    char c = text_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      // String prefixes: r"..", b"..", br"..".
      size_t p = pos_;
      // Looks ahead with `p` and leaves pos_ alone, since the letters may just begin a name. In
      // `bar` the scan stops at `a`, no quote follows, and the whole word is read as an
      // identifier; in `b"ar"` the quote follows and the letters become flags.
      bool raw = false, bytes = false;
      while (p < text_.size() && p - pos_ < 2 &&
             (text_[p] == 'r' || text_[p] == 'R' || text_[p] == 'b' || text_[p] == 'B')) {
        if (text_[p] == 'r' || text_[p] == 'R') raw = true;
        if (text_[p] == 'b' || text_[p] == 'B') bytes = true;
        ++p;
      }
      if (p > pos_ && p < text_.size() && (text_[p] == '"' || text_[p] == '\'')) {
        pos_ = p;
        LexString(raw, bytes);
        return;
      }
      size_t start = pos_;
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
        ++pos_;
      }
      tok_.kind = Tok::kIdent;
      tok_.text = std::string(text_.substr(start, pos_ - start));
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && pos_ + 1 < text_.size() &&
         std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
      LexNumber();
      return;
    }
    if (c == '"' || c == '\'') {
      LexString(false, false);
      return;
    }
    // Two-character operators are tried before single characters; otherwise `<=` would be read as
    // `<` followed by a stray `=`.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    for (std::string_view two : kTwo) {
      if (text_.substr(pos_, 2) == two) {
        tok_.kind = Tok::kPunct;
        tok_.text = std::string(two);
        pos_ += 2;
        return;
      }
    }
    if (std::string_view("!<>+-*/%?:.,()[]{}").find(c) != std::string_view::npos) {
      tok_.kind = Tok::kPunct;
      tok_.text = std::string(1, c);
      ++pos_;
      return;
    }
    // The character still becomes a token, and the message waits in lex_error_. When the grammar
    // then fails on this token, Fail reports the waiting message in place of its own.
    tok_.kind = Tok::kPunct;
    tok_.text = std::string(1, c);
    lex_error_ = Cat("unexpected character '", c, "'");
    ++pos_;
  }

  void LexNumber() {
    size_t start = pos_;
    bool is_double = false;
    if (text_.substr(pos_, 2) == "0x" || text_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    } else {
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      // A dot belongs to the number only when a digit follows. Otherwise it is left for Member,
      // which reads it as a selection.
      if (pos_ < text_.size() && text_[pos_] == '.' && pos_ + 1 < text_.size() &&
          std::isdigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
        is_double = true;
        ++pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      }
      if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_double = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      }
    }
    std::string digits(text_.substr(start, pos_ - start));
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good literal look out of range.
    errno = 0;
    if (is_double) {
      tok_.kind = Tok::kDouble;
      tok_.d = std::strtod(digits.c_str(), nullptr);
      return;
    }
    bool is_uint = pos_ < text_.size() && (text_[pos_] == 'u' || text_[pos_] == 'U');
    if (is_uint) ++pos_;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, 0);
    // Without the suffix u the literal must fit int64_t: 9223372036854775808 is rejected, while
    // 9223372036854775808u is accepted. The ERANGE test catches what does not fit 64 bits at all.
    if (errno == ERANGE ||
        (!is_uint && v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))) {
      lex_error_ = "integer literal out of range";
    }
    tok_.kind = is_uint ? Tok::kUint : Tok::kInt;
    tok_.u = v;
    tok_.i = static_cast<int64_t>(v);
  }

  void LexString(bool raw, bool bytes) {
    char quote = text_[pos_];
    // Three equal quotes open a string that may span lines and contain single quotes of its own
    // kind. An empty string "" is not mistaken for one, because the third character has to match
    // too.
    bool triple = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) {
        lex_error_ = "unterminated string";
        break;
      }
      if (triple ? text_.substr(pos_, 3) == std::string(3, quote) : text_[pos_] == quote) {
        pos_ += triple ? 3 : 1;
        break;
      }
      char c = text_[pos_];
      if (c == '\n' && !triple) {
        lex_error_ = "unterminated string";
        break;
      }
      // In a raw string the backslash is an ordinary character, so a pattern such as r"\d+" needs
      // no doubling.
      if (c != '\\' || raw) {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) {
        lex_error_ = "unterminated string";
        break;
      }
      char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case '`':
          out += '`';
          break;
        case '?':
          out += '?';
          break;
        case 'x':
        case 'X':
        case 'u':
        case 'U': {
          size_t n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
          if (pos_ + n > text_.size()) {
            lex_error_ = "invalid escape";
            return;
          }
          uint32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = text_[pos_ + k];
            if (!std::isxdigit(static_cast<unsigned char>(h))) {
              lex_error_ = "invalid escape";
              return;
            }
            cp = cp * 16 + (std::isdigit(static_cast<unsigned char>(h))
                                ? h - '0'
                                : (std::tolower(static_cast<unsigned char>(h)) - 'a' + 10));
          }
          pos_ += n;
          if (n == 2 && bytes) {
            out += static_cast<char>(cp);
          } else {
            AppendUtf8(out, cp);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7' && pos_ + 1 < text_.size()) {
            uint32_t cp = (e - '0') * 64 + (text_[pos_] - '0') * 8 + (text_[pos_ + 1] - '0');
            pos_ += 2;
            if (bytes) {
              out += static_cast<char>(cp);
            } else {
              AppendUtf8(out, cp);
            }
            break;
          }
          lex_error_ = Cat("invalid escape '\\", e, "'");
          return;
      }
    }
    tok_.kind = bytes ? Tok::kBytes : Tok::kString;
    tok_.text = std::move(out);
  }

  // Appends the UTF-8 form of one code point, using one to four bytes by its size. U+20AC falls in
  // the three-byte range: its top 4 bits give E2, the next 6 give 82 and the last 6 give AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool IsPunct(std::string_view p) const { return tok_.kind == Tok::kPunct && tok_.text == p; }
  bool IsIdent(std::string_view p) const { return tok_.kind == Tok::kIdent && tok_.text == p; }

  // Consumes the token only when it is the expected one. On failure tok_ stays in place, so the
  // position in the error is that of the token found.
  base::Status Expect(std::string_view p) {
    if (!lex_error_.empty()) return Fail(lex_error_);
    if (!IsPunct(p)) return Fail(Cat("expected \"", p, "\", found ", Describe(tok_)));
    Next();
    return {};
  }

  static NodePtr Make(Node::Op op, std::vector<NodePtr> args = {}, std::string name = {}) {
    auto n = std::make_shared<Node>();
    n->op = op;
    n->args = std::move(args);
    n->name = std::move(name);
    return n;
  }

  // ---- grammar
  base::Result<Typed> Expr() {
    // The guard lowers the count again on every return. A bracket costs two levels, one here and
    // one in Unary, so 63 nested brackets around an operand reach exactly 128 and the 64th is
    // refused.
    Nesting level(nesting_);
    if (level.deep()) return Fail(Cat("nested more than ", kMaxNesting, " levels deep"));
    auto cond = Or();
    if (!cond) return cond;
    if (!IsPunct("?")) return cond;
    Next();
    // The middle branch is read by Or and the last one by Expr. So `a ? b : c ? d : e` groups to
    // the right, while a conditional in the middle needs brackets.
    auto yes = Or();
    if (!yes) return yes;
    if (auto s = Expect(":"); !s) return std::unexpected(s.error());
    auto no = Expr();
    if (!no) return no;
    // Branches of different kinds are allowed; the result is then kDyn and is judged by the value
    // that comes out. Only the kinds are compared, not element or message types.
    TypePtr t = yes->type->kind == no->type->kind ? yes->type : Simple(Type::kDyn);
    return Typed{Make(Node::kCond, {cond->node, yes->node, no->node}), t};
  }

  base::Result<Typed> Or() {
    auto left = And();
    if (!left) return left;
    // The loop makes the operator group to the left: `a || b || c` becomes (a || b) || c. And,
    // Addition and Multiplication work the same way. Whether the operands are bools is checked by
    // Truth when the tree runs.
    while (IsPunct("||")) {
      Next();
      auto right = And();
      if (!right) return right;
      left = Typed{Make(Node::kOr, {left->node, right->node}), Simple(Type::kBool)};
    }
    return left;
  }

  base::Result<Typed> And() {
    auto left = Relation();
    if (!left) return left;
    while (IsPunct("&&")) {
      Next();
      auto right = Relation();
      if (!right) return right;
      left = Typed{Make(Node::kAnd, {left->node, right->node}), Simple(Type::kBool)};
    }
    return left;
  }

  base::Result<Typed> Relation() {
    auto left = Addition();
    if (!left) return left;
    for (;;) {
      // Relations share one precedence level and also group to the left, so `1 < 2 < 3` means (1 <
      // 2) < 3, which compares a bool with an int and fails when evaluated.
      std::string op;
      if (IsPunct("<") || IsPunct("<=") || IsPunct(">") || IsPunct(">=") || IsPunct("==") ||
          IsPunct("!=")) {
        op = tok_.text;
      } else if (IsIdent("in")) {
        op = "in";
      } else {
        return left;
      }
      Next();
      auto right = Addition();
      if (!right) return right;
      left = Typed{Make(Node::kBinary, {left->node, right->node}, op), Simple(Type::kBool)};
    }
  }

  base::Result<Typed> Addition() {
    auto left = Multiplication();
    if (!left) return left;
    while (IsPunct("+") || IsPunct("-")) {
      std::string op = tok_.text;
      Next();
      auto right = Multiplication();
      if (!right) return right;
      // Operands of different kinds are not refused here: `1 + 2.0` gets type kDyn and Arithmetic
      // reports the mismatch during evaluation.
      TypePtr t = left->type->kind == right->type->kind ? left->type : Simple(Type::kDyn);
      left = Typed{Make(Node::kBinary, {left->node, right->node}, op), t};
    }
    return left;
  }

  base::Result<Typed> Multiplication() {
    auto left = Unary();
    if (!left) return left;
    while (IsPunct("*") || IsPunct("/") || IsPunct("%")) {
      std::string op = tok_.text;
      Next();
      auto right = Unary();
      if (!right) return right;
      TypePtr t = left->type->kind == right->type->kind ? left->type : Simple(Type::kDyn);
      left = Typed{Make(Node::kBinary, {left->node, right->node}, op), t};
    }
    return left;
  }

  base::Result<Typed> Unary() {
    // Counted here as well as in Expr, because `!!!a` and `---a` recurse through this method
    // without passing through Expr.
    Nesting level(nesting_);
    if (level.deep()) return Fail(Cat("nested more than ", kMaxNesting, " levels deep"));
    if (IsPunct("!")) {
      Next();
      auto operand = Unary();
      if (!operand) return operand;
      return Typed{Make(Node::kNot, {operand->node}), Simple(Type::kBool)};
    }
    if (IsPunct("-")) {
      Next();
      auto operand = Unary();
      if (!operand) return operand;
      return Typed{Make(Node::kNeg, {operand->node}), operand->type};
    }
    // Selections, calls and indexes bind tighter than the sign, so `-this.count` negates the
    // field's value.
    return Member();
  }

  base::Result<Typed> Member() {
    auto left = Primary();
    if (!left) return left;
    // Each turn wraps what was read so far, so `this.a[0].b` becomes a selection of b from an
    // index into the selection of a.
    for (;;) {
      if (IsPunct(".")) {
        Next();
        if (tok_.kind != Tok::kIdent) return Fail("expected a field or method name");
        std::string name = tok_.text;
        // Remembered because Next moves tok_ on before Select can find out that the name does not
        // exist.
        size_t at = tok_.pos;
        Next();
        if (IsPunct("(")) {
          left = Method(*left, name);
        } else {
          left = Select(*left, name, at);
        }
        if (!left) return left;
      } else if (IsPunct("[")) {
        Next();
        auto index = Expr();
        if (!index) return index;
        if (auto s = Expect("]"); !s) return std::unexpected(s.error());
        // Indexing a list gives its element type and indexing a map its value type; `elem` holds
        // both. Other operands are not refused here, and Eval reports those that cannot be
        // indexed.
        TypePtr t = (left->type->kind == Type::kList || left->type->kind == Type::kMap)
                        ? left->type->elem
                        : Simple(Type::kDyn);
        left = Typed{Make(Node::kIndex, {left->node, index->node}), t};
      } else {
        return left;
      }
    }
  }

  // Where the operand's message type is known, an undefined field fails at compile time and the
  // descriptor found is kept in the node. On a map the name acts as a string key, so
  // `this.labels.env` means this.labels["env"]. A kDyn operand leaves the lookup to the evaluator.
  base::Result<Typed> Select(const Typed& operand, const std::string& name, size_t at) {
    auto n = std::make_shared<Node>();
    n->op = Node::kSelect;
    n->name = name;
    n->args = {operand.node};
    TypePtr t = Simple(Type::kDyn);
    if (operand.type->kind == Type::kMessage) {
      const pb::FieldDescriptor* f = operand.type->message->FindFieldByName(name);
      if (f == nullptr) {
        tok_.pos = at;
        return Fail(Cat("undefined field '", name, "' of ", operand.type->message->full_name()));
      }
      n->field = f;
      t = FieldType(f);
    } else if (operand.type->kind != Type::kDyn && operand.type->kind != Type::kMap) {
      tok_.pos = at;
      return Fail(Cat("field selection '", name, "' on a value without fields"));
    }
    return Typed{n, t};
  }

  base::Result<std::vector<Typed>> Args() {
    std::vector<Typed> args;
    if (auto s = Expect("("); !s) return std::unexpected(s.error());
    if (IsPunct(")")) {
      Next();
      return args;
    }
    for (;;) {
      auto a = Expr();
      if (!a) return std::unexpected(a.error());
      args.push_back(*a);
      if (IsPunct(",")) {
        Next();
        continue;
      }
      if (auto s = Expect(")"); !s) return std::unexpected(s.error());
      return args;
    }
  }

  base::Result<Typed> Method(const Typed& target, const std::string& name) {
    // The macros are handled before the arguments are read, because their first argument is the
    // name of a new variable and would fail as an undeclared reference if parsed as an expression.
    if (name == "exists" || name == "all" || name == "exists_one" || name == "filter" ||
        name == "map") {
      return Comprehension(target, name);
    }
    size_t at = tok_.pos;
    auto args = Args();
    if (!args) return std::unexpected(args.error());
    // The receiver becomes the first argument, so `s.size()` and `size(s)` build the same kind of
    // call node.
    std::vector<Typed> all{target};
    all.insert(all.end(), args->begin(), args->end());
    return Call(name, all, at);
  }

  // Looks the name up in a fixed table and checks the argument count, which for a method call
  // includes the receiver. Argument types are left to CallFunction. A new function needs an entry
  // here and a branch there.
  base::Result<Typed> Call(const std::string& name, const std::vector<Typed>& args, size_t at) {
    struct Fn {
      std::string_view name;
      size_t arity;
      Type::Kind result;
    };
    static constexpr Fn kFunctions[] = {
        {"size", 1, Type::kInt},      {"startsWith", 2, Type::kBool}, {"endsWith", 2, Type::kBool},
        {"contains", 2, Type::kBool}, {"matches", 2, Type::kBool},    {"int", 1, Type::kInt},
        {"uint", 1, Type::kUint},     {"double", 1, Type::kDouble},   {"string", 1, Type::kString},
        {"bytes", 1, Type::kBytes},
    };
    for (const Fn& fn : kFunctions) {
      if (fn.name != name) continue;
      if (args.size() != fn.arity) {
        tok_.pos = at;
        return Fail(Cat(name, " takes ", fn.arity, " argument(s)"));
      }
      auto n = std::make_shared<Node>();
      n->op = Node::kCall;
      n->name = name;
      for (const Typed& a : args) n->args.push_back(a.node);
      // A literal pattern is compiled once, and a malformed one fails Compile. A pattern that is
      // computed leaves `pattern` null, and CallFunction compiles it on each call.
      if (name == "matches" && args[1].node->op == Node::kLiteral &&
          args[1].node->literal.kind == Value::kString) {
        auto re = std::make_shared<RE2>(args[1].node->literal.s, RE2::Quiet);
        if (!re->ok()) {
          tok_.pos = at;
          return Fail(Cat("invalid pattern \"", args[1].node->literal.s, "\": ", re->error()));
        }
        n->pattern = std::move(re);
      }
      return Typed{n, Simple(fn.result)};
    }
    tok_.pos = at;
    return Fail(Cat("unsupported function '", name, "'"));
  }

  base::Result<Typed> Comprehension(const Typed& target, const std::string& macro) {
    if (auto s = Expect("("); !s) return std::unexpected(s.error());
    if (tok_.kind != Tok::kIdent) return Fail("expected a variable name");
    std::string var = tok_.text;
    Next();
    if (auto s = Expect(","); !s) return std::unexpected(s.error());
    TypePtr elem = Simple(Type::kDyn);
    if (target.type->kind == Type::kList) elem = target.type->elem;
    // Iterating a map visits its keys, so the variable gets the key type, in step with what
    // Element returns.
    if (target.type->kind == Type::kMap) elem = target.type->key;
    if (target.type->kind != Type::kList && target.type->kind != Type::kMap &&
        target.type->kind != Type::kDyn) {
      return Fail(Cat(macro, " needs a list or a map"));
    }
    // The slot is the nesting depth of the variable. In `this.a.all(x, this.b.exists(y, x == y))`,
    // x gets slot 0 and y slot 1. Comprehensions that stand side by side reuse the same slot.
    int slot = static_cast<int>(scopes_.size());
    scopes_.push_back({var, elem});
    auto body = Expr();
    // Done before the body's result is looked at, so the variable is out of scope on both paths.
    scopes_.pop_back();
    if (!body) return body;
    if (auto s = Expect(")"); !s) return std::unexpected(s.error());
    auto n = std::make_shared<Node>();
    n->op = Node::kComprehension;
    n->name = macro;
    n->slot = slot;
    n->args = {target.node, body->node};
    TypePtr t = Simple(Type::kBool);
    // Filtering a list keeps its type. Filtering a map gives a list of keys, and the static type
    // is left as kDyn.
    if (macro == "filter") t = target.type->kind == Type::kList ? target.type : Simple(Type::kDyn);
    if (macro == "map") {
      auto list = std::make_shared<Type>();
      list->kind = Type::kList;
      list->elem = body->type;
      t = list;
    }
    return Typed{n, t};
  }

  base::Result<Typed> Primary() {
    // A token with a lexing error may still carry a kind and a value, as an integer out of range
    // does, so this must come before the switch that would use it.
    if (!lex_error_.empty()) return Fail(lex_error_);
    switch (tok_.kind) {
      case Tok::kEnd:
        return Fail("unexpected end of expression");
      case Tok::kInt:
      case Tok::kUint:
      case Tok::kDouble:
      case Tok::kString:
      case Tok::kBytes: {
        auto n = std::make_shared<Node>();
        n->op = Node::kLiteral;
        TypePtr t;
        switch (tok_.kind) {
          case Tok::kInt:
            n->literal = Value::Int(tok_.i), t = Simple(Type::kInt);
            break;
          case Tok::kUint:
            n->literal = Value::Uint(tok_.u), t = Simple(Type::kUint);
            break;
          case Tok::kDouble:
            n->literal = Value::Double(tok_.d), t = Simple(Type::kDouble);
            break;
          case Tok::kString:
            n->literal = Value::Str(tok_.text), t = Simple(Type::kString);
            break;
          default:
            n->literal = Value::Str(tok_.text, Value::kBytes), t = Simple(Type::kBytes);
            break;
        }
        Next();
        return Typed{n, t};
      }
      case Tok::kIdent:
        return Identifier();
      case Tok::kPunct:
        break;
    }
    if (IsPunct("(")) {
      Next();
      auto e = Expr();
      if (!e) return e;
      if (auto s = Expect(")"); !s) return std::unexpected(s.error());
      return e;
    }
    if (IsPunct("[")) {
      Next();
      std::vector<NodePtr> items;
      TypePtr elem;
      while (!IsPunct("]")) {
        auto item = Expr();
        if (!item) return item;
        // The first item sets the element type, and a later item of another kind turns it into
        // kDyn. An empty list ends with no element type and gets kDyn below.
        if (elem == nullptr) {
          elem = item->type;
        } else if (elem->kind != item->type->kind) {
          elem = Simple(Type::kDyn);
        }
        items.push_back(item->node);
        // After a comma the loop tests for the bracket again, so a trailing comma as in `[1, 2,]`
        // is accepted.
        if (IsPunct(",")) {
          Next();
        } else if (!IsPunct("]")) {
          return Fail("expected \",\" or \"]\"");
        }
      }
      Next();
      auto t = std::make_shared<Type>();
      t->kind = Type::kList;
      t->elem = elem ? elem : Simple(Type::kDyn);
      return Typed{Make(Node::kList, std::move(items)), t};
    }
    return Fail("unexpected " + Describe(tok_));
  }

  base::Result<Typed> Identifier() {
    std::string name = tok_.text;
    size_t at = tok_.pos;
    // Moves on first, since the token after the name decides between a call and a variable. The
    // name and its position were saved for this.
    Next();
    // The literal words are tested before the scopes, so a macro variable cannot take over `true`,
    // `false` or `null`.
    if (name == "true" || name == "false") {
      auto n = std::make_shared<Node>();
      n->literal = Value::Bool(name == "true");
      return Typed{n, Simple(Type::kBool)};
    }
    // A new node holds a default Value, which is already null.
    if (name == "null") return Typed{Make(Node::kLiteral), Simple(Type::kNull)};
    if (IsPunct("(")) {
      if (name == "has") {
        Next();
        auto arg = Member();
        if (!arg) return arg;
        // The argument is parsed like any other operand, and only its outermost step has to be a
        // field selection. An index such as has(this.items[0]) is refused.
        if (arg->node->op != Node::kSelect) {
          tok_.pos = at;
          return Fail("has() needs a field selection such as has(this.field)");
        }
        if (auto s = Expect(")"); !s) return std::unexpected(s.error());
        // The selection node is const and may be shared, so it is copied and the copy is switched
        // to kHas. Its operand stays an ordinary read: in has(this.a.b) only b is tested for
        // presence.
        auto n = std::make_shared<Node>(*arg->node);
        n->op = Node::kHas;
        return Typed{n, Simple(Type::kBool)};
      }
      auto args = Args();
      if (!args) return std::unexpected(args.error());
      return Call(name, *args, at);
    }
    // Searched from the innermost scope outwards, so an inner variable hides an outer one of the
    // same name. As `this` is tested only afterwards, a variable named `this` hides the message.
    for (int i = static_cast<int>(scopes_.size()) - 1; i >= 0; --i) {
      if (scopes_[i].first == name) {
        auto n = std::make_shared<Node>();
        n->op = Node::kVar;
        n->slot = i;
        return Typed{n, scopes_[i].second};
      }
    }
    if (name == "this") {
      auto t = std::make_shared<Type>();
      t->kind = Type::kMessage;
      t->message = this_type_;
      return Typed{Make(Node::kThis), t};
    }
    tok_.pos = at;
    return Fail(Cat("undeclared reference to '", name, "'"));
  }

  std::string_view text_;
  const pb::Descriptor* this_type_;
  size_t pos_ = 0;
  Tok tok_;
  std::string lex_error_;
  // Once set it is not cleared, unlike lex_error_, so it outranks any later message in Fail.
  std::string too_long_;
  int tokens_ = 0;
  int nesting_ = 0;
  // The variables in scope, outermost first. An entry's index is the slot its value has in
  // Env::vars.
  std::vector<std::pair<std::string, TypePtr>> scopes_;
};

// ---- Evaluation ----------------------------------------------------------------------------

struct Env {
  const pb::Message* self;
  // One value per slot. Comprehend overwrites its slot for each element before it evaluates the
  // body.
  std::vector<Value> vars;
};

Value Eval(const Node& n, Env& env);

// Evaluates a node that has to give a bool. Callers see only kBool or kError, because a value of
// another kind is turned into an error here.
Value Truth(const Node& n, Env& env) {
  Value v = Eval(n, env);
  if (v.kind != Value::kBool && v.kind != Value::kError) {
    return Value::Error(Cat("no such overload: expected bool, got ", KindName(v)));
  }
  return v;
}

// Serves both a field read and has(), which differ only in `presence`. A missing map key is an
// error when read and false under has(); a field name the message type lacks is an error in both
// cases.
Value Select(const Node& n, const Value& operand, bool presence) {
  if (operand.kind == Value::kError) return operand;
  if (operand.is_map()) {
    Value key = Value::Str(n.name);
    int64_t size = Size(operand);
    for (int64_t i = 0; i < size; ++i) {
      if (Equal(Element(operand, i), key))
        return presence ? Value::Bool(true) : MapValueAt(operand, i);
    }
    return presence ? Value::Bool(false) : Value::Error("no such key: " + n.name);
  }
  if (operand.kind != Value::kMessage) {
    return Value::Error(Cat("no such field '", n.name, "' on ", KindName(operand)));
  }
  const pb::FieldDescriptor* f = n.field;
  // The descriptor from compile time is used only if it belongs to this message's type. A kDyn
  // operand has none, and branches of a conditional may give different message types, so those
  // fall back to a lookup by name.
  if (f == nullptr || f->containing_type() != operand.msg->GetDescriptor()) {
    f = operand.msg->GetDescriptor()->FindFieldByName(n.name);
  }
  if (f == nullptr) return Value::Error("no such field: " + n.name);
  if (presence) {
    const pb::Reflection* r = operand.msg->GetReflection();
    // HasField may not be called on a repeated field, so for lists and maps presence means having
    // at least one element.
    return Value::Bool(f->is_repeated() ? r->FieldSize(*operand.msg, f) > 0
                                        : r->HasField(*operand.msg, f));
  }
  return FieldValue(*operand.msg, f);
}

Value Arithmetic(const std::string& op, const Value& a, const Value& b) {
  if (op == "+" && a.kind == b.kind && (a.kind == Value::kString || a.kind == Value::kBytes)) {
    return Value::Str(a.s + b.s, a.kind);
  }
  // The result is a new list holding copies of the element values, so either side may be a
  // repeated field or a computed list.
  if (op == "+" && a.is_list() && b.is_list()) {
    auto out = std::make_shared<std::vector<Value>>();
    for (int64_t i = 0; i < Size(a); ++i) out->push_back(Element(a, i));
    for (int64_t i = 0; i < Size(b); ++i) out->push_back(Element(b, i));
    Value v;
    v.kind = Value::kList;
    v.list = out;
    return v;
  }
  // Arithmetic does not mix numeric kinds, although comparison does: `1 < 2u` is true, while `1 +
  // 2u` is an error and needs int() or uint() around one side.
  if (a.kind != b.kind || !IsNumber(a)) {
    return Value::Error(Cat("no such overload: ", KindName(a), " ", op, " ", KindName(b)));
  }
  if (a.kind == Value::kDouble) {
    double x = a.d, y = b.d;
    if (op == "+") return Value::Double(x + y);
    if (op == "-") return Value::Double(x - y);
    if (op == "*") return Value::Double(x * y);
    // Dividing by zero is not an error for doubles; with IEEE arithmetic it gives an infinity or
    // NaN.
    if (op == "/") return Value::Double(x / y);
    return Value::Error("no such overload: double % double");
  }
  if (a.kind == Value::kInt) {
    int64_t x = a.i, y = b.i, r = 0;
    // The builtins return true on overflow, so an overflowing +, - or * matches none of these
    // lines and reaches the error at the end of the block. 9223372036854775807 + 1 ends there and
    // does not wrap.
    if (op == "+" && !__builtin_add_overflow(x, y, &r)) return Value::Int(r);
    if (op == "-" && !__builtin_sub_overflow(x, y, &r)) return Value::Int(r);
    if (op == "*" && !__builtin_mul_overflow(x, y, &r)) return Value::Int(r);
    if (op == "/" || op == "%") {
      if (y == 0) return Value::Error(op == "/" ? "division by zero" : "modulus by zero");
      // The quotient would be 9223372036854775808, one more than int64_t holds. C++ leaves both /
      // and % undefined for this pair, so it is refused for both.
      if (x == std::numeric_limits<int64_t>::min() && y == -1) {
        return Value::Error("integer overflow");
      }
      // Division truncates toward zero and the remainder takes the sign of the left side: -7 / 2
      // is -3 and -7 % 2 is -1.
      return Value::Int(op == "/" ? x / y : x % y);
    }
    return Value::Error("integer overflow");
  }
  uint64_t x = a.u, y = b.u, r = 0;
  if (op == "+" && !__builtin_add_overflow(x, y, &r)) return Value::Uint(r);
  // A result below zero counts as overflow, so `1u - 2u` is an error.
  if (op == "-" && !__builtin_sub_overflow(x, y, &r)) return Value::Uint(r);
  if (op == "*" && !__builtin_mul_overflow(x, y, &r)) return Value::Uint(r);
  if (op == "/" || op == "%") {
    if (y == 0) return Value::Error(op == "/" ? "division by zero" : "modulus by zero");
    return Value::Uint(op == "/" ? x / y : x % y);
  }
  return Value::Error("unsigned integer overflow");
}

Value Binary(const std::string& op, const Value& a, const Value& b) {
  // Errors come first, so that == and != do not turn a failed operand into a plain true or false.
  // With two failed operands the left one is reported.
  if (a.kind == Value::kError) return a;
  if (b.kind == Value::kError) return b;
  if (op == "==") return Value::Bool(Equal(a, b));
  if (op == "!=") return Value::Bool(!Equal(a, b));
  if (op == "in") {
    if (b.is_list() || b.is_map()) {
      int64_t n = Size(b);
      for (int64_t i = 0; i < n; ++i) {
        // For a map, Element gives the key, so `in` tests keys and not values. Equal also matches
        // across numeric kinds, so 1u is found in [1, 2].
        if (Equal(a, Element(b, i))) return Value::Bool(true);
      }
      return Value::Bool(false);
    }
    return Value::Error(Cat("no such overload: ", KindName(a), " in ", KindName(b)));
  }
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    int c;
    if (IsNumber(a) && IsNumber(b)) {
      c = CompareNumbers(a, b);
      // With NaN on either side all four orderings are false, the way IEEE comparison works.
      if (c == 2) return Value::Bool(false);
    } else if (a.kind == b.kind && (a.kind == Value::kString || a.kind == Value::kBytes)) {
      // Text is ordered byte by byte, with no regard to language or case: "Z" comes before "a".
      // For UTF-8 this is also the order of the code points.
      c = a.s.compare(b.s) < 0 ? -1 : (a.s == b.s ? 0 : 1);
    } else if (a.kind == Value::kBool && b.kind == Value::kBool) {
      // false sorts before true.
      c = a.b == b.b ? 0 : (a.b ? 1 : -1);
    } else {
      return Value::Error(Cat("no such overload: ", KindName(a), " ", op, " ", KindName(b)));
    }
    if (op == "<") return Value::Bool(c < 0);
    if (op == "<=") return Value::Bool(c <= 0);
    if (op == ">") return Value::Bool(c > 0);
    return Value::Bool(c >= 0);
  }
  return Arithmetic(op, a, b);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which leaves one per code
// point. The bytes C3 A9 form one letter: C3 counts, A9 does not.
int64_t CodePoints(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Value CallFunction(const Node& n, Env& env) {
  std::vector<Value> args;
  args.reserve(n.args.size());
  // Arguments are evaluated from left to right, and the first error ends the call.
  for (const NodePtr& a : n.args) {
    args.push_back(Eval(*a, env));
    if (args.back().kind == Value::kError) return args.back();
  }
  const std::string& f = n.name;
  // The parser's table requires at least one argument for each function, and two for those that
  // read args[1] below.
  const Value& a = args[0];
  if (f == "size") {
    if (a.kind == Value::kString) return Value::Int(CodePoints(a.s));
    if (a.kind == Value::kBytes) return Value::Int(static_cast<int64_t>(a.s.size()));
    if (a.is_list() || a.is_map()) return Value::Int(Size(a));
    return Value::Error(Cat("no such overload: size(", KindName(a), ")"));
  }
  if (f == "startsWith" || f == "endsWith" || f == "contains" || f == "matches") {
    const Value& b = args[1];
    bool strings = a.kind == Value::kString && b.kind == Value::kString;
    bool bytes = a.kind == Value::kBytes && b.kind == Value::kBytes;
    if (f == "matches") {
      if (!strings) return Value::Error("no such overload: matches");
      // PartialMatch looks for the pattern anywhere in the text, so a rule about the whole string
      // has to anchor it with ^ and $.
      if (n.pattern) return Value::Bool(RE2::PartialMatch(a.s, *n.pattern));
      // The pattern is only known now, so it is compiled on each call and a malformed one becomes
      // an evaluation error.
      RE2 re(b.s, RE2::Quiet);
      if (!re.ok()) return Value::Error("invalid pattern: " + re.error());
      return Value::Bool(RE2::PartialMatch(a.s, re));
    }
    if (!strings && !bytes) {
      return Value::Error(Cat("no such overload: ", KindName(a), ".", f, "(", KindName(b), ")"));
    }
    std::string_view s = a.s, p = b.s;
    if (f == "startsWith") return Value::Bool(s.starts_with(p));
    if (f == "endsWith") return Value::Bool(s.ends_with(p));
    return Value::Bool(s.find(p) != std::string_view::npos);
  }
  if (f == "int") {
    if (a.kind == Value::kInt) return a;
    if (a.kind == Value::kUint) {
      if (a.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Error("integer overflow");
      }
      return Value::Int(static_cast<int64_t>(a.u));
    }
    if (a.kind == Value::kDouble) {
      // The test is written as a negated range so that NaN, for which both comparisons are false,
      // is refused too. The upper limit is 2^63, one past the int64_t maximum, and is excluded
      // because converting it would be undefined. Fractions are cut off: int(2.9) is 2.
      if (!(a.d > -9.2233720368547758e18 && a.d < 9.2233720368547758e18)) {
        return Value::Error("integer overflow");
      }
      return Value::Int(static_cast<int64_t>(a.d));
    }
    return Value::Error(Cat("no such overload: int(", KindName(a), ")"));
  }
  if (f == "uint") {
    if (a.kind == Value::kUint) return a;
    if (a.kind == Value::kInt) {
      if (a.i < 0) return Value::Error("unsigned integer overflow");
      return Value::Uint(static_cast<uint64_t>(a.i));
    }
    if (a.kind == Value::kDouble) {
      // The same form as for int(), with 2^64 as the excluded upper limit. Any value below zero is
      // refused, even -0.5, which would truncate to 0.
      if (!(a.d >= 0 && a.d < 1.8446744073709552e19)) {
        return Value::Error("unsigned integer overflow");
      }
      return Value::Uint(static_cast<uint64_t>(a.d));
    }
    return Value::Error(Cat("no such overload: uint(", KindName(a), ")"));
  }
  if (f == "double") {
    if (a.kind == Value::kDouble) return a;
    if (a.kind == Value::kInt) return Value::Double(static_cast<double>(a.i));
    if (a.kind == Value::kUint) return Value::Double(static_cast<double>(a.u));
    return Value::Error(Cat("no such overload: double(", KindName(a), ")"));
  }
  if (f == "string") {
    if (a.kind == Value::kString || a.kind == Value::kBytes || IsNumber(a) ||
        a.kind == Value::kBool) {
      return Value::Str(ToText(a));
    }
    return Value::Error(Cat("no such overload: string(", KindName(a), ")"));
  }
  if (f == "bytes") {
    if (a.kind == Value::kString || a.kind == Value::kBytes) return Value::Str(a.s, Value::kBytes);
    return Value::Error(Cat("no such overload: bytes(", KindName(a), ")"));
  }
  return Value::Error("unsupported function " + f);
}

// Runs a macro over a list or over a map's keys. The range is evaluated before the variable's slot
// is written, so it does not see the variable. On an empty range `all` is true, `exists` and
// `exists_one` are false, and `map` and `filter` give an empty list.
Value Comprehend(const Node& n, Env& env) {
  Value range = Eval(*n.args[0], env);
  if (range.kind == Value::kError) return range;
  if (!range.is_list() && !range.is_map()) {
    return Value::Error(Cat(n.name, " needs a list or a map, got ", KindName(range)));
  }
  int64_t size = Size(range);
  const std::string& macro = n.name;
  auto collected = std::make_shared<std::vector<Value>>();
  int64_t matches = 0;
  std::optional<Value> deferred_error;  // errors that a later element may still absorb
  for (int64_t i = 0; i < size; ++i) {
    Value item = Element(range, i);
    // A copy goes into the slot, because `filter` may move `item` into its result afterwards.
    env.vars[n.slot] = item;
    if (macro == "map") {
      Value v = Eval(*n.args[1], env);
      if (v.kind == Value::kError) return v;
      collected->push_back(std::move(v));
      continue;
    }
    Value v = Truth(*n.args[1], env);
    if (v.kind == Value::kError) {
      // A later element can still settle `exists` or `all`, so the first error is only remembered.
      // In [0, 2].exists(x, 4 / x == 2) the element 0 divides by zero, but 2 matches and the
      // result is true. The other macros need each element's answer and fail at once.
      if (macro == "exists" || macro == "all") {
        if (!deferred_error) deferred_error = v;
        continue;
      }
      return v;
    }
    if (macro == "exists" && v.b) return Value::Bool(true);
    if (macro == "all" && !v.b) return Value::Bool(false);
    if (macro == "exists_one" && v.b) ++matches;
    if (macro == "filter" && v.b) collected->push_back(std::move(item));
  }
  // Reached only if no element settled the result, so the remembered error has to win over the
  // default answers below.
  if (deferred_error) return *deferred_error;
  if (macro == "exists") return Value::Bool(false);
  if (macro == "all") return Value::Bool(true);
  // The count is complete here because `exists_one` does not stop early: a second match makes the
  // result false.
  if (macro == "exists_one") return Value::Bool(matches == 1);
  Value out;
  out.kind = Value::kList;
  out.list = collected;
  return out;
}

Value Eval(const Node& n, Env& env) {
  switch (n.op) {
    case Node::kLiteral:
      return n.literal;
    case Node::kThis:
      return Value::Message(env.self);
    case Node::kVar:
      return env.vars[n.slot];
    case Node::kSelect:
      return Select(n, Eval(*n.args[0], env), false);
    case Node::kHas:
      return Select(n, Eval(*n.args[0], env), true);
    case Node::kIndex: {
      Value target = Eval(*n.args[0], env);
      Value index = Eval(*n.args[1], env);
      if (target.kind == Value::kError) return target;
      if (index.kind == Value::kError) return index;
      if (target.is_list()) {
        // An index has to be an int or a uint; a double is refused even when it is whole, as in
        // list[1.0].
        if (!IsNumber(index) || index.kind == Value::kDouble) {
          return Value::Error("no such overload: list index");
        }
        // A uint above the int64_t maximum becomes negative in this conversion and is caught by
        // the range check that follows.
        int64_t i = index.kind == Value::kInt ? index.i : static_cast<int64_t>(index.u);
        if (i < 0 || i >= Size(target)) return Value::Error(Cat("index out of range: ", i));
        return Element(target, i);
      }
      if (target.is_map()) {
        int64_t size = Size(target);
        for (int64_t i = 0; i < size; ++i) {
          // Keys are compared with Equal, so m[1] also finds the key 1 in a map with unsigned
          // keys.
          if (Equal(Element(target, i), index)) return MapValueAt(target, i);
        }
        return Value::Error("no such key: " + ToText(index));
      }
      return Value::Error(Cat("no such overload: ", KindName(target), "[]"));
    }
    case Node::kCall:
      return CallFunction(n, env);
    case Node::kList: {
      auto items = std::make_shared<std::vector<Value>>();
      for (const NodePtr& a : n.args) {
        items->push_back(Eval(*a, env));
        if (items->back().kind == Value::kError) return items->back();
      }
      Value v;
      v.kind = Value::kList;
      v.list = items;
      return v;
    }
    case Node::kNot: {
      Value v = Truth(*n.args[0], env);
      if (v.kind == Value::kError) return v;
      return Value::Bool(!v.b);
    }
    case Node::kNeg: {
      Value v = Eval(*n.args[0], env);
      if (v.kind == Value::kInt) {
        // The smallest int64_t has no positive counterpart, and negating it would overflow.
        if (v.i == std::numeric_limits<int64_t>::min()) return Value::Error("integer overflow");
        return Value::Int(-v.i);
      }
      if (v.kind == Value::kDouble) return Value::Double(-v.d);
      if (v.kind == Value::kError) return v;
      return Value::Error(Cat("no such overload: -", KindName(v)));
    }
    case Node::kAnd:
    case Node::kOr: {
      // An error on one side is absorbed when the other side decides the result.
      bool decisive = n.op == Node::kOr;
      Value left = Truth(*n.args[0], env);
      // The right side is not evaluated when the left one decides, so `false && x` gives false
      // whatever x does.
      if (left.kind == Value::kBool && left.b == decisive) return left;
      Value right = Truth(*n.args[1], env);
      if (right.kind == Value::kBool && right.b == decisive) return right;
      // Neither side decided. An error on the left is reported first; otherwise the right side, a
      // bool or an error, is the result. So `1 / 0 == 1 || true` is true, while `1 / 0 == 1 ||
      // false` is the division error.
      if (left.kind == Value::kError) return left;
      return right;
    }
    case Node::kCond: {
      Value c = Truth(*n.args[0], env);
      if (c.kind == Value::kError) return c;
      // Only the chosen branch is evaluated, so a condition can guard it: `this.n != 0 ? 10 /
      // this.n : 0` does not divide by zero.
      return Eval(*n.args[c.b ? 1 : 2], env);
    }
    case Node::kBinary:
      // C++ does not fix which operand is evaluated first, but Binary checks the left one for an
      // error first, so the reported error does not depend on that order.
      return Binary(n.name, Eval(*n.args[0], env), Eval(*n.args[1], env));
    case Node::kComprehension:
      return Comprehend(n, env);
  }
  return Value::Error("unsupported expression");
}

// The number of comprehension variables a tree needs.
int Slots(const Node& n) {
  int s = n.op == Node::kComprehension ? n.slot + 1 : 0;
  // Takes the maximum and not the sum, since comprehensions side by side share a slot and only
  // nested ones need more.
  for (const NodePtr& a : n.args) s = std::max(s, Slots(*a));
  return s;
}

}  // namespace

base::Result<Program> Program::Compile(std::string_view expression,
                                       const pb::Descriptor* this_type) {
  Parser parser(expression, this_type);
  auto parsed = parser.Parse();
  if (!parsed) return std::unexpected(parsed.error());
  Type::Kind k = parsed->type->kind;
  // A result that is known to be of another type fails here. kDyn passes, because only the value
  // can tell, and Program::Eval checks that one.
  if (k != Type::kBool && k != Type::kString && k != Type::kDyn) {
    return base::Fail(Cat("expression \"", expression, "\": gives neither a bool nor a string"));
  }
  Program p;
  // The parser only views the text, so the program keeps a copy of its own for the messages of
  // Eval. The nodes point to field descriptors of this_type's pool, which must outlive the
  // program.
  p.expression_ = std::string(expression);
  p.root_ = parsed->node;
  p.slots_ = Slots(*p.root_);
  return p;
}

base::Result<Verdict> Program::Eval(const pb::Message& self) const {
  // Each call has its own variables and the tree is const, so a run leaves nothing behind in the
  // program.
  Env env{&self, std::vector<Value>(slots_)};
  // The qualifier is needed: inside this method a plain Eval would name the member function and
  // hide the one that walks the tree.
  Value v = cel::Eval(*root_, env);
  if (v.kind == Value::kBool) return Verdict{v.b, {}};
  // A string result is a complaint, and an empty one means there is none: "" gives a verdict of
  // true, while "too long" gives false with that text.
  if (v.kind == Value::kString) return Verdict{v.s.empty(), v.s};
  // An error that reaches the root is a failure to evaluate, not a verdict of false, so it is
  // returned as a failed Result.
  if (v.kind == Value::kError) {
    return base::Fail(Cat("expression \"", expression_, "\": ", v.s));
  }
  return base::Fail(
      Cat("expression \"", expression_, "\" gives ", KindName(v), ", wanted a bool or a string"));
}

}  // namespace ostrel::validate::cel
