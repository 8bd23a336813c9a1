// Building the company map by union-find over name and VAT keys, and reading it.
#include "companymap/companymap.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "base/utf8.h"
#include "ingest/fold.h"
#include "runes/runes.h"

namespace ostrel::companymap {

namespace {

constexpr std::string_view kOrganization = "Organization";
constexpr std::string_view kPerson = "Person";
constexpr std::string_view kProject = "Project";

// Organizations fold by their own rule, persons and projects by the plain one, so a query has to
// be folded again for each entity type.
std::string Folded(std::string_view kind, std::string_view name) {
  return kind == kOrganization ? ingest::FoldOrganizationName(name) : ingest::FoldName(name);
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Word order and repeats drop out of this key: the folded words "b a b" and "a b" both give "a b".
// A name that folds to nothing gives an empty key.
std::string SortedWords(std::string_view kind, std::string_view name) {
  std::vector<std::string> words = SplitWords(Folded(kind, name));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

struct Named {
  std::string kind;
  std::string name;
  std::string words;
  std::string vat_id;
  Mention mention;
};

// Parties come before projects within a card, and this order fixes the positions Build groups by.
// Mentions point into `documents`.
std::vector<Named> NamedIn(const std::vector<Document>& documents) {
  std::vector<Named> out;
  for (const Document& d : documents) {
    for (const ingest::Party& p : d.card.parties) {
      // Any kind but "person", an empty one included, counts as an organization.
      std::string kind(p.kind == "person" ? kPerson : kOrganization);
      std::string name(runes::TrimSpace(p.name));
      Named n{kind, name, SortedWords(kind, p.name), ingest::VATID(p.vat_id), {&d, p.role, p.page}};
      // A VAT ID alone is enough to group a nameless party; with neither there is no key to group
      // it by.
      if (!n.words.empty() || !n.vat_id.empty()) out.push_back(std::move(n));
    }
    for (const ingest::Project& p : d.card.projects) {
      Named n{std::string(kProject),
              std::string(runes::TrimSpace(p.name)),
              SortedWords(kProject, p.name),
              "",
              {&d, "project", p.page}};
      if (!n.words.empty()) out.push_back(std::move(n));
    }
  }
  return out;
}

// Union-find over positions: a root is its own parent, and two positions share a group exactly
// when Root gives the same result.
class Groups {
 public:
  explicit Groups(size_t n) : parent_(n) {
    for (size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  size_t Root(size_t i) {
    size_t r = i;
    while (parent_[r] != r) r = parent_[r];
    // Points the whole path straight at the root, so later lookups stay short.
    while (parent_[i] != r) {
      size_t next = parent_[i];
      parent_[i] = r;
      i = next;
    }
    return r;
  }
  void Join(size_t a, size_t b) { parent_[Root(a)] = Root(b); }

 private:
  std::vector<size_t> parent_;
};

int64_t DocumentsOf(const std::vector<Mention>& mentions) {
  std::set<const Document*> docs;
  for (const Mention& m : mentions) docs.insert(m.document);
  return static_cast<int64_t>(docs.size());
}

// The group must not be empty. Its first mention sets the type, which matters when a VAT number
// joins a person to an organization.
std::unique_ptr<Entity> NewEntity(const std::vector<const Named*>& group) {
  auto e = std::make_unique<Entity>();
  e->type = group[0]->kind;
  std::vector<std::pair<std::string, int>> spellings;
  for (const Named* n : group) {
    auto it = std::find_if(spellings.begin(), spellings.end(),
                           [&](const auto& s) { return s.first == n->name; });
    if (it == spellings.end()) {
      spellings.emplace_back(n->name, 1);
    } else {
      ++it->second;
    }
    // The longest form wins, so "IT01234567890" replaces "01234567890"; at equal length the first
    // stays.
    if (n->vat_id.size() > e->vat_id.size()) e->vat_id = n->vat_id;
    e->mentions.push_back(n->mention);
  }
  e->documents = DocumentsOf(e->mentions);
  std::sort(spellings.begin(), spellings.end(), [](const auto& x, const auto& y) {
    if (x.second != y.second) return x.second > y.second;
    if (x.first.size() != y.first.size()) return x.first.size() > y.first.size();
    return x.first < y.first;
  });
  e->name = spellings[0].first;
  for (size_t i = 1; i < spellings.size(); ++i) e->alternate_names.push_back(spellings[i].first);
  return e;
}

// Names what `other` is to `described`: beside a supplier, the customer is "customer". Two
// suppliers, or a described signatory, give "other".
std::string PartyRelation(std::string_view described, std::string_view other) {
  if (described == "supplier" && other == "customer") return "customer";
  if (described == "customer" && other == "supplier") return "supplier";
  if ((described == "customer" || described == "supplier") && other == "signatory") {
    return "signatory";
  }
  return "other";
}

void Cite(Relation& r, const std::vector<Mention>& mentions) {
  r.documents = DocumentsOf(mentions);
  for (size_t i = 0; i < mentions.size(); ++i) {
    const Mention& m = mentions[i];
    // Dates compare as text, which follows the calendar for forms like 2024-03-10. The first
    // mention is cited even without a date, and on equal dates the earlier mention stays.
    if (i == 0 || m.document->card.date > r.last_date) {
      r.cited = m.document;
      r.last_date = m.document->card.date;
      r.page = m.page;
    }
  }
}

}  // namespace

Map Build(const std::vector<Document>& documents, Identity identity) {
  Map map;
  map.identity_ = std::move(identity);
  std::vector<Named> named = NamedIn(documents);
  Groups groups(named.size());
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < named.size(); ++i) {
    std::vector<std::string> keys;
    // The kind is part of the name key, so a person and an organization of the same name stay
    // apart. The VAT key omits it and joins across kinds.
    if (!named[i].words.empty()) keys.push_back(named[i].kind + " name " + named[i].words);
    if (!named[i].vat_id.empty()) keys.push_back("vat " + ingest::VATNumber(named[i].vat_id));
    for (const std::string& key : keys) {
      auto [it, inserted] = first.try_emplace(key, i);
      // Linking to the key's first holder makes groups transitive: an entry with the name of one
      // group and the VAT number of another merges both.
      if (!inserted) groups.Join(i, it->second);
    }
  }
  std::map<size_t, std::vector<const Named*>> by_root;  // ascending root position
  // Every join must be done first, since a root can change until then.
  for (size_t i = 0; i < named.size(); ++i) by_root[groups.Root(i)].push_back(&named[i]);
  for (const auto& [root, group] : by_root) map.entities_.push_back(NewEntity(group));
  std::stable_sort(map.entities_.begin(), map.entities_.end(),
                   [](const auto& x, const auto& y) { return x->documents > y->documents; });
  return map;
}

const Entity* Map::Own() const {
  std::string number = ingest::VATNumber(ingest::VATID(identity_.tax_id));
  // Without this test an empty tax ID could match an organization that has no VAT ID. If no
  // organization carries the number, the names decide.
  if (!number.empty()) {
    for (const auto& e : entities_) {
      if (e->type == kOrganization && ingest::VATNumber(e->vat_id) == number) return e.get();
    }
  }
  std::set<std::string> keys;
  for (const std::string& n : identity_.names) {
    if (std::string k = SortedWords(kOrganization, n); !k.empty()) keys.insert(k);
  }
  if (keys.empty()) return nullptr;
  for (const auto& e : entities_) {
    if (e->type != kOrganization) continue;
    if (keys.contains(SortedWords(kOrganization, e->name))) return e.get();
    for (const auto& alt : e->alternate_names) {
      if (keys.contains(SortedWords(kOrganization, alt))) return e.get();
    }
  }
  return nullptr;
}

// A whole match scores the number of query words plus one, above any partial match. For the two
// words "alfa beta", "Alfa Beta Srl" scores 3 and "Alfa Gamma" 1.
std::vector<const Entity*> Map::Find(std::string_view name) const {
  std::vector<const Entity*> out;
  if (runes::TrimSpace(Folded(kOrganization, name)).empty()) return out;
  std::string vat = ingest::VATID(name);
  std::vector<std::pair<size_t, const Entity*>> scored;
  for (const auto& e : entities_) {
    std::vector<std::string> query = SplitWords(Folded(e->type, name));
    size_t score = 0;
    if (!vat.empty() && ingest::VATNumber(vat) == ingest::VATNumber(e->vat_id)) {
      score = query.size() + 1;
    } else {
      std::vector<const std::string*> spellings = {&e->name};
      for (const auto& alt : e->alternate_names) spellings.push_back(&alt);
      for (const std::string* s : spellings) {
        std::vector<std::string> words = SplitWords(Folded(e->type, *s));
        size_t found = 0, long_found = 0;
        for (const std::string& q : query) {
          if (std::find(words.begin(), words.end(), q) == words.end()) continue;
          ++found;
          // Short words count only in a whole match: "al xy" scores 0 against "Al Bo", while "al
          // bo" scores 3.
          if (base::RuneCount(q) >= kMinMatchRunes) ++long_found;
        }
        size_t here = found == query.size() ? query.size() + 1 : long_found;
        score = std::max(score, here);
      }
    }
    if (score > 0) scored.emplace_back(score, e.get());
  }
  // Stable, so equal scores keep map order, most documents first.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  for (const auto& [score, e] : scored) out.push_back(e);
  return out;
}

std::vector<Relation> Map::Describe(std::string_view name, size_t max_relations) const {
  std::vector<const Entity*> described;
  if (runes::TrimSpace(name).empty()) {
    if (const Entity* own = Own()) described.push_back(own);
  } else {
    described = Find(name);
  }
  if (described.size() > kMaxEntities) described.resize(kMaxEntities);
  std::vector<Relation> out;
  for (const Entity* e : described) {
    for (Relation& r : Relations(*e)) out.push_back(std::move(r));
  }
  // The limit cuts the joined list, so the best entity's relations come first and later entities
  // may get none.
  if (out.size() > max_relations) out.resize(max_relations);
  return out;
}

std::vector<Relation> Map::Relations(const Entity& described) const {
  const Entity* own = Own();
  std::unordered_map<const Document*, std::string> role_in;
  // If a card names the described entity twice, the role of its last mention there counts.
  for (const Mention& m : described.mentions) role_in[m.document] = m.role;
  std::vector<Relation> out;
  Relation self{&described, &described, "self"};
  Cite(self, described.mentions);
  out.push_back(std::move(self));
  bool project = described.type == kProject;
  for (const auto& e : entities_) {
    if (e.get() == &described || (project && e.get() == own)) continue;
    std::map<std::string, std::vector<Mention>> by_relation;  // byte order
    for (const Mention& m : e->mentions) {
      auto it = role_in.find(m.document);
      if (it == role_in.end()) continue;
      // Beside a project the role on the card is the relation; between two parties it is derived
      // from both roles.
      std::string name =
          project || e->type == kProject ? m.role : PartyRelation(it->second, m.role);
      by_relation[name].push_back(m);
    }
    for (const auto& [name, mentions] : by_relation) {
      Relation r{&described, e.get(), name};
      Cite(r, mentions);
      out.push_back(std::move(r));
    }
  }
  // Starts after "self", which stays first. Equal counts keep map order, then the byte order of
  // the relation.
  std::stable_sort(out.begin() + 1, out.end(),
                   [](const Relation& x, const Relation& y) { return x.documents > y.documents; });
  return out;
}

}  // namespace ostrel::companymap
