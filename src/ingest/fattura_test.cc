/*
 * Checks the invoice reader from XML text to Markdown, to pages and to the invoice card. Invoice
 * and Body assemble small documents, so a test spells out just the elements it is about, and kFull
 * is the complete example used for the whole output, the card and the signed copy. The FatturaTest
 * cases cover parsing, formatting and totals; the InvoiceCardTest cases cover the fields of the
 * card and the inputs it declines. The last test runs the openssl command and writes to the
 * temporary directory.
 */
#include "ingest/fattura.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ingest/invoice_card.h"
#include "ingest/read.h"

namespace ostrel::ingest {
namespace {

using ::testing::HasSubstr;

// Wraps bodies in a root and a header with both parties. Only the root carries a prefix, and the
// declaration names windows-1252 although the text is ASCII, so each use also exercises matching
// by local name and a declared encoding other than UTF-8. The supplier has a company name and
// personal names, so the company must win; the default customer has personal names and a tax code
// but no VAT number or address.
std::string Invoice(const std::string& bodies, const std::string& supplier_extra = "",
                    const std::string& customer = "") {
  return "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
         "<p:FatturaElettronica versione=\"FPR12\" "
         "xmlns:p=\"http://ivaservizi.agenziaentrate.gov.it/docs/xsd/fatture/v1.2\">\n"
         "<FatturaElettronicaHeader>\n"
         "<CedentePrestatore><DatiAnagrafici><IdFiscaleIVA><IdPaese>IT</IdPaese>"
         "<IdCodice>01234567890</IdCodice></IdFiscaleIVA><Anagrafica><Denominazione>Alfa "
         "S.r.l.</Denominazione><Nome>Ugo</Nome><Cognome>Neri</Cognome></Anagrafica>"
         "<RegimeFiscale>RF01</RegimeFiscale></DatiAnagrafici><Sede><Indirizzo>Via Roma"
         "</Indirizzo><NumeroCivico>1</NumeroCivico><CAP>20100</CAP><Comune>Milano</Comune>"
         "<Provincia>MI</Provincia><Nazione>IT</Nazione></Sede>" +
         supplier_extra + "</CedentePrestatore>\n<CessionarioCommittente>" +
         (customer.empty()
              ? "<DatiAnagrafici><CodiceFiscale>RSSMRA80A01H501U</CodiceFiscale><Anagrafica>"
                "<Nome>Mario</Nome><Cognome>Rossi</Cognome></Anagrafica></DatiAnagrafici>"
              : customer) +
         "</CessionarioCommittente>\n</FatturaElettronicaHeader>\n" + bodies +
         "</p:FatturaElettronica>\n";
}

// `general` goes inside DatiGeneraliDocumento, while `rest` follows DatiGenerali as a sibling.
// Elements in the wrong argument would not be found, because the paths are matched step by step.
std::string Body(const std::string& general, const std::string& rest = "") {
  return "<FatturaElettronicaBody><DatiGenerali><DatiGeneraliDocumento>" + general +
         "</DatiGeneraliDocumento></DatiGenerali>" + rest + "</FatturaElettronicaBody>\n";
}

// States no document total, so 3150 has to come from the VAT rows: 2500 + 100 + 550 + 0. The
// payment of 3152.00 includes the stamp duty of 2.00 and shows that the two amounts are kept
// apart. The second payment detail has an unlisted code and a date that is already in Italian
// form; both must pass through unchanged.
const std::string kFull = Invoice(Body(
    "<TipoDocumento>TD01</TipoDocumento><Divisa>EUR</Divisa><Data>2024-03-05</Data>"
    "<Numero>12</Numero><DatiBollo><BolloVirtuale>si</BolloVirtuale><ImportoBollo>2.00"
    "</ImportoBollo></DatiBollo><Causale>Servizi</Causale><Causale>di marzo</Causale>",
    "<DatiBeniServizi><DettaglioLinee><NumeroLinea>1</NumeroLinea><Descrizione>Consulenza"
    "</Descrizione><Quantita>2.00</Quantita><UnitaMisura>ore</UnitaMisura><PrezzoUnitario>"
    "1250.00</PrezzoUnitario><PrezzoTotale>2500.00</PrezzoTotale><AliquotaIVA>22.00"
    "</AliquotaIVA></DettaglioLinee><DettaglioLinee><NumeroLinea>2</NumeroLinea><Descrizione>"
    "Consulenza</Descrizione><PrezzoTotale>100.00</PrezzoTotale><AliquotaIVA>0.00</AliquotaIVA>"
    "<Natura>N2.2</Natura></DettaglioLinee><DettaglioLinee><NumeroLinea>3</NumeroLinea>"
    "<Descrizione>Trasferta</Descrizione><PrezzoTotale>0.00</PrezzoTotale><AliquotaIVA>22.00"
    "</AliquotaIVA></DettaglioLinee><DatiRiepilogo><AliquotaIVA>22.00</AliquotaIVA>"
    "<ImponibileImporto>2500.00</ImponibileImporto><Imposta>550.00</Imposta></DatiRiepilogo>"
    "<DatiRiepilogo><AliquotaIVA>0.00</AliquotaIVA><Natura>N2.2</Natura><ImponibileImporto>"
    "100.00</ImponibileImporto><Imposta>0.00</Imposta><RiferimentoNormativo>Art. 7"
    "</RiferimentoNormativo></DatiRiepilogo></DatiBeniServizi>"
    "<DatiPagamento><CondizioniPagamento>TP02</CondizioniPagamento><DettaglioPagamento>"
    "<ModalitaPagamento>MP05</ModalitaPagamento><DataScadenzaPagamento>2024-04-30"
    "</DataScadenzaPagamento><ImportoPagamento>3152.00</ImportoPagamento><IBAN>IT60X0542811101"
    "000000123456</IBAN></DettaglioPagamento><DettaglioPagamento><ModalitaPagamento>MP99"
    "</ModalitaPagamento><DataScadenzaPagamento>30/05/2024</DataScadenzaPagamento>"
    "</DettaglioPagamento></DatiPagamento>"
    "<Allegati><NomeAttachment>fattura.pdf</NomeAttachment><FormatoAttachment>PDF"
    "</FormatoAttachment></Allegati>"));

// Compares the complete text, so a change in wording, order or blank lines shows up here. Empty
// cells in the middle of a row stay, as in row 2 of the lines, whereas those at the end are
// dropped: the first VAT row stops after the tax, and the MP99 row after its date. The two Causale
// elements are joined by one space.
TEST(FatturaTest, WholeMarkdown) {
  auto invoice = ParseFattura(kFull);
  ASSERT_TRUE(invoice);
  EXPECT_EQ(FatturaMarkdown(*invoice),
            "# Fattura n. 12 del 05/03/2024\n\n"
            "Tipo documento: TD01, fattura\n\n"
            "## Cedente/prestatore\n\n"
            "- Alfa S.r.l.\n- Partita IVA: IT01234567890\n"
            "- Sede: Via Roma 1, 20100 Milano (MI), IT\n- Regime fiscale: RF01, ordinario\n\n"
            "## Cessionario/committente\n\n"
            "- Mario Rossi\n- Codice fiscale: RSSMRA80A01H501U\n\n"
            "## Causale\n\nServizi di marzo\n\n"
            "## Righe\n\n"
            "| N. | Descrizione | Quantità | Prezzo unitario | Importo | IVA |\n"
            "|---|---|---|---|---|---|\n"
            "| 1 | Consulenza | 2,00 ore | 1.250,00 | 2.500,00 | 22% |\n"
            "| 2 | Consulenza |  |  | 100,00 | N2.2 |\n"
            "| 3 | Trasferta |  |  | 0,00 | 22% |\n\n"
            "## Riepilogo IVA\n\n"
            "| Aliquota | Natura | Imponibile | Imposta | Riferimento normativo |\n"
            "|---|---|---|---|---|\n"
            "| 22% |  | 2.500,00 | 550,00 |\n"
            "| 0% | N2.2, non soggette, altri casi | 100,00 | 0,00 | Art. 7 |\n\n"
            "## Totali\n\n"
            "- Imponibile: 2.600,00 EUR\n- IVA: 550,00 EUR\n"
            "- Imposta di bollo (virtuale): 2,00 EUR\n- Totale documento: 3.150,00 EUR\n\n"
            "## Pagamento\n\n"
            "Condizioni: TP02, pagamento completo\n\n"
            "| Modalità | Scadenza | Importo | IBAN |\n|---|---|---|---|\n"
            "| MP05, bonifico | 30/04/2024 | 3.152,00 | IT60X0542811101000000123456 |\n"
            "| MP99 | 30/05/2024 |\n\n"
            "## Allegati\n\n- fattura.pdf PDF\n\n");
}

TEST(FatturaTest, Headings) {
  // The cases cover a type with its own name, no type at all, an unlisted type with an unreadable
  // date, and a type without number or date. Without a type, the line "Tipo documento" has to be
  // missing and the supplier follows the heading directly.
  struct Case {
    std::string general;
    const char* heading;
  } cases[] = {
      {"<TipoDocumento>TD04</TipoDocumento><Numero>12</Numero><Data>2024-03-05</Data>",
       "# Nota di credito n. 12 del 05/03/2024\n\nTipo documento: TD04, nota di credito\n\n"},
      {"", "# Fattura\n\n## Cedente"},
      {"<TipoDocumento>TD99</TipoDocumento><Data>5.3.2024</Data>",
       "# Fattura del 5.3.2024\n\nTipo documento: TD99\n\n"},
      {"<TipoDocumento>TD06</TipoDocumento>", "# Parcella\n\n"},
  };
  // Only the start is compared, as the parties and the remaining sections do not depend on the
  // case. The input is printed on failure to tell the cases apart.
  for (const Case& c : cases) {
    auto invoice = ParseFattura(Invoice(Body(c.general)));
    ASSERT_TRUE(invoice);
    EXPECT_THAT(FatturaMarkdown(*invoice), testing::StartsWith(c.heading)) << c.general;
  }
}

TEST(FatturaTest, TotalsWithoutDocumentTotal) {
  // The total is 100 + 22 = 122: neither the withholding of 20 nor the fund charge of 4 enters it.
  // RT01 gets its text from the table, while the fund code TC22 is printed alone.
  auto invoice = ParseFattura(Invoice(
      Body("<DatiRitenuta><TipoRitenuta>RT01</TipoRitenuta><ImportoRitenuta>20.00</ImportoRitenuta>"
           "</DatiRitenuta><DatiCassaPrevidenziale><TipoCassa>TC22</TipoCassa>"
           "<ImportoContributoCassa>4.00</ImportoContributoCassa></DatiCassaPrevidenziale>",
           "<DatiBeniServizi><DatiRiepilogo><ImponibileImporto>100.00</ImponibileImporto><Imposta>"
           "22.00</Imposta></DatiRiepilogo></DatiBeniServizi>")));
  ASSERT_TRUE(invoice);
  EXPECT_THAT(FatturaMarkdown(*invoice),
              HasSubstr("## Totali\n\n- Imponibile: 100,00 EUR\n- IVA: 22,00 EUR\n"
                        "- Ritenuta RT01, persone fisiche: 20,00 EUR\n"
                        "- Cassa previdenziale TC22: 4,00 EUR\n"
                        "- Totale documento: 122,00 EUR\n\n"));
}

TEST(FatturaTest, NumbersRatesDates) {
  // Each input goes through all three formatters, so each row also shows what a formatter does
  // with a text meant for another. The number and rate of " 22.00 " are trimmed, but the date
  // comes back with its blanks. 2024 is a leap year and 2023 is not, hence the two results for 29
  // February.
  struct Case {
    const char* in;
    const char* number;
    const char* rate;
    const char* date;
  } cases[] = {
      {"1234567.50", "1.234.567,50", "1.234.567,5%", "1234567.50"},
      {"-1000", "-1.000", "-1.000%", "-1000"},
      {"12.3.4", "12.3.4", "12.3.4%", "12.3.4"},
      {" 22.00 ", "22,00", "22%", " 22.00 "},
      {"5.50", "5,50", "5,5%", "5.50"},
      {".5", ".5", ".5%", ".5"},
      {"2024-02-29", "2024-02-29", "2024-02-29%", "29/02/2024"},
      {"2023-02-29", "2023-02-29", "2023-02-29%", "2023-02-29"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ItalianNumber(c.in), c.number) << c.in;
    EXPECT_EQ(ItalianRate(c.in), c.rate) << c.in;
    EXPECT_EQ(ItalianDate(c.in), c.date) << c.in;
  }
}

// Sums never become infinite or NaN: only plain decimals read as numbers.
TEST(FatturaTest, DecimalValues) {
  // The accepted values have exact binary forms, so plain equality works for them. Much of the
  // rest, such as "inf", "0x10" and "1e3", is text that strtod alone would accept, which makes the
  // check before it necessary.
  struct Case {
    const char* in;
    double want;
  } cases[] = {{"12.50", 12.5}, {" -3 ", -3}, {"+4", 4},  {".5", 0.5}, {"inf", 0}, {"NaN", 0},
               {"0x10", 0},     {"1e3", 0},   {"1,5", 0}, {"", 0},     {"-", 0},   {"1.2.3", 0}};
  for (const Case& c : cases) EXPECT_EQ(DecimalValue(c.in), c.want) << c.in;
  EXPECT_EQ(DecimalValue(std::string(400, '9')), 0);  // would overflow to infinity
  // A summary row exists even though neither amount can be read, so a total of 0,00 is printed
  // rather than none.
  auto invoice = ParseFattura(Invoice(
      Body("",
           "<DatiBeniServizi><DatiRiepilogo><ImponibileImporto>inf</ImponibileImporto><Imposta>"
           "nan</Imposta></DatiRiepilogo></DatiBeniServizi>")));
  ASSERT_TRUE(invoice);
  EXPECT_THAT(FatturaMarkdown(*invoice), HasSubstr("- Totale documento: 0,00 EUR\n"));
}

TEST(FatturaTest, RepeatedSingleElementKeepsTheFirst) {
  // The reader keeps both elements in its tree; the choice falls when BodyAt asks for the text of
  // the path.
  auto invoice = ParseFattura(Invoice(Body("<Numero>1</Numero><Numero>2</Numero>")));
  ASSERT_TRUE(invoice);
  EXPECT_EQ(invoice->bodies[0].number, "1");
}

TEST(FatturaTest, NotInvoices) {
  // In order: an invoice without a body, a body under another root, text that is no XML, and a
  // body whose end tag is missing.
  for (std::string xml :
       {std::string("<FatturaElettronica><FatturaElettronicaHeader/></FatturaElettronica>"),
        std::string("<Other><FatturaElettronicaBody/></Other>"), std::string("no xml"),
        std::string("<FatturaElettronica><FatturaElettronicaBody></FatturaElettronica>")}) {
    EXPECT_FALSE(ParseFattura(xml)) << xml;
  }
  // Declining to parse does not make the file unreadable: well-formed XML that is no usable
  // invoice is returned as a code block.
  auto read = ReadWithAttachments(TypeOf("x.xml").first,
                                  "<FatturaElettronica><FatturaElettronicaHeader/>"
                                  "</FatturaElettronica>");
  ASSERT_TRUE(read);
  EXPECT_THAT(read->pages[0], testing::StartsWith("```xml\n<FatturaElettronica>"));
  // A billion laughs falls back to the code block, which refuses it.
  auto laughs = ReadWithAttachments(
      TypeOf("x.xml").first,
      "<!DOCTYPE F [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><FatturaElettronica>"
      "<FatturaElettronicaBody>&b;</FatturaElettronicaBody></FatturaElettronica>");
  // With these entities, &b; would expand to just 16 letters, so the error is expected even for a
  // small expansion.
  ASSERT_FALSE(laughs);
  EXPECT_EQ(laughs.error().Message(), "the file cannot be read: invalid XML");
}

TEST(FatturaTest, TwoBodies) {
  // Both bodies sit under one header, so the supplier must appear once although there are two
  // headings.
  std::string xml = Invoice(Body("<Numero>1</Numero>") + Body("<Numero>2</Numero>"));
  auto read = ReadWithAttachments(TypeOf("it.xml").first, xml);
  ASSERT_TRUE(read) << read.error().Message();
  std::string all;
  // The pages are joined before searching, so the test does not depend on where the page breaks
  // fall.
  for (const auto& p : read->pages) all += p;
  EXPECT_THAT(all, HasSubstr("# Fattura n. 1\n\n## Cedente/prestatore"));
  EXPECT_THAT(all, HasSubstr("\n# Fattura n. 2\n\n"));
  // Equal first and last positions mean a single occurrence; the first check above has already
  // shown that there is one.
  EXPECT_EQ(all.find("Cedente/prestatore"), all.rfind("Cedente/prestatore"));
  // The same file that reads well as pages gives no card when it holds two invoices.
  EXPECT_FALSE(InvoiceCard(TypeOf("it.xml").first, xml));
}

TEST(InvoiceCardTest, FromTheFields) {
  // The card keeps the date in ISO form and leaves it out of the title, while the summary uses the
  // Italian form. The supplier is identified by the VAT number with its country code, the customer
  // by the tax code, as there is no VAT number.
  auto card = InvoiceCard(TypeOf("IT01234567890_00001.xml").first, kFull);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->type, "invoice");
  EXPECT_EQ(card->title, "Fattura n. 12");
  EXPECT_EQ(card->date, "2024-03-05");
  EXPECT_FALSE(card->reverses);
  ASSERT_EQ(card->parties.size(), 2u);
  EXPECT_EQ(card->parties[0],
            (Party{"Alfa S.r.l.", "organization", "supplier", "IT01234567890", 0}));
  EXPECT_EQ(card->parties[1], (Party{"Mario Rossi", "person", "customer", "RSSMRA80A01H501U", 0}));
  ASSERT_TRUE(card->total);
  // Same sum as in the Markdown. The total and the net amount have fields of their own, so
  // `amounts` holds just the VAT and the stamp duty.
  EXPECT_EQ(*card->total, (Amount{"Totale documento", 3150, "EUR", 0}));
  ASSERT_TRUE(card->net);
  EXPECT_EQ(card->net->value, 2600);
  ASSERT_EQ(card->amounts.size(), 2u);
  EXPECT_EQ(card->amounts[0].label, "IVA");
  EXPECT_EQ(card->amounts[1], (Amount{"Imposta di bollo (virtuale)", 2, "EUR", 0}));
  ASSERT_EQ(card->deadlines.size(), 1u);  // the second detail's date is not YYYY-MM-DD
  EXPECT_EQ(card->deadlines[0], (Deadline{"Pagamento di 3.152,00 EUR", "2024-04-30", 0}));
  // Two of the three lines share the description "Consulenza", and the summary names it once.
  EXPECT_EQ(card->summary,
            "Fattura n. 12 del 05/03/2024 di Alfa S.r.l. a Mario Rossi: Consulenza; Trasferta.");
}

TEST(InvoiceCardTest, CreditNoteAndZeroStamp) {
  // The stated total of 122.00 is positive; the card of a credit note turns total and net
  // negative, to -122 and -100, but leaves the VAT at 22. A stamp duty of 0.00 gives no amount,
  // which leaves one entry. Without number, date or lines, the summary shrinks to the name and the
  // two parties.
  std::string xml = Invoice(
      Body("<TipoDocumento>TD04</TipoDocumento><DatiBollo><ImportoBollo>0.00</ImportoBollo>"
           "</DatiBollo><ImportoTotaleDocumento>122.00</ImportoTotaleDocumento>",
           "<DatiBeniServizi><DatiRiepilogo><ImponibileImporto>100.00</ImponibileImporto><Imposta>"
           "22.00</Imposta></DatiRiepilogo></DatiBeniServizi>"));
  auto card = InvoiceCard(TypeOf("nc.xml").first, xml);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->reverses);
  EXPECT_EQ(card->total->value, -122);
  EXPECT_EQ(card->net->value, -100);
  ASSERT_EQ(card->amounts.size(), 1u);
  EXPECT_EQ(card->amounts[0].value, 22);
  EXPECT_EQ(card->summary, "Nota di credito di Alfa S.r.l. a Mario Rossi.");
}

TEST(InvoiceCardTest, Declines) {
  // The content is a valid invoice here, so the file type alone decides.
  EXPECT_FALSE(InvoiceCard(TypeOf("a.txt").first, kFull));
  EXPECT_FALSE(InvoiceCard(TypeOf("a.xml.p7m").first, kFull));  // no envelope
  // The explicit length of 8 keeps the zero byte and what follows it; without it the string would
  // end after "<a>".
  EXPECT_FALSE(InvoiceCard(TypeOf("a.xml").first, std::string("<a>\0</a>", 8)));
  // Well-formed XML, but with a root that is not an invoice.
  EXPECT_FALSE(InvoiceCard(TypeOf("a.xml").first, "<root/>"));
}

// The same invoice signed by openssl cms, as a ".xml.p7m": the same pages and the same card.
TEST(InvoiceCardTest, SignedInvoice) {
  std::string dir = ::testing::TempDir() + "/fattura-peer";
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before openssl reads it.
  std::ofstream(dir + "/f.xml", std::ios::binary) << kFull;
  // Makes a throwaway key and certificate, then signs. The option -nodetach puts the invoice
  // inside the envelope, and -binary keeps its bytes as they are, without converting line endings,
  // so that the content can equal kFull.
  std::string cmd = "cd '" + dir +
                    "' && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=s -days 2 "
                    "-keyout k.pem -out c.pem && openssl cms -sign -nodetach -binary -in f.xml "
                    "-signer c.pem -inkey k.pem -outform DER -out f.xml.p7m";
  // The test needs openssl on the path and a POSIX shell, and fails rather than skips without
  // them. The parentheses run the commands in a subshell, so the redirection applies to all of
  // them.
  ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0);
  std::ifstream in(dir + "/f.xml.p7m", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. Reading through the buffer iterators takes the DER bytes as they are, without
  // skipping whitespace.
  std::string p7m((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto [type, known] = TypeOf("IT01234567890_00001.xml.p7m");
  // Checked first, because an unrecognized name would make the comparisons below say nothing about
  // signed files.
  ASSERT_TRUE(known && type.signed_);
  auto signed_card = InvoiceCard(type, p7m);
  auto plain_card = InvoiceCard(TypeOf("IT01234567890_00001.xml").first, kFull);
  ASSERT_TRUE(signed_card && plain_card);
  EXPECT_EQ(*signed_card, *plain_card);
  auto signed_pages = ReadWithAttachments(type, p7m);
  auto plain_pages = ReadWithAttachments(TypeOf("f.xml").first, kFull);
  ASSERT_TRUE(signed_pages && plain_pages);
  // Compares the pages with those of the plain file rather than with fixed text, so changes to the
  // Markdown do not touch this test.
  EXPECT_EQ(signed_pages->pages, plain_pages->pages);
}

}  // namespace
}  // namespace ostrel::ingest
