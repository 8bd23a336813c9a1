/*
 * Finds an error's failure code by comparing the address of its kind with the listed refusal
 * kinds, so an equal name alone does not count and a kind missing from the list yields nothing.
 */
#include "document/refusal.h"

#include <array>

namespace ostrel::document {

std::optional<std::string_view> RefusalCode(const base::Error& error) {
  static constexpr std::array<const base::ErrorKind*, 11> kKinds = {
      &kBadName,         &kUnsupportedType,    &kTooLarge, &kDocumentNotFound,
      &kTooManyPictures, &kBadImage,           &kBadColor, &kBadChart,
      &kTooManyCharts,   &kUnsupportedLetters, &kNoTable};
  const base::ErrorKind* kind = error.kind();
  for (const base::ErrorKind* k : kKinds) {
    if (k == kind) return k->name();
  }
  return std::nullopt;
}

}  // namespace ostrel::document
