// The calculator tool's expression evaluator and the display of its results.
#include "agent/calculator.h"
#include "fuzz/fuzz.h"

OSTREL_FUZZ_TARGET(calculator, data, size) {
  auto result = ostrel::agent::Evaluate(ostrel::fuzz::Text(data, size));
  if (result) {
    (void)ostrel::agent::FormatResult(*result, "en", 2);
    (void)ostrel::agent::FormatResult(*result, "fr", 0);
  } else {
    (void)ostrel::agent::ExpressionFailureCode(result.error());
  }
}
