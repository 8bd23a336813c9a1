// The parties and projects named on document cards as entities: one per organization, person
// or project however its name is spelt and its VAT ID written, the user's own organization
// among them, entities found by a name or a VAT ID, and an entity described by its relations
// to the entities named with it on the same cards. Pure computation in memory.
//
//   companymap::Map map = companymap::Build(documents, {.names = {"Acme Srl"}, .tax_id = "IT01"});
//   for (const companymap::Relation& r : map.Describe("Rossi", 200)) { ... r.relation ... }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/card.h"

namespace ostrel::companymap {

// The user's organization as the profile gives it.
struct Identity {
  std::vector<std::string> names;
  std::string tax_id;
  bool operator==(const Identity&) const = default;
};

// A document and its card.
struct Document {
  std::string id;
  std::string source_id;
  std::string name;  // the file name
  ingest::Card card;
};

// Entities described by one request; the shortest query word of a partial match.
inline constexpr size_t kMaxEntities = 5;
inline constexpr size_t kMinMatchRunes = 3;

struct Mention {
  const Document* document = nullptr;
  std::string role;  // as on the card, or "project"
  int64_t page = 0;
};

struct Entity {
  std::string type;  // "Organization", "Person" or "Project"
  std::string name;
  std::vector<std::string> alternate_names;  // best first
  std::string vat_id;
  std::vector<Mention> mentions;  // in mention order
  int64_t documents = 0;          // distinct documents among the mentions
};

struct Relation {
  const Entity* of = nullptr;
  const Entity* entity = nullptr;  // `of` itself for "self"
  std::string relation;
  int64_t documents = 0;
  std::string last_date;  // the card date of the cited document
  const Document* cited = nullptr;
  int64_t page = 0;
};

class Map {
 public:
  // The entities in map order: most documents first.
  const std::vector<std::unique_ptr<Entity>>& entities() const { return entities_; }
  // The user's organization, or null.
  const Entity* Own() const;
  // The entities a name or VAT ID designates, best first.
  std::vector<const Entity*> Find(std::string_view name) const;
  // The relations of the entities the name designates (the own organization for a blank
  // name), at most max_relations.
  std::vector<Relation> Describe(std::string_view name, size_t max_relations) const;

 private:
  friend Map Build(const std::vector<Document>& documents, Identity identity);
  std::vector<Relation> Relations(const Entity& described) const;

  std::vector<std::unique_ptr<Entity>> entities_;
  Identity identity_;
};

// The map of the entities named on the documents' cards. The documents must outlive the map.
Map Build(const std::vector<Document>& documents, Identity identity);

}  // namespace ostrel::companymap
