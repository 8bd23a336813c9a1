// The document card of an Italian electronic invoice, built from its fields without a model:
// type, title, date, both parties, total, net, charges and payment deadlines, each pointing at
// the page of the invoice's own pages where it stands.
//
//   if (auto card = ingest::InvoiceCard(type, bytes)) index.SaveCard(*card);
#pragma once

#include <optional>
#include <string_view>

#include "ingest/card.h"
#include "ingest/kinds.h"

namespace ostrel::ingest {

// The card, or nullopt for another media type than "application/xml", a broken envelope,
// undecodable bytes, XML that is no invoice, or an invoice of zero or several bodies.
std::optional<Card> InvoiceCard(const Type& type, std::string_view data);

}  // namespace ostrel::ingest
