// Refusals: the expected failures of document writing that the model can correct. Each code is
// an error kind whose name is the failure code; the error's message is the sentence for the
// model, and nothing else is added to it.
//
//   return Refuse(kBadColor, base::Quote(text) + " is not a color: write it as #RRGGBB");
//   if (auto code = RefusalCode(err)) result.failure_code = *code;
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::document {

inline constexpr base::ErrorKind kBadName{"bad_name"};
inline constexpr base::ErrorKind kUnsupportedType{"unsupported_type"};
inline constexpr base::ErrorKind kTooLarge{"too_large"};
inline constexpr base::ErrorKind kDocumentNotFound{"document_not_found"};
inline constexpr base::ErrorKind kTooManyPictures{"too_many_pictures"};
inline constexpr base::ErrorKind kBadImage{"bad_image"};
inline constexpr base::ErrorKind kBadColor{"bad_color"};
inline constexpr base::ErrorKind kBadChart{"bad_chart"};
inline constexpr base::ErrorKind kTooManyCharts{"too_many_charts"};
inline constexpr base::ErrorKind kUnsupportedLetters{"unsupported_letters"};
inline constexpr base::ErrorKind kNoTable{"no_table"};

// A refusal of the kind with the message as its whole text.
inline std::unexpected<base::Error> Refuse(const base::ErrorKind& kind, std::string message) {
  return std::unexpected<base::Error>(base::Error(kind, std::move(message)));
}

// The failure code when the error is a refusal (its own kind, not a cause's), else nothing.
std::optional<std::string_view> RefusalCode(const base::Error& error);

}  // namespace ostrel::document
