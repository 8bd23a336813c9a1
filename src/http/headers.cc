/*
 * Fields sit in one vector searched front to back with a case-blind name match, so order and
 * repeats survive; the views that lookups return point into that vector and may dangle once it is
 * changed.
 */
#include "http/headers.h"

#include <algorithm>

namespace ostrel::http {

namespace {
// Bytes outside A-Z pass through unchanged, whatever the locale; 'C' becomes 67 - 65 + 97 = 99,
// which is 'c'.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (NameEquals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (NameEquals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return NameEquals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its position and its stored spelling, and later matches are erased: a=1,
  // b=2, A=3 after setting "A" to 9 is a=9, b=2.
  it->second = std::move(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(),
                               [&](const Field& f) { return NameEquals(f.first, name); }),
                fields_.end());
}

void Headers::Remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return NameEquals(f.first, name); }),
                fields_.end());
}

}  // namespace ostrel::http
