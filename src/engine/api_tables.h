// What the engine API's services share: the translations between cloud and engine enums, the
// ids of synced settings, and the test of a package folder.
#pragma once

#include <string>
#include <string_view>

#include "base/uuid.h"
#include "ostrel/engine/v1/account_service.pb.h"
#include "ostrel/engine/v1/sources_service.pb.h"
#include "ostrel/v1/membership.pb.h"
#include "ostrel/v2/cloud_source_service.pb.h"

namespace ostrel::engine {

// The cloud's membership role as the engine's; an unknown role is ROLE_UNSPECIFIED.
ostrel::engine::v1::Role RoleOf(ostrel::v1::MembershipRole role);

// The cloud's storage provider as the engine's; one the table lacks is
// CLOUD_PROVIDER_UNSPECIFIED.
ostrel::engine::v1::CloudProvider CloudProviderOf(ostrel::v2::CloudProvider provider);
// The other way, for connecting an account: the cloud's provider whose engine counterpart is
// `provider`, CLOUD_PROVIDER_UNSPECIFIED (0) when none is.
ostrel::v2::CloudProvider CloudProviderFor(ostrel::engine::v1::CloudProvider provider);
// The cloud's state of a cloud source as the engine's; one the table lacks is
// CLOUD_SOURCE_STATE_UNSPECIFIED.
ostrel::engine::v1::CloudSourceState CloudSourceStateOf(ostrel::v2::CloudSourceState state);
// The local index's words as the engine's enums; a word the tables lack, the empty word too,
// is the enum's unspecified value.
// Scan stages ("reading", "embedding" shown as preparing search, ...).
ostrel::engine::v1::ScanStage ScanStageOf(std::string_view stage);
// Wait reasons of files and pages ("index_pages", "storage", "connection").
ostrel::engine::v1::WaitReason WaitReasonOf(std::string_view reason);
// Card failures ("connection", "credits", "failed").
ostrel::engine::v1::CardFailure CardFailureOf(std::string_view failure);

// The name space of synced setting ids.
inline constexpr std::string_view kSettingNamespace = "4f1f6a3e-2f0c-4c8e-9a51-6f1e0f0b6d2a";

// The record id of a synced setting: the name-based SHA-1 UUID of user + "\n" + organization +
// "\n" + key in kSettingNamespace, so every computer gives one setting the same id.
std::string SettingId(std::string_view user, std::string_view organization, std::string_view key);

// Whether a folder is a package that the system shows as one file; on this platform no folder
// is.
bool IsPackage(const std::string& path);

}  // namespace ostrel::engine
