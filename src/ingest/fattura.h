// Italian electronic invoices (root element FatturaElettronica) read into Italian Markdown: a
// heading per invoice body, the document type, both parties, related documents, the reason,
// lines, the VAT summary, totals, payment terms and attachments, the format's codes spelled
// out. Elements are matched by local name, so any namespace prefix reads; every leaf is kept as
// the element's raw text. Where the format allows one element but a file repeats it, the first
// one counts.
//
//   if (auto invoice = ingest::ParseFattura(text)) {
//     std::string md = ingest::FatturaMarkdown(*invoice);
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ingest {

struct FatturaParty {
  std::string country, vat_number, tax_code, company, first_name, last_name, regime;
  std::string street, number, post_code, town, province, nation;
};

// A withholding (TipoRitenuta, ImportoRitenuta) or a pension-fund charge (TipoCassa,
// ImportoContributoCassa).
struct FatturaCharge {
  std::string withholding, fund, withheld, contributed;
};

struct FatturaReference {
  std::string id, date;
};

struct FatturaLine {
  std::string number, description, quantity, unit, unit_price, price, rate, nature;
};

struct FatturaVAT {
  std::string rate, nature, taxable, tax, law;
};

struct FatturaPaymentDetail {
  std::string method, due, amount, iban;
};

struct FatturaPayment {
  std::string terms;
  std::vector<FatturaPaymentDetail> details;
};

struct FatturaAttachment {
  std::string name, format;
};

struct FatturaBody {
  std::string type, currency, date, number;
  std::vector<FatturaCharge> withholdings;
  std::string stamp_virtual, stamp;
  std::vector<FatturaCharge> funds;
  std::string total;
  std::vector<std::string> reasons;
  std::vector<FatturaReference> orders, contracts, invoices, deliveries;
  std::vector<FatturaLine> lines;
  std::vector<FatturaVAT> vat;
  std::vector<FatturaPayment> payments;
  std::vector<FatturaAttachment> attachments;
};

struct Fattura {
  std::string xml_name;
  FatturaParty supplier, customer;
  std::vector<FatturaBody> bodies;
};

// The invoice of a decoded text; nullopt when the text is no XML, its root is not
// FatturaElettronica, or it has no body. Any declared encoding is accepted.
std::optional<Fattura> ParseFattura(std::string_view text);

// The Markdown of all bodies.
std::string FatturaMarkdown(const Fattura& invoice);

// One line of the totals: a label and its amount as text.
struct FatturaTotal {
  std::string label;
  std::string amount;
};

struct VatSums {
  bool any = false;
  double taxable = 0;
  double tax = 0;
};

VatSums VatSumsOf(const FatturaBody& body);
// The charge lines (IVA, stamp duty, withholdings, pension funds), in that order.
std::vector<FatturaTotal> ChargeLines(const FatturaBody& body);
// The document total: ImportoTotaleDocumento, else the VAT sums added up, else empty.
std::string DocumentTotal(const FatturaBody& body);
// "Fattura n. 12", "Nota di credito", ...
std::string BodyName(const FatturaBody& body);
// The name followed by " del " and the Italian date when there is one.
std::string BodyHeading(const FatturaBody& body);
// The company name, else first and last name; trimmed.
std::string PartyName(const FatturaParty& party);
// The country code followed by the VAT number; empty without a number.
std::string VatIdentifier(const FatturaParty& party);
// The body's currency, "EUR" when it names none.
std::string Currency(const FatturaBody& body);

// A trimmed plain decimal number ("12", "-3.50", ".5"); anything else, and a value too large
// to be finite, counts as 0. "inf", "nan", hexadecimal and exponents are not numbers here, so
// no sum can become infinite or NaN.
double DecimalValue(std::string_view text);
// "1234567.50" as "1.234.567,50"; a text that is no plain number is returned trimmed.
std::string ItalianNumber(std::string_view text);
// "22.00" as "22%", "5.50" as "5,5%"; empty for an empty text.
std::string ItalianRate(std::string_view text);
// "2024-03-05" as "05/03/2024"; any other text unchanged.
std::string ItalianDate(std::string_view text);
// A value with exactly two decimals and a point, as 1234.50.
std::string TwoDecimals(double value);

}  // namespace ostrel::ingest
