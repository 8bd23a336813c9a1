// The agent's built-in tool "calculate": arithmetic and date expressions evaluated exactly, so
// that no number of an answer is worked out by the model. The evaluator also serves the check of
// calculations that an answer writes out. Everything here is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/error.h"

namespace ostrel::agent {

inline constexpr size_t kMaxCalculateExpressions = 10;
// Counted in code points, spaces included.
inline constexpr size_t kMaxCalculateExpressionRunes = 4000;
inline constexpr int kCalculateSignificantDigits = 15;

// Codes of expression errors: the kind of the error, and the failure code of the tool result.
// An error without one of these kinds is a plain one, reported as kCodeInvalidExpression.
inline constexpr base::ErrorKind kCodeExpressionTooLong{"expression_too_long"};
inline constexpr base::ErrorKind kCodeDateArguments{"date_arguments"};
inline constexpr base::ErrorKind kCodeDateOperation{"date_operation"};
inline constexpr base::ErrorKind kCodeInvalidNumber{"invalid_number"};
inline constexpr base::ErrorKind kCodeUnknownName{"unknown_name"};
inline constexpr base::ErrorKind kCodeUnknownFunction{"unknown_function"};
inline constexpr base::ErrorKind kCodeUnexpectedPercent{"unexpected_percent"};
inline constexpr base::ErrorKind kCodeUnexpectedComma{"unexpected_comma"};
inline constexpr base::ErrorKind kCodeUnexpectedEquals{"unexpected_equals"};
inline constexpr base::ErrorKind kCodeUnexpectedCharacter{"unexpected_character"};
inline constexpr std::string_view kCodeInvalidExpression = "invalid_expression";

// The failure code of an error of Evaluate: its expression code, or "invalid_expression".
std::string_view ExpressionFailureCode(const base::Error& error);

// The result of one expression: a number as the shortest plain decimal of the value rounded to
// 15 significant digits ("0.333333333333333"), or a date as YYYY-MM-DD. The error's message is
// the text the model reads.
base::Result<std::string> Evaluate(std::string_view expression);

// A result of Evaluate for display in `language`: a date as it is, or DD/MM/YYYY where the
// language writes decimals with a comma; a number with exactly `decimals` digits after the
// point (as few as needed when negative), its whole part grouped by three, in the language's
// notation (1,234,567.89 or 1.234.567,89). Anything else comes back unchanged.
std::string FormatResult(std::string_view result, std::string_view language, int decimals);

// The tool "calculate".
Tool CalculateTool();

}  // namespace ostrel::agent
