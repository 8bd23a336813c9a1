/*
 * Looks up the Italian text for a code of an electronic invoice. Coded picks one of six maps
 * through Table and searches it for the exact code. Each map sits in its own function as a local
 * static, built on the first call and then shared and read only. A code that is not listed is no
 * error: it is shown by itself, so new or mistyped codes still reach the reader.
 */
#include "ingest/fattura_codes.h"

#include <map>

namespace ostrel::ingest {
namespace {

using Codes = std::map<std::string_view, std::string_view>;

// The static is initialized once, even when several threads make the first call, and the reference
// stays valid until the program exits. Its keys and values are views of string literals, so
// nothing is copied; an entry built from a temporary string would leave a dangling view. The list
// jumps from TD06 to TD16, and a code in between is shown without text.
const Codes& DocumentTypes() {
  static const Codes codes = {
      {"TD01", "fattura"},
      {"TD02", "acconto/anticipo su fattura"},
      {"TD03", "acconto/anticipo su parcella"},
      {"TD04", "nota di credito"},
      {"TD05", "nota di debito"},
      {"TD06", "parcella"},
      {"TD16", "integrazione fattura reverse charge interno"},
      {"TD17", "integrazione/autofattura per acquisto servizi dall'estero"},
      {"TD18", "integrazione per acquisto di beni intracomunitari"},
      {"TD19", "integrazione/autofattura per acquisto di beni ex art. 17 c. 2 DPR 633/72"},
      {"TD20", "autofattura per regolarizzazione e integrazione delle fatture"},
      {"TD21", "autofattura per splafonamento"},
      {"TD22", "estrazione beni da deposito IVA"},
      {"TD23", "estrazione beni da deposito IVA con versamento dell'IVA"},
      {"TD24", "fattura differita di cui all'art. 21, comma 4, lett. a)"},
      {"TD25", "fattura differita di cui all'art. 21, comma 4, terzo periodo, lett. b)"},
      {"TD26", "cessione di beni ammortizzabili e per passaggi interni"},
      {"TD27", "fattura per autoconsumo o per cessioni gratuite senza rivalsa"},
      {"TD28", "acquisti da San Marino con IVA"},
  };
  return codes;
}

// General codes such as N2 and their subdivisions such as N2.1 are separate entries. There is no
// fallback from one to the other: "N2.2" finds its own text, while an unlisted "N2.9" does not
// take that of "N2".
const Codes& Natures() {
  static const Codes codes = {
      {"N1", "escluse ex art. 15 DPR 633/72"},
      {"N2", "non soggette"},
      {"N2.1", "non soggette ad IVA ai sensi degli artt. da 7 a 7-septies del DPR 633/72"},
      {"N2.2", "non soggette, altri casi"},
      {"N3", "non imponibili"},
      {"N3.1", "non imponibili, esportazioni"},
      {"N3.2", "non imponibili, cessioni intracomunitarie"},
      {"N3.3", "non imponibili, cessioni verso San Marino"},
      {"N3.4", "non imponibili, operazioni assimilate alle cessioni all'esportazione"},
      {"N3.5", "non imponibili, a seguito di dichiarazioni d'intento"},
      {"N3.6", "non imponibili, altre operazioni che non concorrono alla formazione del plafond"},
      {"N4", "esenti"},
      {"N5", "regime del margine / IVA non esposta in fattura"},
      {"N6", "inversione contabile"},
      {"N6.1", "inversione contabile, cessione di rottami e altri materiali di recupero"},
      {"N6.2", "inversione contabile, cessione di oro e argento"},
      {"N6.3", "inversione contabile, subappalto nel settore edile"},
      {"N6.4", "inversione contabile, cessione di fabbricati"},
      {"N6.5", "inversione contabile, cessione di telefoni cellulari"},
      {"N6.6", "inversione contabile, cessione di prodotti elettronici"},
      {"N6.7", "inversione contabile, prestazioni comparto edile e settori connessi"},
      {"N6.8", "inversione contabile, operazioni settore energetico"},
      {"N6.9", "inversione contabile, altri casi"},
      {"N7", "IVA assolta in altro stato UE"},
  };
  return codes;
}

// RF03 has no entry, so Coded returns just "RF03" for it.
const Codes& TaxRegimes() {
  static const Codes codes = {
      {"RF01", "ordinario"},
      {"RF02", "contribuenti minimi"},
      {"RF04", "agricoltura e attività connesse e pesca"},
      {"RF05", "vendita sali e tabacchi"},
      {"RF06", "commercio fiammiferi"},
      {"RF07", "editoria"},
      {"RF08", "gestione servizi telefonia pubblica"},
      {"RF09", "rivendita documenti di trasporto pubblico e di sosta"},
      {"RF10", "intrattenimenti, giochi e altre attività"},
      {"RF11", "agenzie viaggi e turismo"},
      {"RF12", "agriturismo"},
      {"RF13", "vendite a domicilio"},
      {"RF14", "rivendita beni usati, oggetti d'arte, d'antiquariato o da collezione"},
      {"RF15", "agenzie di vendite all'asta di oggetti d'arte, antiquariato o da collezione"},
      {"RF16", "IVA per cassa P.A."},
      {"RF17", "IVA per cassa"},
      {"RF18", "altro"},
      {"RF19", "forfettario"},
      {"RF20", "regime transfrontaliero di franchigia IVA"},
  };
  return codes;
}

// Runs from MP01 to MP23 without gaps. "MP05" gives "MP05, bonifico", while "MP99" stays "MP99".
const Codes& PaymentMethods() {
  static const Codes codes = {
      {"MP01", "contanti"},
      {"MP02", "assegno"},
      {"MP03", "assegno circolare"},
      {"MP04", "contanti presso Tesoreria"},
      {"MP05", "bonifico"},
      {"MP06", "vaglia cambiario"},
      {"MP07", "bollettino bancario"},
      {"MP08", "carta di pagamento"},
      {"MP09", "RID"},
      {"MP10", "RID utenze"},
      {"MP11", "RID veloce"},
      {"MP12", "RIBA"},
      {"MP13", "MAV"},
      {"MP14", "quietanza erario"},
      {"MP15", "giroconto su conti di contabilità speciale"},
      {"MP16", "domiciliazione bancaria"},
      {"MP17", "domiciliazione postale"},
      {"MP18", "bollettino di c/c postale"},
      {"MP19", "SEPA Direct Debit"},
      {"MP20", "SEPA Direct Debit CORE"},
      {"MP21", "SEPA Direct Debit B2B"},
      {"MP22", "trattenuta su somme già riscosse"},
      {"MP23", "PagoPA"},
  };
  return codes;
}

// Covers the withholding codes only. The fund codes from TipoCassa have no table, and ChargeLines
// prints them as they are.
const Codes& Withholdings() {
  static const Codes codes = {
      {"RT01", "persone fisiche"},  {"RT02", "persone giuridiche"},
      {"RT03", "contributo INPS"},  {"RT04", "contributo ENASARCO"},
      {"RT05", "contributo ENPAM"}, {"RT06", "altro contributo previdenziale"},
  };
  return codes;
}

// These describe how the payment is arranged, and are separate from the MP codes, which name the
// means of payment. The map also serves as the final return of Table.
const Codes& PaymentTerms() {
  static const Codes codes = {
      {"TP01", "pagamento a rate"},
      {"TP02", "pagamento completo"},
      {"TP03", "anticipo"},
  };
  return codes;
}

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// that was added without a case. A new table needs its enumerator, its function and a case here.
const Codes& Table(FatturaCodes table) {
  switch (table) {
    case FatturaCodes::kDocumentTypes:
      return DocumentTypes();
    case FatturaCodes::kNatures:
      return Natures();
    case FatturaCodes::kTaxRegimes:
      return TaxRegimes();
    case FatturaCodes::kPaymentMethods:
      return PaymentMethods();
    case FatturaCodes::kWithholdings:
      return Withholdings();
    // Leaves the switch for the return below, which gives the function a return value on every
    // path.
    case FatturaCodes::kPaymentTerms:
      break;
  }
  return PaymentTerms();
}

}  // namespace

// The match is exact, with letter case and blanks counting: "td01" or "TD01 " is not found. The
// result is a new string that owns its text.
std::string Coded(FatturaCodes table, std::string_view code) {
  const Codes& codes = Table(table);
  auto it = codes.find(code);
  // This also covers an empty code, which no table lists. The result is then empty, and callers
  // can use it directly as a blank table cell.
  if (it == codes.end()) return std::string(code);
  return std::string(code) + ", " + std::string(it->second);
}

}  // namespace ostrel::ingest
