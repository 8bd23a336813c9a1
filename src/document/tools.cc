/*
 * Gives the agent two tools, one that makes a document from Markdown and one that reads a document
 * back. Toolset builds a DocumentTools for the turn, describes its documents and pictures in the
 * context text, and binds it to the call context; the tool list itself is shared and finds that
 * object again through TurnTools. Create validates the arguments, gathers picture bytes, renders
 * once as a check and then appends the document, so later calls in the turn can read or revise it.
 * AgentResult turns most errors into failures the model can read.
 */
#include "document/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "agent/run.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "document/blocks.h"
#include "document/pictures.h"
#include "document/refusal.h"
#include "document/render.h"
#include "llm/content.h"
#include "runes/runes.h"
#include "toolcatalog/schema.h"

namespace ostrel::document {
namespace {

// The promises made to the model here are kept in code: Create carries the logo, accent and
// pictures over for version_of, and LoadPicture accepts attached paths alone. Change both sides
// together.
constexpr std::string_view kPrompt =
    "# Documents\nWhen the user asks for a document, such as a report, a letter, or a deck, make "
    "it with create_document, once: your answer previews it and offers it to download in the "
    "formats that suit it, so never make the same document twice. Write it in the user's "
    "language, numbers in that language's notation as in your answer, with the content they "
    "asked for and no citation markers; name the sources in the text when the user needs them. "
    "Make a deck readable: a slide holds a title and a few short bullets, a table, a chart, or a "
    "picture, never paragraphs.\nA document can show the pictures the user attached, listed with "
    "the question: give logo the path of their logo to show it on the first page and on every "
    "slide, and accent their brand's color as #RRGGBB, when they ask for it or their documents "
    "say it; never guess either.\nTo change a document listed with the question, read it with "
    "read_document, then call create_document with version_of its ID and the whole new "
    "Markdown: the new version keeps its logo, accent, and pictures, and the old one stays.";

// The list of formats also stands in the schema of `name` and in Create's refusal text; a new
// format has to reach them as well as kFormats.
constexpr std::string_view kCreateDescription =
    "Make a document from Markdown, without the user's approval; the answer shows it to preview "
    "and download. The name's extension is the format the user asked for: .pdf lays out "
    "headings, lists, tables, emphasis, code, charts, and pictures on A4 pages, or with slides on "
    "a 16:9 page per slide; .docx is the same as a Word document the user can edit; .pptx is a "
    "16:9 presentation, with a slide for the title and one at each # or ## heading or --- rule; "
    ".xlsx puts each table, its numbers kept as numbers, and each chart's numbers with an Excel "
    "chart of them, on a sheet of its own, so it needs a table or a chart; .md is the Markdown "
    "for other apps, with each chart as a table of its numbers and each picture as its "
    "description. The answer also offers a document in the formats that suit it, so make one "
    "document, never the same in several formats. A chart is a fenced code block of language "
    "chart whose JSON has show_chart's arguments: type (area, bar, or line), title with the "
    "unit, labels, and series, each with a name and one value per label. A picture is alone in "
    "a paragraph, as ![What it shows](</absolute/path.png>), with the path of a picture the user "
    "attached.";

constexpr std::string_view kMadeStatus =
    "made; your answer shows it to preview and download, so do not repeat its content";

// The create_document lambda fills this by position. The fields are strings of one type, so a
// changed order would still compile and put values under the wrong JSON names.
struct CreateResult {
  std::string document_id, name, status, title;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("document_id", &CreateResult::document_id),
                        json::Field("name", &CreateResult::name),
                        json::Field("status", &CreateResult::status),
                        json::Field("title", &CreateResult::title));
  }
};

// Filled by position as well. The logo is reported as present or absent, never as bytes.
struct ReadResult {
  std::string accent, document_id;
  bool logo = false;
  std::string markdown, name;
  bool slides = false;
  std::string title;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("accent", &ReadResult::accent),
        json::Field("document_id", &ReadResult::document_id),
        json::Field("logo", &ReadResult::logo), json::Field("markdown", &ReadResult::markdown),
        json::Field("name", &ReadResult::name), json::Field("slides", &ReadResult::slides),
        json::Field("title", &ReadResult::title));
  }
};

// Without a min_length the schema sets no lower limit. A limit of 1 still lets blanks through,
// which is why create_document trims and checks name and markdown itself.
toolcatalog::Schema Property(std::string type, std::string description,
                             std::optional<int64_t> min_length = std::nullopt) {
  toolcatalog::Schema s;
  s.type = std::move(type);
  s.description = std::move(description);
  s.min_length = min_length;
  return s;
}

toolcatalog::Schema CreateArguments() {
  return toolcatalog::Object(
      {{"name", Property("string",
                         "The document's file name, without folders, ending in .pdf, .docx, "
                         ".pptx, .xlsx, or .md.",
                         1)},
       {"title", Property("string",
                          "The document's title, at the top of a PDF or Word document and on a "
                          "presentation's first slide; leave it out when the Markdown starts "
                          "with its own.")},
       {"markdown", Property("string", "The document's whole content in Markdown.", 1)},
       {"slides", Property("boolean",
                           "Lay a .pdf out as slides, for a deck the user wants as a "
                           "PDF.")},
       {"accent",
        Property("string", "The color of titles and accents, as #RRGGBB; a blue when left out.")},
       {"logo", Property("string",
                         "The path of an attached picture to show as a logo on the first page "
                         "and on every slide.")},
       {"version_of", Property("string",
                               "The ID of a document of this conversation this is a new version "
                               "of.")}},
      {"markdown", "name"});
}

toolcatalog::Schema ReadArguments() {
  return toolcatalog::Object({{"document_id", Property("string", "The document's ID.", 1)}},
                             {"document_id"});
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that passed IsHex. Setting bit 0x20 folds upper case to lower, so 'F'
// becomes 'f' and gives 15.
int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Path-segment percent decoding; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65,
    // the letter A. Decoded output is not scanned again, so "%2541" becomes "%41".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// True for a name that cannot serve as a file name here. An empty name passes and is refused later
// for its missing extension.
bool BadName(std::string_view name) {
  if (name.starts_with('.')) return true;
  // Read as unsigned, because the bytes of non-ASCII letters may be negative as plain char and
  // would then count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 ||
        std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string Errno(int err) {
  std::string text = std::strerror(err);
  // Lower case lets the system's text follow the colon in a refusal. The cast keeps tolower within
  // the range it is defined for.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The tool's result for what its body gave.
base::Result<agent::ToolResult> AgentResult(const base::Context& ctx,
                                            base::Result<agent::ToolResult> result) {
  // Refusals become failures with their own code, and other errors become document_failed. Bad
  // arguments and errors after the context has ended stay errors for the caller, so a cancelled
  // call is not reported to the model as a document that could not be made.
  if (result) return result;
  const base::Error& e = result.error();
  if (e.Is(llm::kErrInvalidToolArguments) || ctx.Done()) return result;
  if (auto code = RefusalCode(e)) return agent::Failure(*code, e.Message());
  return agent::Failure("document_failed", "the document could not be made: " + e.Message());
}

agent::Tool AgentTool(
    std::string name, std::string title, std::string description,
    toolcatalog::SharedSchema arguments,
    std::function<base::Result<agent::ToolResult>(const base::Context&, std::string_view)> run) {
  agent::Tool t;
  t.definition.name = std::move(name);
  t.definition.title = std::move(title);
  t.definition.description = std::move(description);
  t.definition.arguments = std::move(arguments);
  t.stage = "making_document";
  t.output = true;
  // Wrapping `run` here gives both tools the same error handling, so their bodies can simply
  // return what failed.
  t.execute = [run = std::move(run)](const base::Context& ctx, std::string_view raw) {
    return AgentResult(ctx, run(ctx, raw));
  };
  return t;
}

}  // namespace

// Normalizes a path by its text alone, without touching the file system or resolving symbolic
// links: "/a/./b//../c" becomes "/a/c", and "" or "a/.." becomes ".". The constructor and
// LoadPicture both use it, so that two spellings of one path compare equal.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  // The limit includes path.size() so that a trailing slash yields one last empty part, which is
  // skipped; `at` then passes the end and the loop stops.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a kept "..". At the root there is
      // nothing above, so "/../x" becomes "/x", while a relative "../x" keeps its start.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

DocumentTools::DocumentTools(ToolsetOptions options)
    : documents_(std::move(options.documents)),
      clock_(options.now ? std::move(options.now) : base::Clock::Real()) {
  // Relative paths are dropped. The rest are cleaned once here, the form LoadPicture compares
  // against.
  for (const std::string& p : options.pictures) {
    if (p.starts_with('/')) pictures_.push_back(CleanPath(p));
  }
}

// The pointer leads into documents_ and is good until Create appends to that vector. Null when no
// ID matches.
const agent::Document* DocumentTools::Find(std::string_view id) const {
  for (const agent::Document& d : documents_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Reads a picture the user attached, given its path as the model wrote it. The path must equal an
// entry of pictures_ before the file is opened; failures to match, open or read, and files over
// the limit, are refusals with kBadImage.
base::Result<std::string> DocumentTools::LoadPicture(const base::Context& ctx,
                                                     std::string_view written) const {
  std::string_view trimmed = runes::TrimSpace(written);
  // Markdown allows a destination in angle brackets, and the model may copy them into the logo
  // argument too.
  while (!trimmed.empty() && (trimmed.front() == '<' || trimmed.front() == '>')) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && (trimmed.back() == '<' || trimmed.back() == '>')) {
    trimmed.remove_suffix(1);
  }
  std::string path = CleanPath(trimmed);
  auto attached = [&](const std::string& p) {
    return std::find(pictures_.begin(), pictures_.end(), p) != pictures_.end();
  };
  // The path is tried as written first, so a file whose real name contains "%20" is found;
  // decoding is the second try. The decoded text is not cleaned again and must match an entry
  // exactly.
  if (!attached(path)) {
    if (auto decoded = PathUnescape(path)) path = std::move(*decoded);
  }
  if (!attached(path)) {
    return Refuse(kBadImage, path +
                                 " is not a picture the user attached: a document shows only "
                                 "those");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return Refuse(kBadImage, path + " could not be read: " + Errno(err));
  }
  auto too_big = [&](int64_t size) {
    return Refuse(kBadImage, path + " has " + std::to_string(size) + " bytes, more than the " +
                                 std::to_string(kMaxPictureBytes) + " a picture may have");
  };
  if (st.st_size > kMaxPictureBytes) {
    ::close(fd);
    return too_big(st.st_size);
  }
  // At most one byte past the limit is read: the file may grow after its size was taken.
  std::string bytes;
  // The extra byte leaves room to see the end: for a file of 100 bytes the buffer holds 101, and
  // the read after the first 100 returns 0 without any growth.
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    // A full buffer means the file grew since fstat. It doubles up to one byte past the limit;
    // once that byte is filled too, the file is known to be too large and reading stops.
    if (got == bytes.size()) {
      if (bytes.size() > static_cast<size_t>(kMaxPictureBytes)) break;
      bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxPictureBytes + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Refuse(kBadImage, path + " could not be read: " + Errno(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMaxPictureBytes)) {
    // Zeroed so that, should fstat fail, the message falls back to the number of bytes read. The
    // larger of the two is reported.
    struct stat now {};
    ::fstat(fd, &now);
    ::close(fd);
    return too_big(std::max<int64_t>(now.st_size, static_cast<int64_t>(got)));
  }
  ::close(fd);
  // Cuts off the spare room, which would otherwise follow the picture as zero bytes.
  bytes.resize(got);
  return StorePicture(ctx, bytes);
}

// Checks that need no files come first, then parsing, pictures and a trial rendering. documents_
// changes in the last step, so a failed call leaves the turn's documents as they were.
base::Result<agent::Document> DocumentTools::Create(const base::Context& ctx,
                                                    const DocumentArguments& args) {
  std::string name(runes::TrimSpace(args.name));
  if (BadName(name)) {
    return Refuse(kBadName,
                  "give the document a file name without folders or the characters / \\ < > : \" "
                  "| ? *");
  }
  size_t dot = name.rfind('.');
  // The text from the last dot on decides the format: "plan.v2.PDF" is treated as .pdf. A name
  // without a dot has an empty extension and is refused below.
  std::string extension = dot == std::string::npos ? "" : base::ToLowerText(name.substr(dot));
  if (std::find(kFormats.begin(), kFormats.end(), extension) == kFormats.end()) {
    return Refuse(kUnsupportedType, "name the document with .pdf, .docx, .pptx, .xlsx, or .md");
  }
  if (static_cast<int64_t>(args.markdown.size()) > kMaxMarkdownBytes) {
    return Refuse(kTooLarge, "the Markdown has " + std::to_string(args.markdown.size()) +
                                 " bytes, more than the " + std::to_string(kMaxMarkdownBytes) +
                                 " a document holds");
  }
  // Stays null for a new document. It points into documents_, so it must not be used after the
  // push_back at the end.
  const agent::Document* base_doc = nullptr;
  if (!args.version_of.empty()) {
    base_doc = Find(args.version_of);
    if (!base_doc) {
      return Refuse(kDocumentNotFound,
                    "no document of this conversation has the ID " + base::Quote(args.version_of));
    }
  }
  // A new version is a separate document with its own ID; the base is read but not altered.
  agent::Document doc;
  doc.id = base::Uuid::NewRandom().String();
  doc.name = name;
  doc.title = std::string(runes::TrimSpace(args.title));
  doc.markdown = args.markdown;
  doc.slides = args.slides || extension == ".pptx";
  std::string_view accent = runes::TrimSpace(args.accent);
  // A given accent wins, then the base version's; otherwise it stays empty. The logo follows the
  // same order, with the inherited one replaced below when the call names another.
  doc.accent = !accent.empty() ? std::string(accent) : base_doc ? base_doc->accent : "";
  if (base_doc) doc.logo = base_doc->logo;
  doc.created = clock_->Now();

  // Parsed once: the same blocks serve the picture search and the rendering.
  auto parsed = ParseDocument(doc.markdown);
  if (!parsed) return std::unexpected(parsed.error());
  if (!args.logo.empty()) {
    auto logo = LoadPicture(ctx, args.logo);
    if (!logo) return std::unexpected(logo.error());
    doc.logo = std::move(*logo);
  }
  for (const Block& b : parsed->blocks) {
    // A picture used several times is loaded once and counts once towards the limit.
    if (b.kind != BlockKind::kImage || doc.pictures.contains(b.image)) continue;
    if (doc.pictures.size() >= kMaxPictures) {
      return Refuse(kTooManyPictures,
                    "a document shows at most " + std::to_string(kMaxPictures) + " pictures");
    }
    // Pictures the base version already holds are copied from it under the same written path, so
    // they need not be read from disk again or be among this turn's attachments.
    if (base_doc) {
      if (auto kept = base_doc->pictures.find(b.image); kept != base_doc->pictures.end()) {
        doc.pictures[b.image] = kept->second;
        continue;
      }
    }
    auto bytes = LoadPicture(ctx, b.image);
    if (!bytes) return std::unexpected(bytes.error());
    doc.pictures[b.image] = std::move(*bytes);
  }
  // The logo counts towards the total together with the pictures, inherited ones included.
  int64_t size = static_cast<int64_t>(doc.logo.size());
  for (const auto& [path, bytes] : doc.pictures) size += static_cast<int64_t>(bytes.size());
  if (size > kMaxPicturesBytes) {
    return Refuse(kTooLarge, "the pictures take " + std::to_string(size / 1024) +
                                 " KB, more than the " + std::to_string(kMaxPicturesBytes / 1024) +
                                 " KB a document holds: show fewer");
  }
  // The rendering is a check: its output is not used here, but a document that cannot be rendered
  // in the requested format is refused instead of being stored.
  auto rendered = RenderParsed(ctx, doc, *parsed, extension);
  if (!rendered) return std::unexpected(rendered.error());
  // A copy is stored, so read_document and version_of find the new document within the same turn
  // while the caller gets its own. Pointers from Find may be invalid from here on.
  documents_.push_back(doc);
  return doc;
}

namespace {

// The turn's documents and pictures, as its toolset bound them.
const base::ContextKey<std::shared_ptr<DocumentTools>> kToolsKey;

// Null when the context was not bound by Toolset. The pointer is borrowed; the context holds the
// shared owner.
DocumentTools* TurnTools(const base::Context& ctx) {
  const auto* tools = ctx.Value(kToolsKey);
  return tools != nullptr ? tools->get() : nullptr;
}

// The two tools, built once: they read the turn's documents from the context.
std::shared_ptr<const std::vector<agent::Tool>> SharedTools() {
  // Initialized once for the process, and shared by turns because the tools keep no state of their
  // own: their lambdas capture nothing and look up the turn through the context.
  static const std::shared_ptr<const std::vector<agent::Tool>> kTools = [] {
    std::vector<agent::Tool> list;
    list.push_back(AgentTool(
        "create_document", "Create document", std::string(kCreateDescription), CreateArguments(),
        [](const base::Context& ctx, std::string_view raw) -> base::Result<agent::ToolResult> {
          DocumentTools* tools = TurnTools(ctx);
          if (tools == nullptr) return base::Fail(kErrNoTurn);
          DocumentArguments args;
          if (auto s = llm::DecodeArguments(raw, &args); !s) return std::unexpected(s.error());
          // Blank text passes the schema's minimum length, so it is caught here and returned as
          // invalid arguments rather than as a refusal.
          if (runes::TrimSpace(args.markdown).empty() || runes::TrimSpace(args.name).empty()) {
            return base::Fail(llm::kErrInvalidToolArguments);
          }
          auto doc = tools->Create(ctx, args);
          if (!doc) return std::unexpected(doc.error());
          // The JSON copies its fields out of `doc` first, since `doc` is moved into the result
          // below.
          auto content = llm::ContentJSON(
              CreateResult{doc->id, doc->name, std::string(kMadeStatus), doc->title});
          if (!content) return std::unexpected(content.error());
          agent::ToolResult result;
          result.content = std::move(*content);
          result.document = std::move(*doc);
          return result;
        }));
    list.push_back(AgentTool(
        "read_document", "Read document",
        "Read a document of this conversation: its name, title, look, and whole Markdown, to make "
        "a new version of it.",
        ReadArguments(),
        [](const base::Context& ctx, std::string_view raw) -> base::Result<agent::ToolResult> {
          DocumentTools* tools = TurnTools(ctx);
          if (tools == nullptr) return base::Fail(kErrNoTurn);
          // Both tools decode into the same argument struct; this one uses document_id.
          DocumentArguments args;
          if (auto s = llm::DecodeArguments(raw, &args); !s) return std::unexpected(s.error());
          if (args.document_id.empty()) return base::Fail(llm::kErrInvalidToolArguments);
          const agent::Document* d = tools->Find(args.document_id);
          if (!d) {
            return Refuse(kDocumentNotFound, "no document of this conversation has the ID " +
                                                 base::Quote(args.document_id));
          }
          auto content = llm::ContentJSON(ReadResult{d->accent, d->id, !d->logo.empty(),
                                                     d->markdown, d->name, d->slides, d->title});
          if (!content) return std::unexpected(content.error());
          agent::ToolResult result;
          result.content = std::move(*content);
          return result;
        }));
    return std::make_shared<const std::vector<agent::Tool>>(std::move(list));
  }();
  return kTools;
}

}  // namespace

// Prepares one turn. The context text is written from `tools` before the bind lambda takes over
// the pointer.
agent::Toolset Toolset(ToolsetOptions options) {
  auto tools = std::make_shared<DocumentTools>(std::move(options));
  agent::Toolset ts;
  std::string context;
  if (!tools->documents().empty()) {
    context += "\nDocuments of this conversation, oldest first:";
    for (const agent::Document& d : tools->documents()) {
      // Just the ID, name and title are listed; the model gets the Markdown through read_document
      // when it needs it.
      context += "\n- ID " + d.id + ": " + base::Quote(d.name) + ", titled " + base::Quote(d.title);
    }
  }
  if (!tools->pictures().empty()) {
    context += "\nPictures the user attached in this conversation:";
    for (const std::string& p : tools->pictures()) context += "\n- " + base::Quote(p);
  }
  // Each line was added with a newline in front, so the first one is removed whichever list came
  // first.
  if (!context.empty()) context.erase(0, 1);
  ts.context = std::move(context);
  ts.prompt = std::string(kPrompt);

  ts.deferred = agent::ToolList::Shared(SharedTools());
  // The lambda shares ownership, so the turn's documents live as long as the toolset or a context
  // bound by it.
  ts.bind = [tools = std::move(tools)](const base::Context& ctx) {
    return base::WithValue(ctx, kToolsKey, tools);
  };
  return ts;
}

}  // namespace ostrel::document
