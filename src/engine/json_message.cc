/*
 * Converts protobuf messages to and from JSON by walking their descriptors through reflection, so
 * it works for message types it does not know. Reading pulls values from a json::Reader:
 * ReadMessage finds the field for each member and passes it to ReadMap, ReadList or ReadValue, and
 * ReadValue comes back to ReadMessage for nested objects. The first error ends the read and leaves
 * the message partly filled. Writing mirrors this with WriteMessage and WriteValue, which append
 * to one shared Out whose UTF-8 flag is looked at once, at the end.
 */
#include "engine/json_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/strutil.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/utf8.h"

namespace ostrel::engine {

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Puts the field's full name before the reason. It returns a Status, so functions that return a
// Result wrap its error() again.
base::Status Bad(const FD* f, std::string_view what) {
  return base::Fail(kBadMessageJson, f->full_name() + ": " + std::string(what));
}

// Accepts the schema's name as well as the JSON name: a field dataset_id is found by "dataset_id"
// and by "datasetId". If its json_name is set to "ds", then "ds" finds it and "datasetId" no
// longer does, which is why the camel-case hit is compared with json_name.
const FD* FindField(const pb::Descriptor* d, const std::string& key) {
  if (const FD* f = d->FindFieldByName(key)) return f;
  if (const FD* f = d->FindFieldByCamelcaseName(key); f != nullptr && f->json_name() == key) {
    return f;
  }
  // Reached by JSON names that the camel-case lookup does not yield, such as custom ones, and by
  // unknown keys.
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == key) return d->field(i);
  }
  return nullptr;
}

// An integer of T's range from the digits of a JSON number or string.
template <typename T>
base::Result<T> IntegerDigits(const FD* f, std::string_view text) {
  const char* end = text.data() + text.size();
  using Wide = std::conditional_t<std::is_unsigned_v<T>, uint64_t, int64_t>;
  // from_chars takes no minus sign for an unsigned type and would report -5 as no number at all;
  // this check reports it as out of range.
  if (std::is_unsigned_v<T> && !text.empty() && text[0] == '-') {
    return base::Fail(Bad(f, "out of range").error());
  }
  // Parsed in 64 bits and narrowed afterwards: 3000000000 for an int32 parses here and is then
  // refused by the comparison with T's limits.
  Wide n = 0;
  auto [at, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc::result_out_of_range) return base::Fail(Bad(f, "out of range").error());
  // Empty text fails with an error code; "12x" parses as 12 but stops before the end, so both
  // conditions are needed.
  if (ec != std::errc() || at != end) return base::Fail(Bad(f, "not an integer").error());
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
    return base::Fail(Bad(f, "out of range").error());
  }
  return static_cast<T>(n);
}

using Kind = json::Reader::Kind;

// A checked number literal as a double; none when it is out of a double's range.
std::optional<double> LiteralDouble(std::string_view literal) {
  // strtod needs a terminated string, which a string_view does not promise.
  std::string text(literal);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // Overflow comes back from strtod as infinity, so 1e999 gives none. A value too small for a
  // double is kept as what strtod rounds it to.
  if (end != text.c_str() + text.size() || std::isinf(d)) return std::nullopt;
  return d;
}

// An integer of T's range from a number literal (integral, also with a fraction or exponent
// when the value is integral) or a string of digits.
template <typename T>
base::Result<T> Integer(const FD* f, json::Reader& r) {
  if (r.Peek() == Kind::kString) {
    std::string digits;
    if (auto s = r.ReadString(&digits); !s) return base::Fail(s.error());
    return IntegerDigits<T>(f, digits);
  }
  if (r.Peek() != Kind::kNumber) return base::Fail(Bad(f, "not an integer").error());
  auto literal = r.ReadNumber();
  if (!literal) return base::Fail(literal.error());
  // Plain digits do not go through a double, which has 53 bits of precision and would turn
  // 9007199254740993 into 9007199254740992.
  if (literal->find_first_of(".eE") == std::string_view::npos) {
    return IntegerDigits<T>(f, *literal);
  }
  // A fraction or exponent is accepted if the value is whole: 1.5e1 is read as 15, while 1.5 is
  // refused.
  std::optional<double> d = LiteralDouble(*literal);
  if (!d || *d != std::floor(*d) || *d < static_cast<double>(std::numeric_limits<T>::min()) ||
      *d > static_cast<double>(std::numeric_limits<T>::max())) {
    return base::Fail(Bad(f, "not an integer").error());
  }
  return static_cast<T>(*d);
}

base::Result<double> Floating(const FD* f, json::Reader& r) {
  if (r.Peek() == Kind::kNumber) {
    auto literal = r.ReadNumber();
    if (!literal) return base::Fail(literal.error());
    if (auto d = LiteralDouble(*literal)) return *d;
    return base::Fail(Bad(f, "out of range").error());
  }
  if (r.Peek() == Kind::kString) {
    std::string s;
    if (auto read = r.ReadString(&s); !read) return base::Fail(read.error());
    // JSON has no literals for these three values, so they travel as strings; AppendFloating
    // writes the same names.
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    // stod throws when it finds no number or one outside a double's range; both fall through to
    // the error below. So does trailing text: for "1.5kg" used is 3 while the size is 5.
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return base::Fail(Bad(f, "not a number").error());
}

base::Status ReadMessage(json::Reader& r, pb::Message* m);

// Reads one value of f (a single value, also of a repeated field) into m.
base::Status ReadValue(const FD* f, json::Reader& r, pb::Message* m) {
  const pb::Reflection* ref = m->GetReflection();
  // Decides between adding an element and setting the field. ReadList calls once per element and
  // so appends; ReadMap passes a map entry as m, whose value field is not repeated and is set.
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_MESSAGE: {
      if (r.Peek() != Kind::kObject) return Bad(f, "not an object");
      return ReadMessage(r, rep ? ref->AddMessage(m, f) : ref->MutableMessage(m, f));
    }
    case FD::CPPTYPE_STRING: {
      if (r.Peek() != Kind::kString) return Bad(f, "not a string");
      std::string s;
      if (auto read = r.ReadString(&s); !read) return read;
      if (f->type() == FD::TYPE_BYTES) {
        std::string raw;
        // Both base64 alphabets are accepted. A '-' or '_' occurs only in the URL-safe one, so
        // "_w==" and "/w==" both give the single byte 0xFF.
        bool url = s.find_first_of("-_") != std::string::npos;
        if (!(url ? pb::WebSafeBase64Unescape(s, &raw) : pb::Base64Unescape(s, &raw))) {
          return Bad(f, "not base64");
        }
        s = std::move(raw);
      }
      rep ? ref->AddString(m, f, std::move(s)) : ref->SetString(m, f, std::move(s));
      return {};
    }
    case FD::CPPTYPE_BOOL: {
      if (r.Peek() != Kind::kBool) return Bad(f, "not a boolean");
      auto b = r.ReadBool();
      if (!b) return base::Fail(b.error());
      rep ? ref->AddBool(m, f, *b) : ref->SetBool(m, f, *b);
      return {};
    }
    case FD::CPPTYPE_ENUM: {
      int number;
      if (r.Peek() == Kind::kString) {
        std::string name;
        if (auto read = r.ReadString(&name); !read) return read;
        const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByName(name);
        // In a list the element is left out, so the list gets shorter; in a map the entry stays,
        // with its key and a default value.
        if (e == nullptr) return {};  // a value of a later schema: ignored
        number = e->number();
      } else {
        // A number is not looked up in the enum, so one that the schema does not name is still
        // handed to reflection. WriteValue prints such a number as it is.
        auto n = Integer<int32_t>(f, r);
        if (!n) return base::Fail(n.error());
        number = *n;
      }
      rep ? ref->AddEnumValue(m, f, number) : ref->SetEnumValue(m, f, number);
      return {};
    }
// The integer types differ only in T and in the reflection calls; Integer takes the range to check
// from T.
#define OSTREL_INTEGER_CASE(CPP, T, ADD, SET)      \
  case FD::CPP: {                                  \
    auto n = Integer<T>(f, r);                     \
    if (!n) return base::Fail(n.error());          \
    rep ? ref->ADD(m, f, *n) : ref->SET(m, f, *n); \
    return {};                                     \
  }
      OSTREL_INTEGER_CASE(CPPTYPE_INT32, int32_t, AddInt32, SetInt32)
      OSTREL_INTEGER_CASE(CPPTYPE_INT64, int64_t, AddInt64, SetInt64)
      OSTREL_INTEGER_CASE(CPPTYPE_UINT32, uint32_t, AddUInt32, SetUInt32)
      OSTREL_INTEGER_CASE(CPPTYPE_UINT64, uint64_t, AddUInt64, SetUInt64)
#undef OSTREL_INTEGER_CASE
    case FD::CPPTYPE_DOUBLE: {
      auto d = Floating(f, r);
      if (!d) return base::Fail(d.error());
      rep ? ref->AddDouble(m, f, *d) : ref->SetDouble(m, f, *d);
      return {};
    }
    case FD::CPPTYPE_FLOAT: {
      auto d = Floating(f, r);
      if (!d) return base::Fail(d.error());
      float x = static_cast<float>(*d);
      rep ? ref->AddFloat(m, f, x) : ref->SetFloat(m, f, x);
      return {};
    }
  }
  // Reached only if the field's type matches none of the cases above.
  return Bad(f, "unsupported type");
}

// A map key from its JSON object key (map keys are strings, booleans or integers).
base::Status SetMapKey(const FD* f, const FD* key_field, const std::string& key,
                       pb::Message* entry) {
  const pb::Reflection* ref = entry->GetReflection();
  switch (key_field->cpp_type()) {
    case FD::CPPTYPE_STRING:
      ref->SetString(entry, key_field, key);
      return {};
    case FD::CPPTYPE_BOOL:
      // A JSON object key is text, so a boolean key has to be spelled exactly as WriteKey writes
      // it.
      if (key != "true" && key != "false") return Bad(f, "bad map key");
      ref->SetBool(entry, key_field, key == "true");
      return {};
// The key is already a string, so it goes straight to the digit parser; "1.0" is therefore refused
// as a key though it is accepted as a value.
#define OSTREL_KEY_CASE(CPP, T, SET)           \
  case FD::CPP: {                              \
    auto n = IntegerDigits<T>(key_field, key); \
    if (!n) return base::Fail(n.error());      \
    ref->SET(entry, key_field, *n);            \
    return {};                                 \
  }
      OSTREL_KEY_CASE(CPPTYPE_INT32, int32_t, SetInt32)
      OSTREL_KEY_CASE(CPPTYPE_INT64, int64_t, SetInt64)
      OSTREL_KEY_CASE(CPPTYPE_UINT32, uint32_t, SetUInt32)
      OSTREL_KEY_CASE(CPPTYPE_UINT64, uint64_t, SetUInt64)
#undef OSTREL_KEY_CASE
    default:
      return Bad(f, "bad map key");
  }
}

base::Status ReadMap(const FD* f, json::Reader& r, pb::Message* m) {
  if (r.Peek() != Kind::kObject) return Bad(f, "not an object");
  if (auto s = r.BeginObject(); !s) return s;
  std::string key;
  for (;;) {
    auto more = r.NextMember(&key);
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    // Reflection presents a map as a repeated field of entry messages with a key and a value, so
    // each member adds one entry.
    pb::Message* entry = m->GetReflection()->AddMessage(m, f);
    const pb::Descriptor* d = entry->GetDescriptor();
    if (auto s = SetMapKey(f, d->map_key(), key, entry); !s) return s;
    // A null value keeps the entry, with its key set and its value at the default.
    if (r.Peek() == Kind::kNull) {
      if (auto s = r.ReadNull(); !s) return s;
      continue;
    }
    if (auto s = ReadValue(d->map_value(), r, entry); !s) return s;
  }
}

base::Status ReadList(const FD* f, json::Reader& r, pb::Message* m) {
  if (r.Peek() != Kind::kArray) return Bad(f, "not an array");
  if (auto s = r.BeginArray(); !s) return s;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    // A null element has no counterpart in a repeated field, and skipping it would shift the
    // elements after it, so it is an error, unlike a null field.
    if (r.Peek() == Kind::kNull) return Bad(f, "null in a list");
    if (auto s = ReadValue(f, r, m); !s) return s;
  }
}

base::Status ReadMessage(json::Reader& r, pb::Message* m) {
  if (r.Peek() != Kind::kObject) {
    return base::Fail(kBadMessageJson, m->GetTypeName() + ": not an object");
  }
  // What m held before is dropped, so a read replaces the message instead of merging into it. The
  // type check above runs first, so a value that is no object leaves m untouched.
  m->Clear();
  if (auto s = r.BeginObject(); !s) return s;
  const pb::Descriptor* d = m->GetDescriptor();
  std::string key;
  for (;;) {
    auto more = r.NextMember(&key);
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    const FD* f = FindField(d, key);
    if (f == nullptr) {
      // The value of an unknown member has to be consumed whole before the reader can move on to
      // the next member.
      if (auto s = r.Skip(); !s) return s;
      continue;
    }
    // Null means the field is not given: it stays unset, whatever its type.
    if (r.Peek() == Kind::kNull) {
      if (auto s = r.ReadNull(); !s) return s;
      continue;
    }
    base::Status s;
    // Maps are asked for first because is_repeated is true for a map field too.
    if (f->is_map()) {
      s = ReadMap(f, r, m);
    } else if (f->is_repeated()) {
      s = ReadList(f, r, m);
    } else {
      s = ReadValue(f, r, m);
    }
    if (!s) return s;
  }
}

// A JSON string as the canonical form has it: quotes, backslashes and controls escaped, every
// other byte as it is. The text is UTF-8.
void AppendText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the run of bytes not yet copied. Runs are copied whole when an escape interrupts them
  // and once at the end: for a"b the quote at 1 flushes a, adds the escape and sets plain to 2,
  // and the last append copies b.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes of multi-byte characters could be negative, fall below 0x20
    // and be escaped one by one.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

// A float the library's way: finite values as it prints them, the others as quoted names.
template <typename T>
void AppendFloating(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else if constexpr (std::is_same_v<T, float>) {
    // Printed as a float, so that 0.1f appears as 0.1 and not with the extra digits it shows once
    // widened to a double.
    out += pb::SimpleFtoa(v);
  } else {
    out += pb::SimpleDtoa(v);
  }
}

template <typename T>
void AppendInteger(std::string& out, T v, bool quoted) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  if (quoted) out += '"';
  out.append(digits, end);
  if (quoted) out += '"';
}

// What a write has made: the text, and whether every string was UTF-8.
struct Out {
  std::string text;
  bool utf8 = true;
};

void WriteMessage(const pb::Message& m, Out& out);

// One value of field f: the field itself, or element i of a repeated one.
void WriteValue(const pb::Message& m, const FD* f, int i, Out& o) {
  const pb::Reflection* r = m.GetReflection();
  std::string& out = o.text;
  // A negative i stands for a field that is not repeated; callers pass -1.
  bool one = i < 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      AppendInteger(out, one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, i), false);
      break;
    case FD::CPPTYPE_UINT32:
      AppendInteger(out, one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, i), false);
      break;
    case FD::CPPTYPE_INT64:
      // 64-bit integers are quoted, as protobuf's JSON mapping has it, because many JSON readers
      // hold numbers as doubles and would lose digits above 2^53. Integer reads the quoted form
      // back.
      AppendInteger(out, one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, i), true);
      break;
    case FD::CPPTYPE_UINT64:
      AppendInteger(out, one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, i), true);
      break;
    case FD::CPPTYPE_DOUBLE:
      AppendFloating(out, one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, i));
      break;
    case FD::CPPTYPE_FLOAT:
      AppendFloating(out, one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, i));
      break;
    case FD::CPPTYPE_BOOL:
      out += (one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, i)) ? "true" : "false";
      break;
    case FD::CPPTYPE_ENUM: {
      int n = one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, i);
      if (const pb::EnumValueDescriptor* v = f->enum_type()->FindValueByNumber(n)) {
        AppendText(out, v->name());
      } else {
        // A number without a name in this schema is still written, and ReadValue accepts it again.
        AppendInteger(out, n, false);
      }
      break;
    }
    case FD::CPPTYPE_STRING: {
      // Reflection may return a reference to this string instead of the stored one, so it has to
      // live as long as s is used.
      std::string scratch;
      const std::string& s = one ? r->GetStringReference(m, f, &scratch)
                                 : r->GetRepeatedStringReference(m, f, i, &scratch);
      // Bytes need no UTF-8 check, and no character of base64 needs escaping, so the text is only
      // put in quotes.
      if (f->type() == FD::TYPE_BYTES) {
        std::string encoded;
        pb::Base64Escape(s, &encoded);
        out += '"';
        out += encoded;
        out += '"';
      } else {
        // Writing goes on after a bad string; WriteMessageJson looks at the flag and discards the
        // text.
        if (!base::ValidUtf8(s)) o.utf8 = false;
        AppendText(out, s);
      }
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      WriteMessage(one ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, i), o);
      break;
  }
}

// A map's key as its JSON member name.
void WriteKey(const pb::Message& entry, const FD* key, Out& o) {
  // A string key comes out of WriteValue already quoted, escaped and checked for UTF-8.
  if (key->cpp_type() == FD::CPPTYPE_STRING) {
    WriteValue(entry, key, -1, o);
    return;
  }
  std::string& out = o.text;
  out += '"';
  if (key->cpp_type() == FD::CPPTYPE_BOOL) {
    out += entry.GetReflection()->GetBool(entry, key) ? "true" : "false";
  } else {
    // Written aside first because WriteValue quotes 64-bit integers but not 32-bit ones. An int64
    // key 7 arrives as three characters with its quotes, which are stripped so that the key ends
    // up quoted once, like an int32 one.
    Out digits;
    WriteValue(entry, key, -1, digits);
    std::string_view d = digits.text;
    if (d.starts_with('"')) d = d.substr(1, d.size() - 2);
    out += d;
  }
  out += '"';
}

void WriteMessage(const pb::Message& m, Out& o) {
  const pb::Reflection* r = m.GetReflection();
  std::string& out = o.text;
  std::vector<const FD*> fields;
  // Lists only fields that are set, in the order of their numbers. An empty list or map is
  // therefore left out, and so is a scalar without presence that has its default value.
  r->ListFields(m, &fields);
  out += '{';
  bool first = true;
  for (const FD* f : fields) {
    if (!first) out += ',';
    first = false;
    AppendText(out, f->json_name());
    out += ':';
    // Has to come before the repeated case: a map field is repeated too and would be written as an
    // array of entry objects.
    if (f->is_map()) {
      const FD* key = f->message_type()->map_key();
      const FD* value = f->message_type()->map_value();
      out += '{';
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
        if (i > 0) out += ',';
        WriteKey(entry, key, o);
        out += ':';
        WriteValue(entry, value, -1, o);
      }
      out += '}';
    } else if (f->is_repeated()) {
      out += '[';
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        if (i > 0) out += ',';
        WriteValue(m, f, i, o);
      }
      out += ']';
    } else {
      WriteValue(m, f, -1, o);
    }
  }
  out += '}';
}

}  // namespace

// Reads one object and leaves the reader just after it, so the message can be part of a larger
// document.
base::Status ReadMessageJson(json::Reader& r, pb::Message* m) { return ReadMessage(r, m); }

base::Result<std::string> WriteMessageJson(const pb::Message& m) {
  Out out;
  WriteMessage(m, out);
  if (!out.utf8) return base::Fail(kNotUtf8Text, m.GetTypeName());
  // The move is spelled out because returning a member of a local object would otherwise copy it.
  return std::move(out.text);
}

base::Status ReadMessageJson(std::string_view text, pb::Message* m) {
  json::Reader r(text);
  if (auto s = ReadMessage(r, m); !s) return s;
  // The text must hold this one object and nothing after it. If this fails, m has already been
  // filled.
  return r.ExpectEnd();
}

}  // namespace ostrel::engine
