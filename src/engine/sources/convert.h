// The local index's records as engine API messages.
#pragma once

#include "index/index.h"
#include "ingest/card.h"
#include "ostrel/engine/v1/sources_service.pb.h"

namespace ostrel::engine::sources {

ostrel::engine::v1::Source ToSource(const index::Source& source);
ostrel::engine::v1::SourceFile ToSourceFile(const index::SourceFile& file);
// Page numbers become numbers from 1; the net amount, when there is one, leads the amounts.
ostrel::engine::v1::FileCard ToFileCard(const ingest::Card& card);

}  // namespace ostrel::engine::sources
