/*
 * Turns the XML of an invoice into plain structs of strings, and those structs into Markdown.
 * ParseFattura has Parse build a Tree, then PartyAt and BodyAt copy the leaf texts out by path, so
 * the result no longer depends on the tree. Amounts, dates and codes stay as raw text until
 * output, where FatturaMarkdown and Sections format them through ItalianNumber, ItalianRate,
 * ItalianDate and Coded. The functions after the unnamed namespace derive names, sums and totals
 * from a FatturaBody or FatturaParty and can be called without rendering.
 */
#include "ingest/fattura.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ingest/card.h"
#include "ingest/fattura_codes.h"
#include "ingest/markdown_table.h"
#include "ingest/xml.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// The invoice's elements as a tree by local name, kept in document order.
struct Node {
  std::string name;
  std::string text;  // character data directly inside the element
  std::vector<size_t> kids;
};

// The nodes live in one vector and refer to their children by index, because growing the vector
// while parsing would invalidate pointers and references. Node 0 is the root, and paths are
// relative to the node given as `at`, whose own name is not part of them.
class Tree {
 public:
  std::vector<Node> nodes;

  // The elements reached from `at` along the path "a>b>c", in document order.
  std::vector<size_t> All(size_t at, std::string_view path) const {
    // Walks one level per step, keeping the whole set of matches. From the root,
    // "FatturaElettronicaBody>Allegati" first gathers the bodies, then the attachments under them.
    // An empty path returns `at` itself.
    std::vector<size_t> current = {at};
    while (!path.empty()) {
      size_t gt = path.find('>');
      std::string_view step = path.substr(0, gt);
      path = gt == std::string_view::npos ? std::string_view() : path.substr(gt + 1);
      std::vector<size_t> next;
      for (size_t n : current) {
        for (size_t k : nodes[n].kids) {
          if (nodes[k].name == step) next.push_back(k);
        }
      }
      current = std::move(next);
    }
    return current;
  }
  // The text of the first element along the path, or empty.
  std::string Text(size_t at, std::string_view path) const {
    // The first match of the complete path counts, not the first match at each step: when the
    // first Sede has no CAP but a second one does, "Sede>CAP" gives the text of the second. A
    // missing element and an empty one both read as an empty string.
    std::vector<size_t> found = All(at, path);
    return found.empty() ? "" : nodes[found[0]].text;
  }
  // Unlike Text, this tells a missing element apart from an empty one, which PartyAt relies on.
  std::optional<size_t> First(size_t at, std::string_view path) const {
    std::vector<size_t> found = All(at, path);
    if (found.empty()) return std::nullopt;
    return found[0];
  }
};

std::optional<Tree> Parse(std::string_view text) {
  XmlReader reader(text, XmlMode::kLocal, /*any_encoding=*/true);
  Tree tree;
  // Indexes of the elements started but not yet ended, innermost last. The last entry is the
  // parent for whatever comes next.
  std::vector<size_t> open;
  while (true) {
    auto token = reader.Next();
    // The result has two layers: an outer failure means the XML could not be read and discards the
    // partial tree, while an empty inner value is the regular end of the input.
    if (!token) return std::nullopt;
    if (!*token) break;
    XmlToken& t = **token;
    if (t.type == XmlToken::Type::kStart) {
      // The index is taken before the push, so it is the position the new node will have. The root
      // is pushed while `open` is empty and therefore becomes nobody's child.
      size_t index = tree.nodes.size();
      tree.nodes.push_back({std::move(t.name), "", {}});
      if (!open.empty()) tree.nodes[open.back()].kids.push_back(index);
      open.push_back(index);
    } else if (t.type == XmlToken::Type::kEnd) {
      // Relies on the reader to report an end only for an element that was started, since pop_back
      // on an empty vector is undefined.
      open.pop_back();
    } else if (t.type == XmlToken::Type::kText && !open.empty()) {
      // Appends, because child elements can split the text of their parent: "a<b/>c" leaves "ac"
      // in the outer node. Text outside the root, such as a line break after the XML declaration,
      // has no open element and is dropped.
      tree.nodes[open.back()].text += t.text;
    }
  }
  // Callers may read nodes[0] without a check because of this test.
  if (tree.nodes.empty()) return std::nullopt;
  return tree;
}

FatturaParty PartyAt(const Tree& tree, std::optional<size_t> at) {
  FatturaParty p;
  // A missing party becomes one with empty fields, for which PartyList later writes no section.
  if (!at) return p;
  auto text = [&](std::string_view path) { return tree.Text(*at, path); };
  p.country = text("DatiAnagrafici>IdFiscaleIVA>IdPaese");
  p.vat_number = text("DatiAnagrafici>IdFiscaleIVA>IdCodice");
  p.tax_code = text("DatiAnagrafici>CodiceFiscale");
  p.company = text("DatiAnagrafici>Anagrafica>Denominazione");
  p.first_name = text("DatiAnagrafici>Anagrafica>Nome");
  p.last_name = text("DatiAnagrafici>Anagrafica>Cognome");
  p.regime = text("DatiAnagrafici>RegimeFiscale");
  p.street = text("Sede>Indirizzo");
  p.number = text("Sede>NumeroCivico");
  p.post_code = text("Sede>CAP");
  p.town = text("Sede>Comune");
  p.province = text("Sede>Provincia");
  p.nation = text("Sede>Nazione");
  return p;
}

// Serves withholdings and pension funds alike. The leaves of the other kind are simply not found
// and stay empty: a withholding of 20.00 with code RT01 becomes {"RT01", "", "20.00", ""}.
std::vector<FatturaCharge> Charges(const Tree& tree, size_t at, std::string_view path) {
  std::vector<FatturaCharge> out;
  for (size_t n : tree.All(at, path)) {
    out.push_back({tree.Text(n, "TipoRitenuta"), tree.Text(n, "TipoCassa"),
                   tree.Text(n, "ImportoRitenuta"), tree.Text(n, "ImportoContributoCassa")});
  }
  return out;
}

// The leaf names are parameters because delivery notes use NumeroDDT and DataDDT where the other
// references use IdDocumento and Data.
std::vector<FatturaReference> References(const Tree& tree, size_t at, std::string_view path,
                                         std::string_view id, std::string_view date) {
  std::vector<FatturaReference> out;
  for (size_t n : tree.All(at, path)) out.push_back({tree.Text(n, id), tree.Text(n, date)});
  return out;
}

FatturaBody BodyAt(const Tree& tree, size_t at) {
  FatturaBody b;
  constexpr std::string_view kDoc = "DatiGenerali>DatiGeneraliDocumento>";
  // Returns a new string for the joined path. Passing it on as a string_view is fine within one
  // call, as the temporary lives until the full expression ends, but a view of it must not be
  // stored.
  auto doc = [&](std::string_view leaf) { return std::string(kDoc) + std::string(leaf); };
  b.type = tree.Text(at, doc("TipoDocumento"));
  b.currency = tree.Text(at, doc("Divisa"));
  b.date = tree.Text(at, doc("Data"));
  b.number = tree.Text(at, doc("Numero"));
  b.withholdings = Charges(tree, at, doc("DatiRitenuta"));
  b.stamp_virtual = tree.Text(at, doc("DatiBollo>BolloVirtuale"));
  b.stamp = tree.Text(at, doc("DatiBollo>ImportoBollo"));
  b.funds = Charges(tree, at, doc("DatiCassaPrevidenziale"));
  b.total = tree.Text(at, doc("ImportoTotaleDocumento"));
  for (size_t n : tree.All(at, doc("Causale"))) b.reasons.push_back(tree.nodes[n].text);
  b.orders = References(tree, at, "DatiGenerali>DatiOrdineAcquisto", "IdDocumento", "Data");
  b.contracts = References(tree, at, "DatiGenerali>DatiContratto", "IdDocumento", "Data");
  b.invoices = References(tree, at, "DatiGenerali>DatiFattureCollegate", "IdDocumento", "Data");
  b.deliveries = References(tree, at, "DatiGenerali>DatiDDT", "NumeroDDT", "DataDDT");
  for (size_t n : tree.All(at, "DatiBeniServizi>DettaglioLinee")) {
    // The initializers go by position and must follow the field order of FatturaLine. The fields
    // are all strings, so two swapped entries would still compile. The same holds for the other
    // brace-initialized records here.
    b.lines.push_back({tree.Text(n, "NumeroLinea"), tree.Text(n, "Descrizione"),
                       tree.Text(n, "Quantita"), tree.Text(n, "UnitaMisura"),
                       tree.Text(n, "PrezzoUnitario"), tree.Text(n, "PrezzoTotale"),
                       tree.Text(n, "AliquotaIVA"), tree.Text(n, "Natura")});
  }
  for (size_t n : tree.All(at, "DatiBeniServizi>DatiRiepilogo")) {
    b.vat.push_back({tree.Text(n, "AliquotaIVA"), tree.Text(n, "Natura"),
                     tree.Text(n, "ImponibileImporto"), tree.Text(n, "Imposta"),
                     tree.Text(n, "RiferimentoNormativo")});
  }
  for (size_t n : tree.All(at, "DatiPagamento")) {
    FatturaPayment p;
    p.terms = tree.Text(n, "CondizioniPagamento");
    for (size_t d : tree.All(n, "DettaglioPagamento")) {
      p.details.push_back({tree.Text(d, "ModalitaPagamento"), tree.Text(d, "DataScadenzaPagamento"),
                           tree.Text(d, "ImportoPagamento"), tree.Text(d, "IBAN")});
    }
    b.payments.push_back(std::move(p));
  }
  for (size_t n : tree.All(at, "Allegati")) {
    b.attachments.push_back({tree.Text(n, "NomeAttachment"), tree.Text(n, "FormatoAttachment")});
  }
  return b;
}

std::string Trim(std::string_view s) { return std::string(runes::TrimSpace(s)); }

// True for an empty text too, so callers that need at least one digit check for emptiness
// themselves.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Without items the heading is left out as well, so callers need not test for missing data.
void List(std::string& out, std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "## " + std::string(heading) + "\n\n";
  for (const std::string& item : items) out += "- " + item + "\n";
  out += "\n";
}

// Joins up to three parts with ", ", as in "Via Roma 1, 20100 Milano (MI), IT". Trimming removes
// the joining space when one half of a pair is missing. The province is shown only after a post
// code or town.
std::string Address(const FatturaParty& p) {
  std::vector<std::string> parts;
  if (std::string s = Trim(p.street + " " + p.number); !s.empty()) parts.push_back(s);
  if (std::string s = Trim(p.post_code + " " + p.town); !s.empty()) {
    if (!p.province.empty()) s += " (" + p.province + ")";
    parts.push_back(s);
  }
  if (!p.nation.empty()) parts.push_back(p.nation);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

void PartyList(std::string& out, std::string_view heading, const FatturaParty& p) {
  std::vector<std::string> items;
  if (std::string name = PartyName(p); !name.empty()) items.push_back(name);
  if (std::string vat = VatIdentifier(p); !vat.empty()) items.push_back("Partita IVA: " + vat);
  if (!p.tax_code.empty()) items.push_back("Codice fiscale: " + p.tax_code);
  if (std::string address = Address(p); !address.empty()) items.push_back("Sede: " + address);
  if (!p.regime.empty()) {
    items.push_back("Regime fiscale: " + Coded(FatturaCodes::kTaxRegimes, p.regime));
  }
  List(out, heading, items);
}

std::string Reference(std::string_view number, std::string_view date) {
  if (date.empty()) return "n. " + std::string(number);
  return "n. " + std::string(number) + " del " + ItalianDate(date);
}

// The order of the blocks here is the order in the output. Each block ends with an empty line,
// which keeps the next heading apart from it.
void Sections(std::string& out, const FatturaBody& b) {
  std::vector<std::string> related;
  for (const auto& r : b.invoices)
    related.push_back("Fattura collegata " + Reference(r.id, r.date));
  for (const auto& r : b.orders) related.push_back("Ordine " + Reference(r.id, r.date));
  for (const auto& r : b.contracts) related.push_back("Contratto " + Reference(r.id, r.date));
  for (const auto& r : b.deliveries) related.push_back("DDT " + Reference(r.id, r.date));
  List(out, "Documenti collegati", related);
  if (!b.reasons.empty()) {
    std::string joined;
    for (size_t i = 0; i < b.reasons.size(); ++i) joined += (i ? " " : "") + b.reasons[i];
    out += "## Causale\n\n" + joined + "\n\n";
  }
  if (!b.lines.empty()) {
    Table t = {{"N.", "Descrizione", "Quantità", "Prezzo unitario", "Importo", "IVA"}};
    for (const FatturaLine& l : b.lines) {
      // Trimming after the join gives "2,00 ore" with both values, "2,00" without a unit, and an
      // empty cell when both are missing. The last column shows the nature code in place of the
      // rate when the line has one.
      t.push_back({l.number, l.description, Trim(ItalianNumber(l.quantity) + " " + l.unit),
                   ItalianNumber(l.unit_price), ItalianNumber(l.price),
                   l.nature.empty() ? ItalianRate(l.rate) : l.nature});
    }
    out += "## Righe\n\n" + MarkdownTable(t) + "\n";
  }
  if (!b.vat.empty()) {
    Table t = {{"Aliquota", "Natura", "Imponibile", "Imposta", "Riferimento normativo"}};
    for (const FatturaVAT& v : b.vat) {
      t.push_back({ItalianRate(v.rate), Coded(FatturaCodes::kNatures, v.nature),
                   ItalianNumber(v.taxable), ItalianNumber(v.tax), v.law});
    }
    out += "## Riepilogo IVA\n\n" + MarkdownTable(t) + "\n";
  }
  std::vector<std::string> totals;
  std::string currency = Currency(b);
  VatSums sums = VatSumsOf(b);
  // Collects the amounts as plain point decimals first and formats them together below. A taxable
  // sum of 2600 passes through TwoDecimals as "2600.00" and through ItalianNumber as "2.600,00".
  // Amounts copied straight from the invoice take the same second step.
  std::vector<FatturaTotal> lines;
  if (sums.any) lines.push_back({"Imponibile", TwoDecimals(sums.taxable)});
  for (FatturaTotal& charge : ChargeLines(b)) lines.push_back(std::move(charge));
  if (std::string total = DocumentTotal(b); !total.empty()) {
    lines.push_back({"Totale documento", total});
  }
  for (const FatturaTotal& l : lines) {
    totals.push_back(l.label + ": " + ItalianNumber(l.amount) + " " + currency);
  }
  List(out, "Totali", totals);
  for (const FatturaPayment& p : b.payments) {
    out += "## Pagamento\n\n";
    if (!p.terms.empty())
      out += "Condizioni: " + Coded(FatturaCodes::kPaymentTerms, p.terms) + "\n\n";
    if (!p.details.empty()) {
      Table t = {{"Modalità", "Scadenza", "Importo", "IBAN"}};
      for (const FatturaPaymentDetail& d : p.details) {
        t.push_back({Coded(FatturaCodes::kPaymentMethods, d.method), ItalianDate(d.due),
                     ItalianNumber(d.amount), d.iban});
      }
      out += MarkdownTable(t) + "\n";
    }
  }
  std::vector<std::string> attachments;
  for (const FatturaAttachment& a : b.attachments)
    attachments.push_back(Trim(a.name + " " + a.format));
  List(out, "Allegati", attachments);
}

}  // namespace

std::optional<Fattura> ParseFattura(std::string_view text) {
  auto tree = Parse(text);
  // The order of the tests matters: nodes[0] may be read only once the tree exists.
  if (!tree || tree->nodes[0].name != "FatturaElettronica") return std::nullopt;
  Fattura f;
  f.xml_name = tree->nodes[0].name;
  f.supplier = PartyAt(*tree, tree->First(0, "FatturaElettronicaHeader>CedentePrestatore"));
  f.customer = PartyAt(*tree, tree->First(0, "FatturaElettronicaHeader>CessionarioCommittente"));
  for (size_t n : tree->All(0, "FatturaElettronicaBody")) f.bodies.push_back(BodyAt(*tree, n));
  if (f.bodies.empty()) return std::nullopt;
  return f;
}

std::string FatturaMarkdown(const Fattura& f) {
  std::string out;
  for (size_t i = 0; i < f.bodies.size(); ++i) {
    const FatturaBody& b = f.bodies[i];
    out += "# " + BodyHeading(b) + "\n\n";
    if (!b.type.empty())
      out += "Tipo documento: " + Coded(FatturaCodes::kDocumentTypes, b.type) + "\n\n";
    // Both parties come from the header that the bodies share, so they are written once, under the
    // first body.
    if (i == 0) {
      PartyList(out, "Cedente/prestatore", f.supplier);
      PartyList(out, "Cessionario/committente", f.customer);
    }
    Sections(out, b);
  }
  return out;
}

VatSums VatSumsOf(const FatturaBody& b) {
  VatSums sums;
  // Records whether there were summary rows, which a sum of 0 cannot tell. A row whose amounts are
  // no plain decimals still sets it and adds 0.
  sums.any = !b.vat.empty();
  for (const FatturaVAT& v : b.vat) {
    sums.taxable += DecimalValue(v.taxable);
    sums.tax += DecimalValue(v.tax);
  }
  return sums;
}

// Amounts leave here as point decimals: the VAT sum through TwoDecimals, the others as the invoice
// wrote them. Callers have to format them for display.
std::vector<FatturaTotal> ChargeLines(const FatturaBody& b) {
  std::vector<FatturaTotal> out;
  VatSums sums = VatSumsOf(b);
  if (sums.any) out.push_back({"IVA", TwoDecimals(sums.tax)});
  if (!b.stamp.empty()) {
    std::string label = "Imposta di bollo";
    const std::string& v = b.stamp_virtual;
    // Accepts "SI" in either letter case. Other values, and a missing one, leave the label without
    // the addition.
    if (v.size() == 2 && (v[0] == 'S' || v[0] == 's') && (v[1] == 'I' || v[1] == 'i')) {
      label += " (virtuale)";
    }
    out.push_back({label, b.stamp});
  }
  for (const FatturaCharge& w : b.withholdings) {
    out.push_back({"Ritenuta " + Coded(FatturaCodes::kWithholdings, w.withholding), w.withheld});
  }
  for (const FatturaCharge& c : b.funds)
    out.push_back({"Cassa previdenziale " + c.fund, c.contributed});
  return out;
}

// A stated total is passed on as written, without comparing it to the sums. The fallback adds
// taxable amounts and tax only: 100 and 22 give "122.00", whatever stamp duty, withholdings or
// fund charges the body lists.
std::string DocumentTotal(const FatturaBody& b) {
  if (!b.total.empty()) return b.total;
  VatSums sums = VatSumsOf(b);
  if (sums.any) return TwoDecimals(sums.taxable + sums.tax);
  return "";
}

std::string BodyName(const FatturaBody& b) {
  // Types without a name of their own here, unknown codes and an empty type included, are called
  // "Fattura".
  std::string kind = b.type == "TD04"   ? "Nota di credito"
                     : b.type == "TD05" ? "Nota di debito"
                     : b.type == "TD06" ? "Parcella"
                                        : "Fattura";
  if (b.number.empty()) return kind;
  return kind + " n. " + b.number;
}

std::string BodyHeading(const FatturaBody& b) {
  if (b.date.empty()) return BodyName(b);
  return BodyName(b) + " del " + ItalianDate(b.date);
}

std::string PartyName(const FatturaParty& p) {
  // Trimmed before the test, so a company name made of blanks falls through to the personal names.
  if (std::string company = Trim(p.company); !company.empty()) return company;
  return Trim(p.first_name + " " + p.last_name);
}

std::string VatIdentifier(const FatturaParty& p) {
  if (p.vat_number.empty()) return "";
  return p.country + p.vat_number;
}

std::string Currency(const FatturaBody& b) { return b.currency.empty() ? "EUR" : b.currency; }

double DecimalValue(std::string_view text) {
  std::string t = Trim(text);
  std::string_view s = t;
  // Skips the sign only in the view used for checking; strtod below reads `t`, which still has it.
  // A second sign is no digit and fails the check.
  if (s.starts_with("-") || s.starts_with("+")) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  // The text is split at the first point, so a second point lands in the fraction and fails:
  // "1.2.3" leaves "2.3". One side may be empty, as in ".5" or "12.", but not both.
  if ((whole.empty() && fraction.empty()) || !Digits(whole) || !Digits(fraction)) return 0;
  // Needs the terminated copy in `t`, since a string_view has no closing zero byte. The decimal
  // point it expects follows the C numeric locale.
  double v = std::strtod(t.c_str(), nullptr);
  return std::isfinite(v) ? v : 0;
}

std::string ItalianNumber(std::string_view text) {
  std::string t = Trim(text);
  std::string_view s = t;
  std::string sign;
  if (s.starts_with("-")) {
    sign = "-";
    s.remove_prefix(1);
  }
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  // Stricter than DecimalValue: digits are required before the point and a leading plus is not
  // taken, so ".5" and "+4" come back as they are.
  if (whole.empty() || !Digits(whole) || !Digits(fraction)) return t;
  std::string out = sign + runes::GroupDigits(whole, ".");
  if (!fraction.empty()) out += "," + std::string(fraction);
  return out;
}

std::string ItalianRate(std::string_view text) {
  if (text.empty()) return "";
  std::string t = Trim(text);
  size_t dot = t.find('.');
  // Zeros are stripped from the fraction alone, which keeps "100" intact while "5.50" becomes
  // "5.5" and then "5,5%". A text that is no number still gets the percent sign.
  std::string whole = t.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : t.substr(dot + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return ItalianNumber(fraction.empty() ? whole : whole + "." + fraction) + "%";
}

std::string ItalianDate(std::string_view text) {
  // The fixed offsets below hold only for YYYY-MM-DD, so this test has to come first. "2023-02-29"
  // fails it, as that day does not exist.
  if (!ValidDay(text)) return std::string(text);
  return std::string(text.substr(8, 2)) + "/" + std::string(text.substr(5, 2)) + "/" +
         std::string(text.substr(0, 4));
}

std::string TwoDecimals(double value) {
  // Large enough for the widest finite double, which takes 309 digits before the point, plus sign,
  // point, two decimals and the closing zero byte.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

}  // namespace ostrel::ingest
