// The code tables of Italian electronic invoices, code to Italian text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::ingest {

enum class FatturaCodes {
  kDocumentTypes,
  kNatures,
  kTaxRegimes,
  kPaymentMethods,
  kWithholdings,
  kPaymentTerms,
};

// The code, ", " and its text when the table knows it; else the code alone.
std::string Coded(FatturaCodes table, std::string_view code);

}  // namespace ostrel::ingest
