// The wire form of the ostrel.v1 messages: what goes on the wire, what stays off it, and the
// files, services and procedures that the schema registers.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/wire_test.h"
#include "ostrel/v1/account_service.connect.h"
#include "ostrel/v1/account_service.pb.h"
#include "ostrel/v1/api_key.pb.h"
#include "ostrel/v1/api_key_service.pb.h"
#include "ostrel/v1/auth.pb.h"
#include "ostrel/v1/billing.pb.h"
#include "ostrel/v1/billing_service.pb.h"
#include "ostrel/v1/common.pb.h"
#include "ostrel/v1/connector.pb.h"
#include "ostrel/v1/connector_service.pb.h"
#include "ostrel/v1/group.pb.h"
#include "ostrel/v1/invitation.pb.h"
#include "ostrel/v1/membership.pb.h"
#include "ostrel/v1/organization.pb.h"
#include "ostrel/v1/organization_service.pb.h"
#include "ostrel/v1/seat.pb.h"
#include "ostrel/v1/sharing.pb.h"
#include "ostrel/v1/sharing_service.connect.h"
#include "ostrel/v1/sharing_service.pb.h"
#include "ostrel/v1/skill.pb.h"
#include "ostrel/v1/skill_service.pb.h"
#include "ostrel/v1/support.pb.h"
#include "ostrel/v1/support_service.connect.h"
#include "ostrel/v1/support_service.pb.h"
#include "ostrel/v1/user.pb.h"
#include "rpc/procedure.h"

namespace ostrel::cloud {
namespace {

namespace pb = google::protobuf;
using wire::Hex;
using wire::RoundTrip;

// Every schema file, by path; the descriptor tables keep the files linked into this test.
const void* const kLinked[] = {
    &descriptor_table_ostrel_2fv1_2fcommon_2eproto,
    &descriptor_table_ostrel_2fv1_2fuser_2eproto,
    &descriptor_table_ostrel_2fv1_2faccount_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fapi_5fkey_2eproto,
    &descriptor_table_ostrel_2fv1_2fapi_5fkey_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fsupport_2eproto,
    &descriptor_table_ostrel_2fv1_2fsupport_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fauth_2eproto,
    &descriptor_table_ostrel_2fv1_2fbilling_2eproto,
    &descriptor_table_ostrel_2fv1_2fbilling_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fseat_2eproto,
    &descriptor_table_ostrel_2fv1_2fmembership_2eproto,
    &descriptor_table_ostrel_2fv1_2fgroup_2eproto,
    &descriptor_table_ostrel_2fv1_2finvitation_2eproto,
    &descriptor_table_ostrel_2fv1_2forganization_2eproto,
    &descriptor_table_ostrel_2fv1_2forganization_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fsharing_2eproto,
    &descriptor_table_ostrel_2fv1_2fsharing_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fconnector_2eproto,
    &descriptor_table_ostrel_2fv1_2fconnector_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fskill_2eproto,
    &descriptor_table_ostrel_2fv1_2fskill_5fservice_2eproto,
};

// Finds the schema files by path in the generated pool and returns them in the order of kNames. A
// file that is not found fails the test but is left out of the result, so callers get no null
// descriptors; a caller that depends on having them all must check the count.
std::vector<const pb::FileDescriptor*> SchemaFiles() {
  static const char* const kNames[] = {
      "common",
      "user",
      "account_service",
      "api_key",
      "api_key_service",
      "support",
      "support_service",
      "auth",
      "billing",
      "billing_service",
      "seat",
      "membership",
      "group",
      "invitation",
      "organization",
      "organization_service",
      "sharing",
      "sharing_service",
      "connector",
      "connector_service",
      "skill",
      "skill_service",
  };
  // A new schema file needs an entry in both lists. Only the lengths are compared, so an entry
  // naming different files in the two lists still compiles.
  static_assert(std::size(kNames) == std::size(kLinked));
  std::vector<const pb::FileDescriptor*> files;
  // This loop is the run-time use of kLinked, as the size check above reads no addresses.
  // Generated files register themselves at program start, and only if they are linked in;
  // otherwise the lookup by name below would find nothing.
  for (const void* table : kLinked) EXPECT_NE(table, nullptr);
  for (const char* name : kNames) {
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(
        "ostrel/v1/" + std::string(name) + ".proto");
    // The non-fatal check is needed here: the ASSERT macros return without a value, which does not
    // compile in a function that returns a vector. The test on f then keeps null out of the
    // result.
    EXPECT_NE(f, nullptr) << name;
    if (f) files.push_back(f);
  }
  return files;
}

// Besides finding the files, this limits what they may import: other files of the schema and two
// named outside files. A new outside dependency fails until it is added to the condition.
TEST(SchemaTest, EveryFileIsRegisteredByItsPath) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  std::set<std::string> names;
  for (const auto* f : SchemaFiles()) {
    EXPECT_EQ(f->package(), "ostrel.v1") << f->name();
    for (int i = 0; i < f->dependency_count(); ++i) {
      const std::string& dep = f->dependency(i)->name();
      EXPECT_TRUE(dep.starts_with("ostrel/v1/") || dep == "buf/validate/validate.proto" ||
                  dep == "google/protobuf/timestamp.proto")
          << f->name() << " imports " << dep;
    }
    names.insert(f->name());
  }
  // The set drops repeats, so this asks for 22 different files and not merely 22 entries.
  EXPECT_EQ(names.size(), 22u);
  // Descriptors are compared by address: the pool and the compiled class must share one object,
  // not two equal descriptions.
  EXPECT_EQ(pool->FindMessageTypeByName("ostrel.v1.User"), v1::User::descriptor());
}

// What each file holds: its messages in declaration order (the registry's order), its enums,
// whether it has a service, and what it imports.
TEST(SchemaTest, FilesHoldTheirTypesInOrderAndImportWhatTheyUse) {
  // Messages and enums are vectors because their order is part of the check; imports are a set
  // because their order is not. For services only presence is recorded, as the procedures have a
  // test of their own.
  struct Contents {
    std::vector<std::string> messages;  // in order; {"*"}: any
    std::vector<std::string> enums;     // in order; {"*"}: any
    bool services;
    std::set<std::string> imports;
  };
  const std::string kValidate = "buf/validate/validate.proto";
  const std::string kTimestamp = "google/protobuf/timestamp.proto";
  // Builds the path of a schema file, so v1("seat") gives "ostrel/v1/seat.proto". Within this test
  // a call to v1 means this function, not the namespace of the generated types.
  auto v1 = [](const char* name) { return "ostrel/v1/" + std::string(name) + ".proto"; };
  // Turns the comparison off for a list, but only when it is the whole list; beside other entries
  // the star would be compared as a type name. No declared type can have this name, so it cannot
  // hide a real list.
  const std::vector<std::string> kAny = {"*"};
  // An empty list is a statement of its own: the file must declare nothing of that kind. Imports
  // have no such exemption as kAny and are compared in full for each file.
  const std::map<std::string, Contents> want = {
      {"common",
       {{"PaginationRequest", "PaginationResponse", "LocalizedText"}, {}, false, {kValidate}}},
      {"user",
       {{"User", "GetMeRequest", "GetMeResponse", "CompleteOnboardingRequest",
         "CompleteOnboardingResponse", "UpdateUserProfileRequest", "UpdateUserProfileResponse",
         "UpdateUserSettingsRequest", "UpdateUserSettingsResponse", "AcceptTermsRequest",
         "AcceptTermsResponse"},
        {},
        false,
        {kValidate, kTimestamp}}},
      {"account_service", {{}, {}, true, {v1("user")}}},
      {"api_key",
       {{"ApiKey", "ListApiKeysRequest", "ListApiKeysResponse", "CreateApiKeyRequest",
         "CreateApiKeyResponse", "RevokeApiKeyRequest", "RevokeApiKeyResponse"},
        {},
        false,
        {v1("common"), kValidate, kTimestamp}}},
      {"api_key_service", {{}, {}, true, {v1("api_key")}}},
      {"support",
       {{"SubmitSupportRequestRequest", "SubmitSupportRequestResponse"}, {}, false, {kValidate}}},
      {"support_service", {{}, {}, true, {v1("support")}}},
      {"auth", {kAny, {}, true, {kTimestamp}}},
      {"billing",
       {kAny,
        {"CreditScale", "CreditUsageOperation", "BuyerType"},
        false,
        {v1("seat"), kValidate, kTimestamp}}},
      {"billing_service", {{}, {}, true, {v1("billing")}}},
      {"seat", {{}, {"SeatType"}, false, {}}},
      {"membership",
       {{"Membership", "ListMembershipsRequest", "ListMembershipsResponse",
         "UpdateMembershipRequest", "UpdateMembershipResponse", "UpdateMembershipSeatRequest",
         "UpdateMembershipSeatResponse", "DeleteMembershipRequest", "DeleteMembershipResponse",
         "LeaveOrganizationRequest", "LeaveOrganizationResponse"},
        {"MembershipRole"},
        false,
        {v1("common"), v1("seat"), kValidate}}},
      {"group",
       {{"Group", "GroupMember", "ListGroupsRequest", "ListGroupsResponse",
         "ListGroupMembersRequest", "ListGroupMembersResponse", "CreateGroupRequest",
         "CreateGroupResponse", "UpdateGroupRequest", "UpdateGroupResponse", "DeleteGroupRequest",
         "DeleteGroupResponse", "SetGroupMembersRequest", "SetGroupMembersResponse"},
        {},
        false,
        {v1("common"), kValidate, kTimestamp}}},
      {"invitation",
       {{"Invitation", "PendingInvitationCard", "CreateInvitationRequest",
         "CreateInvitationResponse", "GetInvitationRequest", "GetInvitationResponse",
         "AcceptInvitationRequest", "AcceptInvitationResponse", "ResendInvitationRequest",
         "ResendInvitationResponse", "RevokeInvitationRequest", "RevokeInvitationResponse",
         "ListPendingInvitationsRequest", "ListPendingInvitationsResponse",
         "DeclineInvitationRequest", "DeclineInvitationResponse", "ListMyPendingInvitationsRequest",
         "ListMyPendingInvitationsResponse"},
        {},
        false,
        {v1("common"), v1("membership"), v1("seat"), kValidate, kTimestamp}}},
      {"organization",
       {{"Organization",
         "OrganizationProfile",
         "ListOrganizationsRequest",
         "ListOrganizationsResponse",
         "GetOrganizationRequest",
         "GetOrganizationResponse",
         "GetGettingStartedRequest",
         "GetGettingStartedResponse",
         "CreateOrganizationRequest",
         "CreateOrganizationResponse",
         "UpdateOrganizationRequest",
         "UpdateOrganizationResponse",
         "ApproveSpecificClausesRequest",
         "ApproveSpecificClausesResponse",
         "DeleteOrganizationRequest",
         "DeleteOrganizationResponse",
         "CancelOrganizationDeletionRequest",
         "CancelOrganizationDeletionResponse",
         "TransferOrganizationOwnershipRequest",
         "TransferOrganizationOwnershipResponse"},
        {},
        false,
        {v1("common"), v1("billing"), v1("membership"), v1("sharing"), kValidate, kTimestamp}}},
      {"organization_service",
       {{}, {}, true, {v1("group"), v1("invitation"), v1("membership"), v1("organization")}}},
      {"sharing",
       {kAny,
        {"AccessLevel", "OrganizationAccess", "SharingPolicy", "OrganizationItemState"},
        false,
        {v1("common"), kValidate, kTimestamp}}},
      {"sharing_service", {{}, {}, true, {v1("sharing")}}},
      {"connector",
       {kAny,
        {"ConnectorAuthentication", "ConnectorRegistration", "ConnectorToolPermission",
         "ConnectorCategory"},
        false,
        {v1("common"), kValidate, kTimestamp}}},
      {"connector_service", {{}, {}, true, {v1("connector")}}},
      {"skill", {kAny, {}, false, {v1("common"), v1("sharing"), kValidate, kTimestamp}}},
      {"skill_service", {{}, {}, true, {v1("skill")}}},
  };
  // A file added to SchemaFiles without an entry here stops the test at once, before the loop
  // could pass over it silently.
  ASSERT_EQ(want.size(), SchemaFiles().size());
  for (const auto& [name, w] : want) {
    const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName(v1(name.c_str()));
    // Fatal, because the lines below read through f.
    ASSERT_NE(f, nullptr) << name;
    std::vector<std::string> messages, enums;
    // The count covers top-level messages. Nested types, such as the entry type that protobuf
    // creates for a map field, are not in it and so do not belong in the table.
    for (int i = 0; i < f->message_type_count(); ++i)
      messages.push_back(f->message_type(i)->name());
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i)->name());
    std::set<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.insert(f->dependency(i)->name());
    if (w.messages != kAny) {
      // Whole vectors are compared, so an added, removed or moved message fails just as a renamed
      // one does.
      EXPECT_EQ(messages, w.messages) << name;
    }
    if (w.enums != kAny) {
      EXPECT_EQ(enums, w.enums) << name;
    }
    EXPECT_EQ(f->service_count() > 0, w.services) << name;
    // The set holds direct imports: a file that reaches the timestamp type only through another
    // import does not list it.
    EXPECT_EQ(imports, w.imports) << name;
  }
}

TEST(SchemaTest, ServicesHaveTheirProceduresInOrder) {
  // These six services have their procedures compared by name and order. The services that appear
  // only in counts below are held to their number of procedures.
  const std::map<std::string, std::vector<std::string>> want = {
      {"AccountService",
       {"GetMe", "CompleteOnboarding", "UpdateUserProfile", "UpdateUserSettings", "AcceptTerms"}},
      {"ApiKeyService", {"ListApiKeys", "CreateApiKey", "RevokeApiKey"}},
      {"SupportService", {"SubmitSupportRequest"}},
      {"BillingService", {"GetCreditUsage", "GetUsageAllowance", "GetBillingCatalog"}},
      {"SharingService", {"GetSharing", "UpdateSharing", "ListOrganizationItems"}},
      {"SkillService",
       {"ListSkills", "GetSkill", "CreateSkill", "ImportSkills", "DeleteSkill",
        "SetSkillPreference"}},
  };
  // The whole map is compared at the end, so a new service fails until it is entered here.
  // Changing a number also means changing the total: the entries add up to 86.
  const std::map<std::string, int> counts = {
      {"AccountService", 5},
      {"ApiKeyService", 3},
      {"SupportService", 1},
      {"AuthenticationService", 9},
      {"OAuthInteractionService", 3},
      {"AccountSecurityService", 10},
      {"BillingService", 3},
      {"OrganizationService", 28},
      {"SharingService", 3},
      {"ConnectorService", 15},
      {"SkillService", 6},
  };
  std::map<std::string, int> got;
  int total = 0;
  for (const auto* f : SchemaFiles()) {
    for (int s = 0; s < f->service_count(); ++s) {
      const auto* service = f->service(s);
      got[service->name()] = service->method_count();
      total += service->method_count();
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        // Both directions must be unary; a streaming procedure in these services would fail here.
        EXPECT_FALSE(method->client_streaming() || method->server_streaming())
            << method->full_name();
        // Message names follow from the procedure name with nothing stripped: GetMe takes
        // GetMeRequest, and SubmitSupportRequest takes SubmitSupportRequestRequest.
        EXPECT_EQ(method->input_type()->name(), method->name() + "Request");
        EXPECT_EQ(method->output_type()->name(), method->name() + "Response");
      }
      // Services without a name list skip this step, but they have already been counted and had
      // their message names checked.
      if (auto w = want.find(service->name()); w != want.end()) {
        std::vector<std::string> names;
        for (int m = 0; m < service->method_count(); ++m)
          names.push_back(service->method(m)->name());
        EXPECT_EQ(names, w->second) << service->name();
      }
    }
  }
  EXPECT_EQ(got, counts);
  // Keeps the sum explicit, and it must match the number of paths counted in the next test.
  EXPECT_EQ(total, 86);
}

// Derives each path from its descriptor and compares it with one built by hand, then checks that
// the generated procedure constants agree. The first part reaches every service in the schema, the
// second samples three of them.
TEST(SchemaTest, EveryPathIsThePackageServiceAndMethod) {
  int procedures = 0;
  for (const auto* f : SchemaFiles()) {
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        rpc::Procedure p = rpc::Procedure::Of(method);
        EXPECT_EQ(p.path, "/ostrel.v1." + f->service(s)->name() + "/" + method->name());
        // One slash leads the path and one separates service from method, so neither name may
        // bring in another.
        EXPECT_EQ(std::count(p.path.begin(), p.path.end(), '/'), 2) << p.path;
        EXPECT_EQ(p.stream_type, rpc::StreamType::kUnary) << p.path;
        ++procedures;
      }
    }
  }
  // Without this count the test would also pass if the loops found no services.
  EXPECT_EQ(procedures, 86);
  // The generated clients' own procedures, including those of files that hold only a service.
  EXPECT_EQ(v1::AccountServiceProcedures::GetMe().path, "/ostrel.v1.AccountService/GetMe");
  // The constant must point at the very descriptor in the pool, not just carry the same path.
  EXPECT_EQ(
      v1::AccountServiceProcedures::GetMe().method,
      pb::DescriptorPool::generated_pool()->FindMethodByName("ostrel.v1.AccountService.GetMe"));
  // The method name itself ends in Request, and the path has to keep that ending.
  EXPECT_EQ(v1::SupportServiceProcedures::SubmitSupportRequest().path,
            "/ostrel.v1.SupportService/SubmitSupportRequest");
  EXPECT_EQ(v1::SharingServiceProcedures::UpdateSharing().path,
            "/ostrel.v1.SharingService/UpdateSharing");
}

TEST(SchemaTest, MessagesWithoutFieldsEncodeToNothing) {
  int empty = 0;
  // Creates messages from descriptors alone, so the loop needs no list of compiled classes. The
  // factory owns the prototypes and must outlive the messages made from them, hence its place
  // outside the loops.
  pb::DynamicMessageFactory factory;
  for (const auto* f : SchemaFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      const auto* type = f->message_type(i);
      if (type->field_count() != 0) continue;
      ++empty;
      // New hands ownership to the caller, while the prototype stays with the factory.
      std::unique_ptr<pb::Message> m(factory.GetPrototype(type)->New());
      EXPECT_EQ(m->SerializeAsString(), "") << type->full_name();
    }
  }
  // A lower bound lets the schema gain further messages without fields, yet still fails if the
  // loop stops finding them.
  EXPECT_GE(empty, 30);
  // The same rule through the compiled classes, which serialize with generated code instead of
  // reflection.
  EXPECT_EQ(v1::GetMeRequest().SerializeAsString(), "");
  EXPECT_EQ(v1::RevokeApiKeyResponse().SerializeAsString(), "");
  EXPECT_EQ(v1::SignOutAuthenticationRequest().SerializeAsString(), "");
  EXPECT_EQ(v1::GetBillingCatalogRequest().SerializeAsString(), "");
  // A list request without paging is empty too.
  EXPECT_EQ(v1::ListOrganizationsRequest().SerializeAsString(), "");
}

// For fields with presence, being set to zero or empty differs from not being set. The test looks
// at both sides of that: the bytes written, and what a round trip reports through the has methods.
TEST(SchemaTest, OptionalFieldsKeepTheirPresence) {
  v1::UpdateUserSettingsRequest settings;
  settings.set_theme("dark");
  // The tag 12 is field 2 with a length, 04 is that length, and the rest spells "dark". The unset
  // language adds no bytes.
  EXPECT_EQ(Hex(settings.SerializeAsString()), "12 04 64 61 72 6b");
  auto back = RoundTrip(settings);
  EXPECT_TRUE(back.has_theme());
  EXPECT_FALSE(back.has_language());

  v1::UpdateUserSettingsRequest none;
  EXPECT_EQ(none.SerializeAsString(), "");

  v1::Membership membership;
  membership.set_id("m");
  EXPECT_EQ(Hex(membership.SerializeAsString()), "0a 01 6d");
  // Zero is the default of this enum, but the field is optional, so setting it still writes field
  // 9 as 48 00.
  membership.set_pending_seat_type(v1::SEAT_TYPE_UNSPECIFIED);
  EXPECT_EQ(Hex(membership.SerializeAsString()), "0a 01 6d 48 00");
  EXPECT_TRUE(RoundTrip(membership).has_pending_seat_type());

  v1::UpdateOrganizationRequest update;
  update.set_organization_id("o");
  // Asking for the mutable profile creates an empty one, and that alone makes it present: 2a 00 is
  // field 5 with length zero.
  update.mutable_profile();
  EXPECT_EQ(Hex(update.SerializeAsString()), "0a 01 6f 2a 00");
  auto update_back = RoundTrip(update);
  EXPECT_TRUE(update_back.has_profile());
  EXPECT_FALSE(update_back.has_name());
  EXPECT_FALSE(update_back.has_sharing_policy());
  EXPECT_FALSE(update_back.has_credits_after_allowance());
  // An explicit false is sent as 20 00, field 4. It stands before the profile although it was set
  // later, because fields are written in number order.
  update.set_credits_after_allowance(false);
  EXPECT_EQ(Hex(update.SerializeAsString()), "0a 01 6f 20 00 2a 00");
  EXPECT_TRUE(RoundTrip(update).has_credits_after_allowance());

  v1::AccountIdentity with_email, without_email;
  // An empty address and a missing one must stay distinguishable after encoding.
  with_email.set_email("");
  EXPECT_NE(with_email.SerializeAsString(), without_email.SerializeAsString());
  EXPECT_TRUE(RoundTrip(with_email).has_email());
  EXPECT_FALSE(RoundTrip(without_email).has_email());

  v1::AccountPasskey used_at_epoch;
  // An empty timestamp reads as the epoch but still counts as present, unlike the passkey below
  // that has no time at all.
  used_at_epoch.mutable_last_used_at();
  EXPECT_TRUE(RoundTrip(used_at_epoch).has_last_used_at());
  EXPECT_FALSE(RoundTrip(v1::AccountPasskey()).has_last_used_at());

  v1::GetSkillRequest get_skill;
  // Version 0 is written as field 3, so asking for version 0 is not the same as leaving the
  // version out.
  get_skill.set_version(0);
  EXPECT_EQ(Hex(get_skill.SerializeAsString()), "18 00");
  EXPECT_TRUE(RoundTrip(get_skill).has_version());

  v1::Sharing sharing;
  EXPECT_FALSE(RoundTrip(sharing).has_shared_version());
  sharing.set_shared_version(4);
  EXPECT_EQ(RoundTrip(sharing).shared_version(), 4);

  v1::SubmitSupportRequestRequest support;
  // An empty id still travels, as field 5 with length zero.
  support.set_request_id("");
  EXPECT_EQ(Hex(support.SerializeAsString()), "2a 00");
}

// The counterpart of the test above: without presence, a zero or empty value cannot be told from
// one that was never set, because neither leaves a byte.
TEST(SchemaTest, FieldsWithoutPresenceStayOffTheWireAtZero) {
  v1::User empty_about, no_about;
  empty_about.set_id("u");
  empty_about.set_about("");
  no_about.set_id("u");
  EXPECT_EQ(empty_about.SerializeAsString(), no_about.SerializeAsString());

  // The zero role leaves the whole request empty, whereas the optional pending_seat_type above
  // writes its zero.
  v1::UpdateMembershipRequest role_zero;
  role_zero.set_role(v1::MEMBERSHIP_ROLE_UNSPECIFIED);
  EXPECT_EQ(role_zero.SerializeAsString(), "");
}

// Pins field numbers through exact bytes. Renaming a field would leave these strings alone, while
// renumbering it would change them and break peers that use the old number.
TEST(SchemaTest, FieldNumbersAreTheWireForm) {
  v1::FinishPasskeyRegistrationRequest registration;
  registration.set_credential_json("{}");
  // The same JSON goes into field 3 here and field 2 below (tags 1a and 12), so the two requests
  // are not interchangeable on the wire.
  EXPECT_EQ(Hex(registration.SerializeAsString()), "1a 02 7b 7d");
  v1::FinishPasskeyAuthenticationRequest authentication;
  authentication.set_credential_json("{}");
  EXPECT_EQ(Hex(authentication.SerializeAsString()), "12 02 7b 7d");

  v1::PaginationResponse page;
  page.set_has_total_count(true);
  EXPECT_EQ(Hex(page.SerializeAsString()), "20 01");

  v1::ShareableItem item;
  item.set_cloud_source_id("c");
  EXPECT_EQ(Hex(item.SerializeAsString()), "22 01 63");
  EXPECT_EQ(item.item_case(), v1::ShareableItem::kCloudSourceId);
  // Reading a member of the oneof that is not selected gives its default and leaves the selected
  // case as it was.
  EXPECT_EQ(item.skill_id(), "");

  v1::AddConnectorListingRequest listing;
  (*listing.mutable_variables())["k"] = "v";
  // A map entry is a nested message with the key in field 1 and the value in field 2: six bytes
  // inside field 4. One entry keeps the expected bytes fixed, since the order of map entries is
  // not guaranteed.
  EXPECT_EQ(Hex(listing.SerializeAsString()), "22 06 0a 01 6b 12 01 76");

  v1::ActionCreditCosts costs;
  costs.set_ocr_page_units(3);
  costs.set_audio_minute_units(20);
  // Field 15 is the last number whose tag fits one byte (15 * 8 = 120, or 78). Field 16 gives 128,
  // which takes two bytes, 80 01. The final 14 is 20 in hexadecimal.
  EXPECT_EQ(Hex(costs.SerializeAsString()), "78 03 80 01 14");

  // CreditsText divides by this value, and its single digit after the point depends on the scale
  // being ten.
  EXPECT_EQ(static_cast<int>(v1::CREDIT_SCALE_UNITS_PER_CREDIT), 10);
  EXPECT_EQ(v1::CreditUsageOperation_Name(v1::CREDIT_USAGE_OPERATION_AUDIO),
            "CREDIT_USAGE_OPERATION_AUDIO");
  // The binary form carries the number, not the name, so both are pinned.
  EXPECT_EQ(static_cast<int>(v1::CREDIT_USAGE_OPERATION_AUDIO), 7);
}

// Reading through a message that was never set yields its default instance, so chains of accessors
// need no null checks. Code that must know whether it was set has to ask the has method.
TEST(SchemaTest, AbsentMessagesReadAsZeroValues) {
  v1::GetBillingCatalogResponse catalog;
  EXPECT_FALSE(catalog.has_catalog());
  // Two absent levels are crossed here, the catalog and its costs, and the result is still a plain
  // zero.
  EXPECT_EQ(catalog.catalog().action_costs().ocr_page_units(), 0);
  EXPECT_EQ(catalog.catalog().action_costs().training_per_minute_units(), 0);

  v1::GetUsageAllowanceResponse allowance;
  // Zero seconds is also the epoch, so the value alone cannot show that no reset time was given.
  EXPECT_EQ(allowance.resets_at().seconds(), 0);
  EXPECT_EQ(allowance.resets_at().nanos(), 0);

  v1::Skill skill;
  EXPECT_EQ(skill.owner().name(), "");
  EXPECT_EQ(skill.updated_at().seconds(), 0);

  v1::GetSharingResponse sharing;
  EXPECT_EQ(sharing.sharing().shares_size(), 0);
  // An absent sharing message thus reads as UNSPECIFIED, which SharedWithOrganization treats as
  // not shared.
  EXPECT_EQ(sharing.sharing().organization_access(), v1::ORGANIZATION_ACCESS_UNSPECIFIED);
}

// A field that was never set reads as the enum's zero value, so zero must not carry a real
// meaning. ChosenByPerson relies on this to tell a tool without a choice from one with a choice.
// The rule covers CreditScale too, although it serves as a constant.
TEST(SchemaTest, EnumsStartWithUnspecified) {
  for (const auto* f : SchemaFiles()) {
    for (int i = 0; i < f->enum_type_count(); ++i) {
      const auto* e = f->enum_type(i);
      // Fatal, because value(0) below needs at least one value to exist.
      ASSERT_GT(e->value_count(), 0);
      EXPECT_EQ(e->value(0)->number(), 0) << e->full_name();
      // The suffix is checked as well as the number, so a real choice placed at zero would fail.
      EXPECT_TRUE(e->value(0)->name().ends_with("_UNSPECIFIED")) << e->full_name();
    }
  }
}

}  // namespace
}  // namespace ostrel::cloud
