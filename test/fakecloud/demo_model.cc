/*
 * Plays the model's side of a conversation with word matching in place of inference. Complete
 * looks at how the system prompt begins to tell titles, suggestions, summaries and document cards
 * apart, and hands the rest to AnswerQuestion. That function keeps nothing between calls: it
 * rebuilds its quotes from the tool results in the request, then ends the stream either with tool
 * calls or with a cited answer. Embed and Rerank use the same content words as the quoting, so
 * search and answers judge likeness alike.
 */
#include "fakecloud/demo_model.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "fakecloud/demo_text.h"
#include "ingest/embed.h"

namespace ostrel::fakecloud {

namespace {

using nlohmann::json;

// Sentences quoted in one answer, and rows added up in one sum.
constexpr size_t kQuotes = 3;
constexpr size_t kSummed = 20;
// Pages read after a search that found no read pages yet.
constexpr size_t kPagesToRead = 4;

// Takes the first system message. Without one the result is empty, matches none of the prefixes in
// Complete, and the request is treated as a question.
std::string SystemPrompt(const v2::CompleteRequest& req) {
  for (const auto& m : req.messages()) {
    if (m.role() == v2::ROLE_SYSTEM) return m.content();
  }
  return "";
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text of blanks alone returns here, so the search for the last character below is sure to find
  // one.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The person's words: the last user message without the engine's reminders.
std::string Question(const v2::CompleteRequest& req) {
  std::string text;
  for (const auto& m : req.messages()) {
    // Each user message overwrites the one before, so the last one stands when the loop ends.
    if (m.role() == v2::ROLE_USER) text = m.content();
  }
  // (?s) lets the dot cross line breaks, and the lazy *? stops at the nearest closing tag, so
  // words between two reminders are kept.
  static const RE2 reminder("(?s)<system-reminder>.*?</system-reminder>");
  RE2::GlobalReplace(&text, reminder, "");
  return Trim(text);
}

// AnswerQuestion asks this before each kind of tool call, and goes on towards a plain answer when
// the request does not list the tool.
bool Offered(const v2::CompleteRequest& req, std::string_view name) {
  for (const auto& t : req.tools()) {
    if (t.name() == name) return true;
  }
  return false;
}

// The results of earlier tool calls, by the name of the tool called.
std::vector<std::pair<std::string, json>> ToolResults(const v2::CompleteRequest& req) {
  // A result message carries only the id of its call, so the names are collected from all the
  // calls first and looked up in the second pass.
  std::map<std::string, std::string> names;
  for (const auto& m : req.messages()) {
    for (const auto& c : m.tool_calls()) names[c.id()] = c.name();
  }
  std::vector<std::pair<std::string, json>> out;
  for (const auto& m : req.messages()) {
    if (m.role() != v2::ROLE_TOOL) continue;
    // With exceptions turned off, content that is not JSON comes back as discarded, and that
    // result is skipped without failing the turn.
    json content = json::parse(m.content(), nullptr, false);
    if (content.is_discarded()) continue;
    out.emplace_back(names[m.tool_call_id()], std::move(content));
  }
  return out;
}

// Counts the calls in the messages whose ids carry this model's "demo-" prefix. Call numbers new
// ids from this count.
size_t OwnCalls(const v2::CompleteRequest& req) {
  size_t n = 0;
  for (const auto& m : req.messages()) {
    for (const auto& c : m.tool_calls()) n += c.id().starts_with("demo-") ? 1 : 0;
  }
  return n;
}

// Sends the complete message that ends a reply, whether it holds text or tool calls, always in the
// assistant's role.
base::Status Final(rpc::ServerStream<v2::CompleteResponse>& stream, v2::Message message) {
  message.set_role(v2::ROLE_ASSISTANT);
  v2::CompleteResponse r;
  *r.mutable_message() = std::move(message);
  return stream.Send(r);
}

// Streams the text a line at a time, as a model streams, then sends it whole.
base::Status Answer(rpc::ServerStream<v2::CompleteResponse>& stream, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // The line break stays with its piece, so the pieces joined together equal the whole text sent
    // at the end: "a\n\nb" goes out as "a\n", "\n" and "b".
    end = end == std::string::npos ? text.size() : end + 1;
    v2::CompleteResponse r;
    r.set_text(text.substr(at, end - at));
    if (auto s = stream.Send(r); !s) return s;
    at = end;
  }
  v2::Message m;
  m.set_content(text);
  return Final(stream, std::move(m));
}

base::Status Call(rpc::ServerStream<v2::CompleteResponse>& stream,
                  const std::vector<std::pair<std::string, json>>& calls, size_t made) {
  v2::Message m;
  for (const auto& [name, arguments] : calls) {
    v2::ToolCall* c = m.add_tool_calls();
    // Numbers go on from the calls already made, so that ids do not repeat and ToolResults can
    // match each result to its call. With made at 1, two calls become demo-2 and demo-3.
    c->set_id("demo-" + std::to_string(++made));
    c->set_name(name);
    c->set_arguments(arguments.dump());
  }
  return Final(stream, std::move(m));
}

// Removes the outer bars first, since they would otherwise yield empty cells at both ends. Empty
// inner cells are kept so that cell i still stands under column i: "| a | | b |" gives "a", "" and
// "b".
std::vector<std::string> Cells(std::string_view row) {
  std::vector<std::string> cells;
  std::string s = Trim(row);
  if (s.starts_with('|')) s.erase(0, 1);
  if (s.ends_with('|')) s.pop_back();
  size_t at = 0;
  while (at <= s.size()) {
    size_t bar = s.find('|', at);
    if (bar == std::string::npos) bar = s.size();
    cells.push_back(Trim(std::string_view(s).substr(at, bar - at)));
    at = bar + 1;
  }
  return cells;
}

// Wants at least one "---" and nothing besides bars, dashes, colons and blanks, so a data row such
// as "| - | - |" is not taken for the line under a header.
bool Delimiter(std::string_view row) {
  return row.find("---") != std::string_view::npos &&
         row.find_first_not_of("|-: \t") == std::string_view::npos;
}

// A number as written ("8,430.50", "1.250,00", "312") in the calculator's plain form.
std::optional<std::string> PlainNumber(std::string_view text) {
  static const RE2 number(R"(^-?\d{1,3}(?:[.,]\d{3})*(?:[.,]\d+)?$|^-?\d+(?:[.,]\d+)?$)");
  std::string t = Trim(text);
  // The whole cell must be a number; "12%" or "EUR 12" gives nullopt and is not added up.
  if (!RE2::FullMatch(t, number)) return std::nullopt;
  size_t dot = t.rfind('.'), comma = t.rfind(',');
  char decimal = 0;
  if (dot != std::string::npos && comma != std::string::npos) {
    // When both separators occur, the later one is the decimal mark: "1.250,00" becomes "1250.00"
    // and "8,430.50" becomes "8430.50".
    decimal = dot > comma ? '.' : ',';
  } else if (dot != std::string::npos || comma != std::string::npos) {
    // With one kind of separator, the digits after it decide: "8,430" has three and becomes
    // "8430", while "12,5" has one and becomes "12.5".
    size_t at = dot != std::string::npos ? dot : comma;
    // One separator with three digits after it groups thousands.
    bool grouping = t.size() - at - 1 == 3 && t.find(t[at]) == at;
    if (!grouping) decimal = t[at];
  }
  std::string out;
  for (char c : t) {
    if (c == decimal) {
      out += '.';
    } else if (c != '.' && c != ',') {
      out += c;
    }
  }
  return out;
}

// One sentence or table row a page offers for quoting.
struct Quote {
  // The ref and the passage index together form the citation that Cite prints.
  std::string ref;
  int64_t passage = 0;
  std::string text;
  // How many of the question's content words occur in the text; the answer is chosen and ordered
  // by this number.
  size_t shared = 0;
  size_t order = 0;
  std::optional<std::string> amount;  // a row's last number, for sums
};

std::vector<std::string> Sentences(std::string_view line) {
  std::vector<std::string> out;
  std::string s = Trim(line);
  // Strips Markdown markers one at a time, so that stacked ones such as "> - " go too.
  while (!s.empty() && (s[0] == '#' || s[0] == '-' || s[0] == '*' || s[0] == '>')) {
    s = Trim(std::string_view(s).substr(1));
  }
  size_t at = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    // A sentence ends only where the mark is followed by a space and then a capital or a digit.
    // "3.5" and "approx. five" therefore stay in one piece.
    bool end = (s[i] == '.' || s[i] == '?' || s[i] == '!') && s[i + 1] == ' ' && i + 2 < s.size() &&
               (std::isupper(static_cast<unsigned char>(s[i + 2])) ||
                std::isdigit(static_cast<unsigned char>(s[i + 2])));
    if (!end) continue;
    out.push_back(Trim(std::string_view(s).substr(at, i + 1 - at)));
    at = i + 2;
  }
  // The rest after the last break is a sentence too, even without an end mark.
  if (at < s.size()) out.push_back(Trim(std::string_view(s).substr(at)));
  return out;
}

// The quotable pieces of every page read in the turn: sentences of prose, and each table row
// with its column names.
std::vector<Quote> Quotes(const std::vector<std::pair<std::string, json>>& results,
                          const std::set<std::string>& question) {
  std::vector<Quote> out;
  for (const auto& [name, content] : results) {
    // Goes by the shape of the result, not the tool's name: any result with a "sources" array can
    // supply quotes.
    if (!content.contains("sources") || !content["sources"].is_array()) continue;
    for (const json& source : content["sources"]) {
      std::string ref = source.value("ref", "");
      // A source without a ref could not be cited, so nothing is quoted from it.
      if (ref.empty() || !source.contains("passages") || !source["passages"].is_array()) continue;
      for (const json& passage : source["passages"]) {
        int64_t index = passage.value("passage_index", int64_t{0});
        std::string text = passage.value("text", "");
        // Column names last only within one passage; its first table row always fills them.
        std::vector<std::string> header;
        size_t at = 0;
        while (at < text.size()) {
          size_t nl = text.find('\n', at);
          if (nl == std::string::npos) nl = text.size();
          std::string line = Trim(std::string_view(text).substr(at, nl - at));
          at = nl + 1;
          if (line.empty()) continue;
          auto add = [&](std::string quote, std::optional<std::string> amount) {
            size_t shared = SharedWords(question, ContentWords(quote));
            out.push_back({ref, index, std::move(quote), shared, out.size(), std::move(amount)});
          };
          if (line.starts_with('|')) {
            if (Delimiter(line)) continue;
            std::vector<std::string> cells = Cells(line);
            // The first row of a table gives the column names and is not offered as a quote
            // itself.
            if (header.empty()) {
              header = cells;
              continue;
            }
            std::string quote;
            std::optional<std::string> amount;
            // Under the columns Item and Cost, the row "| Rent | 1,200.00 |" becomes "Item: Rent;
            // Cost: 1,200.00". The names go into the text, so a question that mentions a column
            // matches its rows as well.
            for (size_t i = 0; i < cells.size(); ++i) {
              if (cells[i].empty()) continue;
              if (!quote.empty()) quote += "; ";
              if (i < header.size() && !header[i].empty()) quote += header[i] + ": ";
              quote += cells[i];
              // Later cells overwrite earlier ones, so a row with 2, 15.00 and 30.00 keeps 30.00,
              // the rightmost number.
              if (auto n = PlainNumber(cells[i])) amount = *n;
            }
            if (!quote.empty()) add(std::move(quote), std::move(amount));
            continue;
          }
          // Prose ends the table, so the next row that starts with a bar is read as a new header.
          // A blank line does not, as it was skipped above.
          header.clear();
          for (std::string& s : Sentences(line)) {
            // Pieces of one or two words, such as a bare page number, are too short to quote.
            if (Words(s).size() >= 3) add(std::move(s), std::nullopt);
          }
        }
      }
    }
  }
  return out;
}

// Compares whole lower-case words, so "Total" counts but "summary" does not count as "sum".
bool AsksForSum(std::string_view question) {
  for (const std::string& w : Words(question)) {
    if (w == "total" || w == "totals" || w == "sum" || w == "altogether" || w == "add" ||
        w == "totale" || w == "somma" || w == "insgesamt") {
      return true;
    }
  }
  return false;
}

std::optional<std::string> CalculatedSum(const std::vector<std::pair<std::string, json>>& results) {
  for (const auto& [name, content] : results) {
    if (name != "calculate" || !content.contains("results")) continue;
    for (const json& r : content["results"]) {
      // Returns the first result in message order. The value must be a JSON string, because get
      // throws on another type.
      if (r.contains("result")) return r["result"].get<std::string>();
    }
  }
  return std::nullopt;
}

// For ref "r1" and passage 4 the quote is followed by [r1:4].
std::string Cite(const Quote& q) {
  return "\"" + q.text + "\" [" + q.ref + ":" + std::to_string(q.passage) + "]";
}

base::Status AnswerQuestion(const v2::CompleteRequest& req,
                            rpc::ServerStream<v2::CompleteResponse>& stream) {
  const std::string question = Question(req);
  const std::set<std::string> words = ContentWords(question);
  const auto results = ToolResults(req);
  const size_t made = OwnCalls(req);
  std::vector<Quote> quotes = Quotes(results, words);

  if (quotes.empty() && made == 0) {
    // Nothing read yet: read the best pages a search found, or search first.
    std::vector<std::pair<std::string, json>> reads;
    std::map<std::string, std::vector<int64_t>> pages;
    // The map sorts by document id, so this list keeps the order in which the search first named
    // each document.
    std::vector<std::string> order;
    size_t wanted = 0;
    for (const auto& [name, content] : results) {
      if (!content.contains("hits") || !content["hits"].is_array()) continue;
      for (const json& hit : content["hits"]) {
        // The limit counts pages across all documents. Hits on A1, A1, B0 and A3 give A the pages
        // 1 and 3 and B the page 0, with three pages counted, since the repeated hit is passed
        // over.
        if (wanted == kPagesToRead) break;
        std::string id = hit.value("document_id", "");
        if (id.empty()) continue;
        int64_t page = hit.value("page_index", int64_t{0});
        auto& list = pages[id];
        if (std::find(list.begin(), list.end(), page) != list.end()) continue;
        if (list.empty()) order.push_back(id);
        list.push_back(page);
        ++wanted;
      }
    }
    if (!order.empty() && Offered(req, "read_document_pages")) {
      // One call per document, holding all the pages wanted from it.
      for (const std::string& id : order) {
        reads.push_back(
            {"read_document_pages", {{"document_id", id}, {"page_indices", pages[id]}}});
      }
      return Call(stream, reads, made);
    }
    if (order.empty() && Offered(req, "search_sources") && !words.empty()) {
      std::string query;
      // Keeps the person's own word forms and order, and only leaves out the function words: "What
      // are the costs of rent" searches for "costs rent".
      for (const std::string& w : Words(question)) {
        if (ContentWords(w).empty()) continue;
        query += (query.empty() ? "" : " ") + w;
      }
      return Call(stream, {{"search_sources", {{"query", query}}}}, made);
    }
  }

  std::string text = std::string(kDemoModelNote) + "\n\n";
  // Stays zero both when there are no quotes and when none shares a word, so the one message below
  // covers both cases.
  size_t best = 0;
  for (const Quote& q : quotes) best = std::max(best, q.shared);
  if (best == 0) {
    text += "No passage of the pages I read shares a word with your question.";
    return Answer(stream, text);
  }

  if (AsksForSum(question)) {
    std::vector<const Quote*> rows;
    for (const Quote& q : quotes) {
      // Takes the first rows in reading order, not the best matches, up to kSummed. A row that
      // shares no word with the question is left out of the sum.
      if (q.amount && q.shared > 0 && rows.size() < kSummed) rows.push_back(&q);
    }
    // A single amount needs no adding, so the answer falls through to plain quoting.
    if (rows.size() >= 2) {
      std::optional<std::string> sum = CalculatedSum(results);
      // The sum takes two requests. The first ends here with a calculate call; the later one
      // carries its result, finds the sum and lists the rows. Without the tool or a result, the
      // answer falls back to quotes.
      if (!sum && Offered(req, "calculate")) {
        std::string expression;
        // Amounts are already in plain form, so the expression reads like "1200.00 + 350.50".
        for (const Quote* q : rows) expression += (expression.empty() ? "" : " + ") + *q->amount;
        return Call(stream, {{"calculate", {{"expressions", {expression}}}}}, made);
      }
      if (sum) {
        text += "Added up with the calculator, the amounts of these " +
                std::to_string(rows.size()) + " rows come to " + *sum + ":\n\n";
        for (const Quote* q : rows) text += "- " + Cite(*q) + "\n";
        return Answer(stream, text);
      }
    }
  }

  std::vector<const Quote*> picked;
  for (const Quote& q : quotes) {
    // Keeps quotes with at least two thirds of the best score, in whole numbers to avoid rounding.
    // With a best of 4, a quote sharing 3 words stays (9 against 8) and one sharing 2 goes (6
    // against 8).
    if (q.shared > 0 && q.shared * 3 >= best * 2) picked.push_back(&q);
  }
  // The stable sort leaves equally good quotes in reading order. The pointers stay valid because
  // quotes is not changed after they are taken.
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Quote* a, const Quote* b) { return a->shared > b->shared; });
  // Cut only after sorting, so that the best quotes are the ones that remain.
  if (picked.size() > kQuotes) picked.resize(kQuotes);
  text += picked.size() == 1 ? "The closest passage reads:" : "The closest passages read:";
  for (const Quote* q : picked) text += "\n\n" + Cite(*q);
  return Answer(stream, text);
}

// A card with what plain reading finds: the first line as title, the first ISO date, the
// amounts written with decimals; the kind is left to "other".
json Card(std::string_view input) {
  static const RE2 page_mark(R"(\[page_index (\d+)\])");
  static const RE2 iso_date(R"((\d{4}-\d{2}-\d{2}))");
  // The value needs exactly two decimals, which leaves out years and counts. "Total: 1,250.00"
  // gives the label "Total" and the value "1,250.00".
  static const RE2 amount(R"(([A-Za-z][A-Za-z ()]{0,40}?)[:;]?\s*(\d{1,3}(?:,\d{3})*\.\d{2})\b)");
  json card = {{"type", "other"}};
  std::string title, summary;
  std::vector<json> amounts;
  int64_t page = 0;
  size_t at = 0;
  while (at < input.size()) {
    size_t nl = input.find('\n', at);
    if (nl == std::string_view::npos) nl = input.size();
    std::string line = Trim(input.substr(at, nl - at));
    at = nl + 1;
    if (line.empty() || line.starts_with("Document: ")) continue;
    if (int64_t p; RE2::FullMatch(line, page_mark, &p)) {
      // A page mark holds for all the lines after it until the next mark; lines before the first
      // count as page 0.
      page = p;
      continue;
    }
    std::string date;
    // Runs before the title is taken, so a date in the title line is found too. Only the first
    // date is kept.
    if (!card.contains("date") && RE2::PartialMatch(line, iso_date, &date)) {
      card["date"] = date;
      card["date_page"] = page;
    }
    std::string plain = line;
    // Works on a copy, because the amounts and the table test below still need the line with its
    // bars and dashes.
    RE2::GlobalReplace(&plain, R"([#|*>\-]+)", " ");
    plain = Trim(plain);
    if (title.empty() && !plain.empty()) {
      title = plain.substr(0, 120);
      // The title line is used up here and gives neither a summary nor amounts.
      continue;
    }
    if (summary.empty() && !line.starts_with('|') && Words(plain).size() >= 4) {
      summary = plain.substr(0, 300);
    }
    re2::StringPiece rest(line);
    std::string label, value;
    // Each match is consumed from rest, so one line can give several amounts; the limit of five is
    // for the whole card.
    while (amounts.size() < 5 && RE2::FindAndConsume(&rest, amount, &label, &value)) {
      auto n = PlainNumber(value);
      if (!n) continue;
      json a = {{"label", Trim(label)}, {"value", std::stod(*n)}, {"page_index", page}};
      if (line.find("EUR") != std::string::npos) a["currency"] = "EUR";
      amounts.push_back(std::move(a));
    }
  }
  card["title"] = title.empty() ? "Document" : title;
  // The title has to be set first, since a card without a summary repeats it.
  card["summary"] = summary.empty() ? card["title"] : json(summary);
  if (!amounts.empty()) card["amounts"] = amounts;
  return card;
}

}  // namespace

base::Status DemoModel::Complete(const base::Context&, const v2::CompleteRequest& req,
                                 rpc::ServerStream<v2::CompleteResponse>& stream) {
  const std::string system = SystemPrompt(req);
  // The prompts are known by their opening words alone; one that begins differently from these
  // four is answered as a question.
  if (system.starts_with("Write a short title")) {
    std::vector<std::string> words = Words(Question(req));
    // The title request labels the question; the title is the question's own words.
    if (!words.empty() && words[0] == "question") words.erase(words.begin());
    std::string title;
    for (size_t i = 0; i < words.size() && i < 6; ++i) title += (i ? " " : "") + words[i];
    if (!title.empty()) title[0] = static_cast<char>(std::toupper(title[0]));
    v2::Message m;
    m.set_content(title.empty() ? "A question" : title);
    return Final(stream, std::move(m));
  }
  if (system.starts_with("Suggest up to three")) {
    v2::Message m;
    m.set_content(
        json({"What else do my documents say about this?", "Which document is the most recent?"})
            .dump());
    return Final(stream, std::move(m));
  }
  if (system.starts_with("Summarize")) {
    v2::Message m;
    m.set_content("Earlier questions about the person's documents, answered with quotes.");
    return Final(stream, std::move(m));
  }
  if (system.starts_with("You describe one document")) {
    v2::Message m;
    v2::ToolCall* c = m.add_tool_calls();
    c->set_id("demo-card");
    c->set_name("save_card");
    // The card travels as the arguments of a save_card call, not as text in the reply.
    c->set_arguments(Card(Question(req)).dump());
    return Final(stream, std::move(m));
  }
  return AnswerQuestion(req, stream);
}

base::Result<v2::EmbedResponse> DemoModel::Embed(const base::Context&,
                                                 const v2::EmbedRequest& req) {
  v2::EmbedResponse resp;
  resp.set_model("demo-embedder");
  resp.set_dimensions(ingest::kEmbeddingDimensions);
  for (const std::string& input : req.inputs()) {
    // Adds one vector per input in the same order, so callers can pair them by position.
    v2::Vector* v = resp.add_vectors();
    for (float x : HashedVector(input, ingest::kEmbeddingDimensions)) v->add_values(x);
  }
  return resp;
}

base::Result<v2::RerankResponse> DemoModel::Rerank(const base::Context&,
                                                   const v2::RerankRequest& req) {
  const std::set<std::string> query = ContentWords(req.query());
  v2::RerankResponse resp;
  for (const std::string& passage : req.passages()) {
    float shared = static_cast<float>(SharedWords(query, ContentWords(passage)));
    // The score is the share of the query's content words that the passage contains: 3 of 4 gives
    // 0.75. A query without content words scores 0, which avoids dividing by zero.
    resp.add_scores(query.empty() ? 0.0f : shared / static_cast<float>(query.size()));
  }
  return resp;
}

}  // namespace ostrel::fakecloud
