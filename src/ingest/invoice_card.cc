/*
 * Turns the bytes of an electronic invoice into a card, returning nullopt as soon as a step fails.
 * The data passes through signature unwrapping, decoding and parsing in that order, since each
 * step reads the result of the one before. The parsed invoice is also rendered to Markdown and cut
 * into pages, which serve only to find the page numbers the card's entries carry. Amounts,
 * parties, deadlines and summary come from the parsed fields, not from that text.
 */
#include "ingest/invoice_card.h"

#include <algorithm>
#include <cmath>

#include "ingest/decode_text.h"
#include "ingest/fattura.h"
#include "ingest/pages.h"
#include "ingest/signed.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// Drops a carriage return only where a line feed follows, so "a\r\nb\rc" becomes "a\nb\rc". The
// text is compacted in place: w never passes r, so the look-ahead at r + 1 still reads an
// unchanged byte.
std::string WithoutCarriageReturns(std::string text) {
  size_t w = 0;
  for (size_t r = 0; r < text.size(); ++r) {
    if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
    text[w++] = text[r];
  }
  text.resize(w);
  return text;
}

}  // namespace

std::optional<Card> InvoiceCard(const Type& type, std::string_view data) {
  if (type.media_type != "application/xml") return std::nullopt;
  // Declared outside the branch because data becomes a view of it and is read afterwards.
  std::string unwrapped;
  if (type.signed_) {
    auto content = Unsign(data);
    if (!content) return std::nullopt;
    unwrapped = std::move(*content);
    data = unwrapped;
  }
  auto text = DecodeText(data);
  if (!text) return std::nullopt;
  auto invoice = ParseFattura(*text);
  // A card holds one title, date and total, so an invoice with several bodies has no single card.
  if (!invoice || invoice->bodies.size() != 1) return std::nullopt;
  const FatturaBody& body = invoice->bodies[0];
  std::vector<std::string> pages = Pages(WithoutCarriageReturns(FatturaMarkdown(*invoice)));
  // The index of the first page containing the text, counted from 0. Text found nowhere also gives
  // 0, so the result is always usable as a page but does not prove a match.
  auto page_of = [&](std::string_view what) -> int64_t {
    for (size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].find(what) != std::string::npos) return static_cast<int64_t>(i);
    }
    return 0;
  };
  const int64_t totals_page = page_of("## Totali");
  const int64_t payment_page = page_of("## Pagamento");
  const std::string currency = Currency(body);

  Card card;
  card.type = "invoice";
  card.title = BodyName(body);
  card.reverses = body.type == "TD04";
  // An invalid date leaves the card's date unset and the rest of the card is still built.
  if (ValidDay(body.date)) card.date = body.date;
  for (const auto& [party, role] :
       {std::pair{&invoice->supplier, "supplier"}, std::pair{&invoice->customer, "customer"}}) {
    std::string name = PartyName(*party);
    if (name.empty()) continue;
    std::string vat = VatIdentifier(*party);
    // Without a VAT identifier the tax code stands in, and a party with no company name counts as
    // a person.
    card.parties.push_back({name, party->company.empty() ? "person" : "organization", role,
                            vat.empty() ? party->tax_code : vat, page_of(name)});
  }
  if (std::string total = DocumentTotal(body); !total.empty()) {
    card.total = Amount{"Totale documento", DecimalValue(total), currency, totals_page};
  }
  VatSums sums = VatSumsOf(body);
  if (sums.any) card.net = Amount{"Imponibile", sums.taxable, currency, totals_page};
  for (const FatturaTotal& charge : ChargeLines(body)) {
    double value = DecimalValue(charge.amount);
    // Zero charges are skipped before they can take one of the kCardItems places.
    if (value == 0 || card.amounts.size() >= kCardItems) continue;
    card.amounts.push_back({charge.label, value, currency, totals_page});
  }
  if (card.reverses) {
    // Taking the absolute value first makes the sign independent of how the invoice writes it: 100
    // and -100 both become -100.
    if (card.total) card.total->value = -std::fabs(card.total->value);
    if (card.net) card.net->value = -std::fabs(card.net->value);
  }
  for (const FatturaPayment& p : body.payments) {
    for (const FatturaPaymentDetail& d : p.details) {
      // The limit counts deadlines across all payments of the body, not per payment.
      if (!ValidDay(d.due) || card.deadlines.size() >= kCardItems) continue;
      card.deadlines.push_back(
          {"Pagamento di " + ItalianNumber(d.amount) + " " + currency, d.due, payment_page});
    }
  }
  // The summary reads "<heading> di <supplier> a <customer>: <line>; <line>.", and each absent
  // part goes together with its joining word or colon.
  std::string summary = BodyHeading(body);
  if (std::string s = PartyName(invoice->supplier); !s.empty()) summary += " di " + s;
  if (std::string c = PartyName(invoice->customer); !c.empty()) summary += " a " + c;
  std::vector<std::string> descriptions;
  for (const FatturaLine& l : body.lines) {
    std::string d(runes::TrimSpace(l.description));
    // Descriptions are compared after trimming, so lines differing only in outer blanks appear
    // once, in the order of the invoice.
    if (d.empty() || std::find(descriptions.begin(), descriptions.end(), d) != descriptions.end()) {
      continue;
    }
    descriptions.push_back(std::move(d));
  }
  if (!descriptions.empty()) {
    summary += ": ";
    for (size_t i = 0; i < descriptions.size(); ++i) summary += (i ? "; " : "") + descriptions[i];
  }
  summary += ".";
  // Cutting comes last, so a long summary can lose its closing full stop.
  card.summary = std::string(runes::Truncate(summary, kCardSummaryRunes));
  return card;
}

}  // namespace ostrel::ingest
