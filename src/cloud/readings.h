// How the engine reads the cloud's sharing, connector and credit fields, in one place for every
// caller.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <string>

#include "ostrel/v1/connector.pb.h"
#include "ostrel/v1/sharing.pb.h"

namespace ostrel::cloud {

// Shared with the whole organization: VIEW or EDIT.
bool SharedWithOrganization(v1::OrganizationAccess access);
// The person's own item.
bool OwnItem(v1::AccessLevel access);

// Every value but NONE needs a sign-in, UNSPECIFIED included.
bool NeedsSignIn(v1::ConnectorAuthentication authentication);
// The person's choice when they made one, else the tool's default.
v1::ConnectorToolPermission PermissionInForce(const v1::ConnectorTool& tool);
// Whether the person chose the tool's permission themselves.
bool ChosenByPerson(const v1::ConnectorTool& tool);

// Credit units as credits for people and models: ten units make one credit (25 -> "2.5").
std::string CreditsText(int64_t units);

// Unix milliseconds of a timestamp; an absent one reads as the Unix epoch.
int64_t UnixMillis(const google::protobuf::Timestamp& t);

}  // namespace ostrel::cloud
