// The cloud's records of cloud storage as the engine API shows them: sources with the "cloud:"
// prefix on their ids, accounts with a failing flag, places as folders, estimates figure by
// figure.
//
//   *resp.add_sources() = sources::CloudSourceOf(found);
#pragma once

#include "ostrel/engine/v1/sources_service.pb.h"
#include "ostrel/v2/cloud_source_service.pb.h"

namespace ostrel::engine::sources {

// Counts beyond 32 bits are cut to their low 32 bits, as the engine's fields hold.
ostrel::engine::v1::CloudSource CloudSourceOf(const ostrel::v2::CloudSource& source);
// Failing exactly when the cloud reports the account as failing.
ostrel::engine::v1::CloudAccount CloudAccountOf(const ostrel::v2::CloudAccount& account);
ostrel::engine::v1::CloudFolder CloudFolderOf(const ostrel::v2::CloudPlace& place);
ostrel::engine::v1::IndexEstimate IndexEstimateOf(const ostrel::v2::IndexEstimate& estimate);

}  // namespace ostrel::engine::sources
