// What the person says they do and the organization they work for, for one turn: the line that
// tells the model who the user is, and the identity that finds the own organization on cards.
//
//   index::Profile p{.organization = "Acme Srl", .tax_id = "IT01234567890"};
//   std::string note = p.Note();
#pragma once

#include <string>
#include <vector>

#include "companymap/companymap.h"
#include "json/json.h"

namespace ostrel::index {

struct Profile {
  std::string about;
  std::string organization;
  std::vector<std::string> other_names;
  std::string tax_id;
  std::string description;
  bool operator==(const Profile&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("about", &Profile::about, json::kOmitEmpty),
                        json::Field("organization", &Profile::organization, json::kOmitEmpty),
                        json::Field("other_names", &Profile::other_names, json::kOmitEmpty),
                        json::Field("tax_id", &Profile::tax_id, json::kOmitEmpty),
                        json::Field("description", &Profile::description, json::kOmitEmpty));
  }

  // The profile line for the model; empty when there is nothing to say.
  std::string Note() const;
  // The organization's non-blank names, as written, and its tax ID.
  companymap::Identity Identity() const;
};

}  // namespace ostrel::index
