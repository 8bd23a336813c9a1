/*
 * Builds the ask_user tool, which turns the JSON arguments of a call into a list of answers or a
 * form on the turn's OwnState. The schema from Arguments tells the model the limits, and
 * ChoiceOptions and NewForm check them again in code, since a call may ignore the schema. Both
 * give nothing at the first fault, and the tool then fails before it writes to the state. The
 * feedback functions put the stored options or labels into a sentence that steers the model's
 * closing question.
 */
#include "agent/ask_user.h"

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "llm/content.h"
#include "runes/runes.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {

namespace {

// The type is a name from kFormFieldTypes, such as "email", not a JSON Schema type. An empty name,
// label or type is refused by NewForm, while required and value may keep their defaults.
struct FormFieldArgs {
  std::string name;
  std::string label;
  std::string type;
  bool required = false;
  std::string value;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &FormFieldArgs::name),
                        json::Field("label", &FormFieldArgs::label),
                        json::Field("type", &FormFieldArgs::type),
                        json::Field("required", &FormFieldArgs::required),
                        json::Field("value", &FormFieldArgs::value));
  }
};

// An empty list counts as not given, and that is how the tool tells a choice from a form.
struct AskUserArguments {
  std::vector<std::string> options;
  bool multiple = false;
  std::vector<FormFieldArgs> fields;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("options", &AskUserArguments::options),
                        json::Field("multiple", &AskUserArguments::multiple),
                        json::Field("fields", &AskUserArguments::fields));
  }
};

struct FormFieldType {
  std::string_view name;
  std::string_view schema_type;
  std::string_view format;
};

// Arguments offers these names to the model and FindFieldType accepts them, so a new row takes
// effect in both places. The order of the rows is the order of the enum in the tool's schema.
constexpr std::array<FormFieldType, 6> kFormFieldTypes{{
    {"text", "string", ""},
    {"email", "string", "email"},
    {"date", "string", "date"},
    {"number", "number", ""},
    {"integer", "integer", ""},
    {"boolean", "boolean", ""},
}};

// One field of the form's schema; "format" and "default" are left out when empty.
struct FormProperty {
  std::string type;
  std::string title;
  std::string format;
  // A string whatever the field's type, which holds because NewForm takes a starting value only
  // for fields whose schema type is "string".
  std::string default_value;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &FormProperty::type),
                        json::Field("title", &FormProperty::title),
                        json::Field("format", &FormProperty::format, json::kOmitEmpty),
                        json::Field("default", &FormProperty::default_value, json::kOmitEmpty));
  }
};

constexpr std::string_view kDescription =
    "Offer the user short answers to pick, or a short form to fill, for the question you ask "
    "next. Give options or fields, not both.";
constexpr std::string_view kChoicesShown =
    R"({"status":"the answers are shown below your answer"})";
constexpr std::string_view kFormShown = R"({"status":"the form is shown below your answer"})";

// "^[a-z][a-z0-9_]{0,39}$"
bool ValidFieldName(std::string_view name) {
  // The empty check must come before name[0]. Counting bytes is enough here, because the loop
  // below admits ASCII characters alone: one first letter and up to 39 more make 40.
  if (name.empty() || name.size() > 40 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

toolcatalog::Schema Typed(std::string type, std::string description = "") {
  toolcatalog::Schema s;
  s.type = std::move(type);
  s.description = std::move(description);
  return s;
}

// The limits come from the constants in the header that the checks below use too, so the model is
// told what the code enforces. The lengths count characters, not bytes.
toolcatalog::Schema Arguments() {
  toolcatalog::Schema option = Typed("string");
  option.min_length = 1;
  option.max_length = static_cast<int64_t>(kMaxChoiceRunes);
  toolcatalog::Schema options = Typed(
      "array", "The answers, each a few words, in the language of the user's latest question.");
  options.min_items = static_cast<int64_t>(kMinChoices);
  options.max_items = static_cast<int64_t>(kMaxChoices);
  // The option is moved away here, so its limits have to be set before this line.
  options.items = toolcatalog::Schema::Share(std::move(option));

  toolcatalog::Schema name = Typed("string", "A snake_case identifier.");
  name.pattern = "^[a-z][a-z0-9_]{0,39}$";
  toolcatalog::Schema label = Typed(
      "string",
      "What the user sees, naming only the value, never whether it is required: mark that with "
      "required.");
  label.min_length = 1;
  label.max_length = static_cast<int64_t>(kMaxFieldLabelRunes);
  std::vector<std::string> type_names;
  for (const FormFieldType& t : kFormFieldTypes) type_names.emplace_back(t.name);
  toolcatalog::Schema type = Typed("string");
  type.enum_values = std::move(type_names);
  toolcatalog::Schema value =
      Typed("string",
            "Optional text the field starts with, such as a value you found, which the user can "
            "change.");
  value.max_length = static_cast<int64_t>(kMaxFieldValueRunes);
  toolcatalog::Schema field = toolcatalog::Object({{"name", std::move(name)},
                                                   {"label", std::move(label)},
                                                   {"type", std::move(type)},
                                                   {"required", Typed("boolean")},
                                                   {"value", std::move(value)}},
                                                  {"name", "label", "type"});
  toolcatalog::Schema fields =
      Typed("array", "The values the user types, in the language of the user's latest question.");
  fields.min_items = 1;
  fields.max_items = static_cast<int64_t>(kMaxFormFields);
  fields.items = toolcatalog::Schema::Share(std::move(field));

  // No key is listed as required, because a call gives either options or fields. The schema does
  // not express that choice; the tool's execute checks it.
  return toolcatalog::Object(
      {{"options", std::move(options)},
       {"multiple", Typed("boolean", "Whether the user may pick several answers.")},
       {"fields", std::move(fields)}});
}

// The trimmed answers, or nothing when one is empty, too long or a repeat, or when there are
// too few or too many.
std::optional<std::vector<std::string>> ChoiceOptions(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  // The views point into the strings of raw, which stay put during the loop. Views into out would
  // dangle when the vector grows and moves its short strings.
  std::set<std::string_view> seen;
  for (const std::string& answer : raw) {
    std::string_view trimmed = runes::TrimSpace(answer);
    if (trimmed.empty() || runes::Count(trimmed) > kMaxChoiceRunes) return std::nullopt;
    // The comparison is exact and follows trimming: "Yes" and "Yes " are a repeat, "Yes" and "yes"
    // are two answers.
    if (!seen.insert(trimmed).second) return std::nullopt;
    out.emplace_back(trimmed);
  }
  if (out.size() < kMinChoices || out.size() > kMaxChoices) return std::nullopt;
  return out;
}

// Matches case-sensitively by the offered name, so "Text" and "string" find nothing. The pointer
// refers to the constant table and stays valid.
const FormFieldType* FindFieldType(std::string_view name) {
  for (const FormFieldType& t : kFormFieldTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Checks the fields in order and builds the schema text and the labels side by side; one bad field
// refuses the whole form. An empty list would pass, so the caller must rule it out first.
std::optional<Form> NewForm(const std::vector<FormFieldArgs>& fields) {
  if (fields.size() > kMaxFormFields) return std::nullopt;
  std::set<std::string_view> names;
  std::string properties;
  std::vector<std::string> required;
  Form form;
  for (const FormFieldArgs& f : fields) {
    const FormFieldType* type = FindFieldType(f.type);
    if (type == nullptr) return std::nullopt;
    // The name is checked untrimmed, unlike the label and the value, so " a" is refused. A second
    // field of the same name would put a duplicate key in the schema's properties.
    if (!ValidFieldName(f.name) || !names.insert(f.name).second) return std::nullopt;
    std::string_view label = runes::TrimSpace(f.label);
    size_t label_runes = runes::Count(label);
    if (label_runes < 1 || label_runes > kMaxFieldLabelRunes) return std::nullopt;
    std::string_view value = runes::TrimSpace(f.value);
    // A blank value counts as none, so a number field with "  " is accepted without a default,
    // while one with "5" is refused.
    if (!value.empty()) {
      if (type->schema_type != "string") return std::nullopt;
      if (runes::Count(value) > kMaxFieldValueRunes) return std::nullopt;
    }
    FormProperty property{std::string(type->schema_type), std::string(label),
                          std::string(type->format), std::string(value)};
    // Label and value are free text from the model, so they go through the JSON writer, which
    // escapes quotes and control characters, before they join the text.
    auto property_json = json::Marshal(property);
    auto name_json = json::Marshal(f.name);
    if (!property_json || !name_json) return std::nullopt;
    if (!properties.empty()) properties += ",";
    properties += *name_json + ":" + *property_json;
    if (f.required) required.push_back(f.name);
    // Shows the offered type name rather than the schema type: an email field labelled Mail
    // becomes "Mail (email)", not "Mail (string)".
    form.labels.push_back(std::string(label) + " (" + f.type + ")");
  }
  auto required_json = json::Marshal(required);
  if (!required_json) return std::nullopt;
  // Joining text keeps the properties in the order of the call. With no required field the list is
  // written as [].
  form.schema =
      R"({"type":"object","properties":{)" + properties + R"(},"required":)" + *required_json + "}";
  return form;
}

std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace

// The returned tool keeps the bare pointer, so *state must outlive any execution of it. Building
// the tool does not read the pointer.
Tool AskUserTool(OwnState* state) {
  Tool t;
  // Built once: its schema is shared by every turn's copy.
  static const toolcatalog::Definition kDefinition{.name = "ask_user",
                                                   .title = "Ask the user",
                                                   .description = std::string(kDescription),
                                                   .arguments = Arguments()};
  t.definition = kDefinition;
  t.stage = std::string(kStageAnalyzing);
  t.execute = [state](const base::Context&, std::string_view raw) -> base::Result<ToolResult> {
    AskUserArguments args;
    if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(std::move(s.error()));
    // The two sides are equal when both lists are empty or both are filled, so this one test
    // refuses a call with neither and a call with both.
    if (args.options.empty() == args.fields.empty()) {
      return base::Fail(llm::kErrInvalidToolArguments);
    }
    ToolResult result;
    if (!args.fields.empty()) {
      std::optional<Form> form = NewForm(args.fields);
      if (!form) return base::Fail(llm::kErrInvalidToolArguments);
      // The state is written after the last check that can fail, so a refused call leaves no
      // half-made form. The value of multiple has no effect on a form.
      state->form = std::move(*form);
      state->finalization = "user_form";
      result.content = std::string(kFormShown);
      return result;
    }
    std::optional<std::vector<std::string>> options = ChoiceOptions(args.options);
    if (!options) return base::Fail(llm::kErrInvalidToolArguments);
    state->choices = Choices{std::move(*options), args.multiple};
    state->finalization = "user_choice";
    result.content = std::string(kChoicesShown);
    return result;
  };
  return t;
}

// Only the options and the flag shape the sentence: {"2025", "2026"} without multiple gives
// "picking one of these, or by writing their own: 2025; 2026".
std::string ChoicesFeedback(const Choices& choices) {
  return "The user answers below your answer by picking " +
         std::string(choices.multiple ? "one or more" : "one") +
         " of these, or by writing their own: " + JoinTexts(choices.options) +
         ". Ask your question in one or two sentences, without listing them.";
}

// Uses the labels with their types, such as "From (date); Amount (number)", and leaves the schema
// out.
std::string FormFeedback(const Form& form) {
  return "The user fills in these fields below your answer, or writes their own reply: " +
         JoinTexts(form.labels) + ". Ask for them in one or two sentences, without listing them.";
}

}  // namespace ostrel::agent
