/*
 * Walks JSON text alongside a message descriptor and reports the first string in an enum field
 * that is neither a declared name nor an integer. CheckEnumNames first asks HoldsEnums whether the
 * type can reach an enum at all, then lets a Walker read the text once, front to back. Message,
 * Members, Elements and Single call each other as the nesting demands, sharing one reader and one
 * path. Each of them must consume its whole value on success, or the next read would start in the
 * wrong place.
 */
#include "rpc/enum_names.h"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "json/reader.h"

namespace ostrel::rpc {

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using Kind = json::Reader::Kind;

// Their JSON forms are not field by field (Timestamp, Struct, Any, ...).
bool WellKnown(const pb::Descriptor* d) { return d->file()->package() == "google.protobuf"; }

// The seen set ends the recursion on types that contain themselves: a type met again adds nothing,
// since its fields are already being looked at or were found without an enum. Map fields need no
// case of their own, as their entry type is a message with a value field.
bool Reaches(const pb::Descriptor* d, std::unordered_set<const pb::Descriptor*>& seen) {
  if (WellKnown(d) || !seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->cpp_type() == FD::CPPTYPE_ENUM) return true;
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE && Reaches(f->message_type(), seen)) return true;
  }
  return false;
}

// Whether a message of type d can hold an enum field; most requests cannot, and skip the walk.
bool HoldsEnums(const pb::Descriptor* d) {
  // The answer is worked out once per descriptor and kept for the life of the process. The lock is
  // held through the walk too, so no other thread can read the provisional false set by
  // try_emplace.
  static std::mutex mu;
  static auto* known = new std::unordered_map<const pb::Descriptor*, bool>();
  std::lock_guard lock(mu);
  auto [at, added] = known->try_emplace(d, false);
  if (added) {
    std::unordered_set<const pb::Descriptor*> seen;
    at->second = Reaches(d, seen);
  }
  return at->second;
}

// As the library matches members: the JSON name or the declared one.
const FD* FindField(const pb::Descriptor* d, const std::string& key) {
  if (const FD* f = d->FindFieldByName(key)) return f;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == key) return d->field(i);
  }
  return nullptr;
}

// The library reads a number written as a string as that number.
bool IntegerText(std::string_view s) {
  // The whole text must fit an int32: "1" and "-7" pass, while "", "1x" and "3000000000" do not.
  int32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size();
}

class Walker {
 public:
  explicit Walker(std::string_view json) : r_(json) {}

  base::Status Message(const pb::Descriptor* d) {
    // Also the way out for null: a value of another shape is skipped, not judged.
    if (r_.Peek() != Kind::kObject) return r_.Skip();
    if (auto s = r_.BeginObject(); !s) return s;
    std::string key;
    for (;;) {
      auto more = r_.NextMember(&key);
      if (!more) return base::Fail(more.error());
      if (!*more) return {};
      const FD* f = FindField(d, key);
      if (f == nullptr) {
        if (auto s = r_.Skip(); !s) return s;
        continue;
      }
      // The path grows by one key for the field and is cut back to mark afterwards: "inner"
      // becomes "inner.color", then "inner" again. List indexes and map keys are not added, so a
      // bad value in a list of messages reads "inners.color".
      const size_t mark = path_.size();
      if (!path_.empty()) path_ += '.';
      path_ += key;
      base::Status s;
      if (f->is_map()) {
        s = Members(f->message_type()->map_value());
      } else if (f->is_repeated()) {
        s = Elements(f);
      } else {
        s = Single(f);
      }
      // The path may stay uncut here, because an error ends the whole walk.
      if (!s) return s;
      path_.resize(mark);
    }
  }

 private:
  base::Status Members(const FD* value) {
    if (r_.Peek() != Kind::kObject) return r_.Skip();
    if (auto s = r_.BeginObject(); !s) return s;
    std::string key;
    for (;;) {
      auto more = r_.NextMember(&key);
      if (!more) return base::Fail(more.error());
      if (!*more) return {};
      if (auto s = Single(value); !s) return s;
    }
  }

  base::Status Elements(const FD* f) {
    if (r_.Peek() != Kind::kArray) return r_.Skip();
    if (auto s = r_.BeginArray(); !s) return s;
    for (;;) {
      auto more = r_.NextElement();
      if (!more) return base::Fail(more.error());
      if (!*more) return {};
      if (auto s = Single(f); !s) return s;
    }
  }

  base::Status Single(const FD* f) {
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE && !WellKnown(f->message_type())) {
      return Message(f->message_type());
    }
    // Numbers and null in an enum field are skipped here, as is every value of a field that holds
    // no enum.
    if (f->cpp_type() != FD::CPPTYPE_ENUM || r_.Peek() != Kind::kString) return r_.Skip();
    std::string name;
    if (auto s = r_.ReadString(&name); !s) return s;
    if (f->enum_type()->FindValueByName(name) != nullptr || IntegerText(name)) return {};
    // A long name is not echoed back whole.
    std::string shown = name.size() <= 64 ? "\"" + name + "\"" : "the name";
    return base::Fail(kUnknownEnumName,
                      path_ + ": " + shown + " is not a value of " + f->enum_type()->full_name());
  }

  json::Reader r_;
  std::string path_;
};

}  // namespace

base::Status CheckEnumNames(std::string_view json, const pb::Descriptor& type) {
  if (!HoldsEnums(&type)) return {};
  Walker walker(json);
  auto s = walker.Message(&type);
  // Every other error comes from reading the text and is dropped. A bad name found before the
  // unreadable spot is still reported.
  if (!s && s.error().Is(kUnknownEnumName)) return s;
  return {};  // read, or not readable by this strict reader: the library's reading holds
}

}  // namespace ostrel::rpc
