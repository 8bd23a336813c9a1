// The declared rules of the cloud schema, checked by the reference validator on a table of
// requests: each case names the message, its JSON form and the rule ids it must break (none:
// the message keeps every rule). The engine never checks these rules on cloud calls, so this is
// what proves the rules are declared as the cloud accepts them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fromJson } from "@bufbuild/protobuf";
import { createValidator } from "@bufbuild/protovalidate";
import { loadRegistry, messageDesc } from "./schema.mjs";

const registry = loadRegistry();
const validator = createValidator({ registry });

const ORG = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const ID = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
const uuid = (i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`;
const text = (n, ch = "a") => ch.repeat(n);
const base64Bytes = (n) => Buffer.alloc(n, 7).toString("base64");
const times = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const stamp = (i) => new Date(Date.UTC(2025, 0, 1) + i * 86400000).toISOString();

// [message, json, broken rule ids (sorted as reported)]
const cases = [
  // Paging.
  ["PaginationRequest", { limit: 0 }, []],
  ["PaginationRequest", { limit: 100 }, []],
  ["PaginationRequest", { limit: 101 }, ["int32.gte_lte"]],
  ["PaginationRequest", { limit: -1 }, ["int32.gte_lte"]],

  // Accounts.
  ["GetMeRequest", {}, []],
  ["UpdateUserSettingsRequest", {}, []],
  ["UpdateUserSettingsRequest", { theme: "dark" }, []],
  ["UpdateUserSettingsRequest", { theme: "blue" }, ["string.in"]],
  ["UpdateUserSettingsRequest", { language: "" }, ["string.in"]],
  ["UpdateUserSettingsRequest", { language: "de" }, ["string.in"]],
  ["UpdateUserProfileRequest", { name: "Ada", about: text(500, "é") }, []],
  ["UpdateUserProfileRequest", { name: "Ada", about: text(501) }, ["string.max_len"]],
  ["UpdateUserProfileRequest", { name: "" }, ["string.min_len"]],
  ["UpdateUserProfileRequest", { name: text(121) }, ["string.max_len"]],
  ["CompleteOnboardingRequest", { name: "Ada" }, []],
  ["User", { about: text(501) }, ["string.max_len"]],
  ["AcceptTermsRequest", { termsVersion: "2025-01-31" }, []],
  ["AcceptTermsRequest", { termsVersion: "2025-1-31" }, ["string.len", "string.pattern"]],
  ["AcceptTermsRequest", { termsVersion: "2025-1-1" }, ["string.len", "string.pattern"]],
  ["AcceptTermsRequest", { termsVersion: "2025/01/31" }, ["string.pattern"]],

  // API keys and support.
  ["RevokeApiKeyRequest", { organizationId: ORG, apiKeyId: ID }, []],
  ["RevokeApiKeyRequest", { organizationId: ORG, apiKeyId: "key-1" }, ["string.uuid"]],
  ["ListApiKeysRequest", {}, ["string.uuid_empty"]],
  ["CreateApiKeyRequest", { organizationId: ORG, name: "" }, ["string.min_len"]],
  ["SubmitSupportRequestRequest", { category: "bug", subject: "s", message: "m", requestId: ID }, []],
  ["SubmitSupportRequestRequest", { category: "bug", subject: "s", message: "m" }, ["required"]],
  ["SubmitSupportRequestRequest", { category: "bug", subject: "s", message: "m", requestId: "" }, ["string.uuid_empty"]],
  ["SubmitSupportRequestRequest", { category: "", subject: "s", message: "m", requestId: ID }, ["string.in"]],
  ["SubmitSupportRequestRequest", { category: "other", subject: text(201), message: text(5001), requestId: ID }, ["string.max_len", "string.max_len"]],

  // Usage.
  ["GetUsageAllowanceRequest", { organizationId: ORG }, []],
  ["GetCreditUsageRequest", { organizationId: ORG, periodBoundaries: times(2, stamp) }, []],
  ["GetCreditUsageRequest", { organizationId: ORG, periodBoundaries: times(367, stamp) }, []],
  ["GetCreditUsageRequest", { organizationId: ORG, periodBoundaries: times(1, stamp) }, ["repeated.min_items"]],
  ["GetCreditUsageRequest", { organizationId: ORG, periodBoundaries: times(368, stamp) }, ["repeated.max_items"]],

  // Organizations.
  ["ListOrganizationsRequest", {}, []],
  ["GetOrganizationRequest", { organizationId: "not-a-uuid" }, ["string.uuid"]],
  ["CreateOrganizationRequest", { name: "Acme", acceptTerms: true, buyerType: 1 }, []],
  ["CreateOrganizationRequest", { name: text(255), acceptTerms: true, buyerType: 2, requestId: ID }, []],
  ["CreateOrganizationRequest", { name: "Acme", acceptTerms: true, buyerType: 0 }, ["enum.not_in"]],
  ["CreateOrganizationRequest", { name: "Acme", acceptTerms: true, buyerType: 3 }, ["enum.defined_only"]],
  ["CreateOrganizationRequest", { name: "Acme", acceptTerms: false, buyerType: 1 }, ["bool.const"]],
  ["CreateOrganizationRequest", { name: "", acceptTerms: true, buyerType: 1 }, ["string.min_len"]],
  ["CreateOrganizationRequest", { name: text(256), acceptTerms: true, buyerType: 1 }, ["string.max_len"]],
  ["CreateOrganizationRequest", { name: "Acme", acceptTerms: true, buyerType: 1, requestId: "" }, ["string.uuid_empty"]],
  ["ApproveSpecificClausesRequest", { organizationId: ORG, termsVersion: "2025-01-01" }, []],
  ["ApproveSpecificClausesRequest", { organizationId: ORG, termsVersion: "2025-1-01" }, ["string.len", "string.pattern"]],
  ["ApproveSpecificClausesRequest", { organizationId: ORG, termsVersion: "2025-01-1" }, ["string.len", "string.pattern"]],
  ["OrganizationProfile", { otherNames: times(10, (i) => `n${i}`), taxId: text(32) }, []],
  ["OrganizationProfile", { otherNames: times(11, (i) => `n${i}`) }, ["repeated.max_items"]],
  ["OrganizationProfile", { otherNames: ["ok", ""] }, ["string.min_len"]],
  ["OrganizationProfile", { taxId: text(33) }, ["string.max_len"]],
  ["OrganizationProfile", { legalName: text(256), description: text(501) }, ["string.max_len", "string.max_len"]],
  ["UpdateOrganizationRequest", { organizationId: ORG, profile: { legalName: "Acme S.p.A." } }, []],
  ["UpdateOrganizationRequest", { organizationId: ORG, profile: { otherNames: times(11, (i) => `n${i}`) } }, ["repeated.max_items"]],
  ["UpdateOrganizationRequest", { organizationId: ORG, sharingPolicy: 0 }, ["enum.not_in"]],
  ["UpdateOrganizationRequest", { organizationId: ORG, sharingPolicy: 2, creditsAfterAllowance: false }, []],
  ["UpdateOrganizationRequest", { organizationId: ORG, name: "" }, ["string.min_len"]],
  ["TransferOrganizationOwnershipRequest", { organizationId: ORG, newOwnerMembershipId: "" }, ["string.uuid_empty"]],

  // Memberships and seats.
  ["UpdateMembershipRequest", { organizationId: ORG, membershipId: ID, role: 2 }, []],
  ["UpdateMembershipRequest", { organizationId: ORG, membershipId: ID, role: 3 }, []],
  ["UpdateMembershipRequest", { organizationId: ORG, membershipId: ID, role: 0 }, ["enum.not_in"]],
  ["UpdateMembershipRequest", { organizationId: ORG, membershipId: ID, role: 1 }, ["enum.not_in"]],
  ["UpdateMembershipRequest", { organizationId: ORG, membershipId: ID, role: 4 }, ["enum.defined_only"]],
  ["UpdateMembershipSeatRequest", { organizationId: ORG, membershipId: ID, seatType: 1 }, []],
  ["UpdateMembershipSeatRequest", { organizationId: ORG, membershipId: ID, seatType: 2 }, []],
  ["UpdateMembershipSeatRequest", { organizationId: ORG, membershipId: ID, seatType: 0 }, ["enum.not_in"]],
  ["UpdateMembershipSeatRequest", { organizationId: ORG, membershipId: ID, seatType: 3 }, ["enum.defined_only"]],

  // Groups and invitations.
  ["SetGroupMembersRequest", { organizationId: ORG, groupId: ID }, []],
  ["SetGroupMembersRequest", { organizationId: ORG, groupId: ID, userIds: times(500, uuid) }, []],
  ["SetGroupMembersRequest", { organizationId: ORG, groupId: ID, userIds: times(501, uuid) }, ["repeated.max_items"]],
  ["SetGroupMembersRequest", { organizationId: ORG, groupId: ID, userIds: [ID, ID] }, ["repeated.unique"]],
  ["SetGroupMembersRequest", { organizationId: ORG, groupId: ID, userIds: [ID, "user-2"] }, ["string.uuid"]],
  ["CreateGroupRequest", { organizationId: ORG, name: text(120) }, []],
  ["CreateGroupRequest", { organizationId: ORG, name: "" }, ["string.min_len"]],
  ["CreateGroupRequest", { organizationId: ORG, name: text(121) }, ["string.max_len"]],
  ["UpdateGroupRequest", { organizationId: ORG, groupId: ID, name: "" }, ["string.min_len"]],
  ["UpdateGroupRequest", { organizationId: ORG, groupId: ID, name: text(121) }, ["string.max_len"]],
  ["CreateInvitationRequest", { organizationId: ORG, email: "ada@example.com", role: 3 }, []],
  ["CreateInvitationRequest", { organizationId: ORG, email: "ada@example.com", role: 2, seatType: 2 }, []],
  ["CreateInvitationRequest", { organizationId: ORG, email: "ada@example.com", role: 2, seatType: 1 }, []],
  ["CreateInvitationRequest", { organizationId: ORG, email: "ada@example.com", role: 2, seatType: 3 }, ["enum.defined_only"]],
  ["CreateInvitationRequest", { organizationId: ORG, email: "ada@example.com", role: 1 }, ["enum.not_in"]],
  ["CreateInvitationRequest", { organizationId: ORG, email: "ada@example.com", role: 0 }, ["enum.not_in"]],
  ["CreateInvitationRequest", { organizationId: ORG, email: "ada@example.com", role: 4 }, ["enum.defined_only"]],
  ["CreateInvitationRequest", { organizationId: ORG, email: "", role: 3 }, ["string.email_empty"]],
  ["CreateInvitationRequest", { organizationId: ORG, email: "not an address", role: 3 }, ["string.email"]],

  // Connectors.
  ["SetConnectorToolPermissionRequest", { organizationId: ORG, connectorId: ID, tools: ["search"], permission: 1 }, []],
  ["SetConnectorToolPermissionRequest", { organizationId: ORG, connectorId: ID, tools: [text(128)], permission: 3 }, []],
  ["SetConnectorToolPermissionRequest", { organizationId: ORG, connectorId: ID, tools: [], permission: 1 }, ["repeated.min_items"]],
  ["SetConnectorToolPermissionRequest", { organizationId: ORG, connectorId: ID, tools: times(501, (i) => `t${i}`), permission: 1 }, ["repeated.max_items"]],
  ["SetConnectorToolPermissionRequest", { organizationId: ORG, connectorId: ID, tools: ["a", "a"], permission: 1 }, ["repeated.unique"]],
  ["SetConnectorToolPermissionRequest", { organizationId: ORG, connectorId: ID, tools: [text(129)], permission: 1 }, ["string.max_len"]],
  ["SetConnectorToolPermissionRequest", { organizationId: ORG, connectorId: ID, tools: ["a"], permission: 4 }, ["enum.defined_only"]],
  ["CompleteConnectorAuthorizationRequest", { organizationId: ORG, completion: text(32) }, []],
  ["CompleteConnectorAuthorizationRequest", { organizationId: ORG, completion: text(128) }, []],
  ["CompleteConnectorAuthorizationRequest", { organizationId: ORG, completion: text(31) }, ["string.min_len"]],
  ["CompleteConnectorAuthorizationRequest", { organizationId: ORG, completion: text(129) }, ["string.max_len"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID }, []],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, appRedirectUri: "http://[::1]:1/" }, []],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, appRedirectUri: "http://127.0.0.1:54321/connector/ABCDEFGHIJKLMNOPQRSTUVWX27" }, []],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, appRedirectUri: "http://localhost:8080/connector/x" }, ["string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, appRedirectUri: "http://127.0.0.1:123456/connector/x" }, ["string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, appRedirectUri: "https://127.0.0.1:8080/x" }, ["string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, appRedirectUri: "http://127.0.0.1:8080/x?y=1" }, ["string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, scopes: ["repo:read", "offline_access"] }, []],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, scopes: ["read write"] }, ["string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, scopes: ['say"hi'] }, ["string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, scopes: ["a\\b"] }, ["string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, scopes: [""] }, ["string.min_len", "string.pattern"]],
  ["StartConnectorAuthorizationRequest", { organizationId: ORG, connectorId: ID, scopes: times(51, (i) => `s${i}`) }, ["repeated.max_items"]],
  ["ProbeConnectorRequest", { organizationId: ORG, url: "https://mcp.example.com/sse" }, []],
  ["ProbeConnectorRequest", { organizationId: ORG, url: "http://mcp.example.com/sse" }, ["string.prefix"]],
  ["ProbeConnectorRequest", { organizationId: ORG, url: "https://" + text(2041) }, ["string.max_len"]],
  ["CreateConnectorRequest", { organizationId: ORG, name: "Tracker", url: "https://mcp.example.com", authentication: 3, headers: times(4, (i) => ({ name: `X-Key-${i}`, value: "v" })) }, []],
  ["CreateConnectorRequest", { organizationId: ORG, name: "Tracker", url: "http://mcp.example.com", authentication: 3 }, ["string.prefix"]],
  ["CreateConnectorRequest", { organizationId: ORG, name: "Tracker", url: "https://mcp.example.com", authentication: 0 }, ["enum.not_in"]],
  ["CreateConnectorRequest", { organizationId: ORG, name: "", url: "https://mcp.example.com", authentication: 1, oauthRegistration: 9 }, ["enum.defined_only", "string.min_len"]],
  ["CreateConnectorRequest", { organizationId: ORG, name: "Tracker", url: "https://mcp.example.com", authentication: 3, headers: times(5, (i) => ({ name: `X-Key-${i}`, value: "v" })) }, ["repeated.max_items"]],
  ["CreateConnectorRequest", { organizationId: ORG, name: "Tracker", url: "https://mcp.example.com", authentication: 3, headers: [{ name: "X-Key", value: "a\nb" }] }, ["string.pattern"]],
  ["CreateConnectorRequest", { organizationId: ORG, name: "Tracker", url: "https://mcp.example.com", authentication: 3, headers: [{ name: "X Key", value: "v" }] }, ["string.pattern"]],
  ["ConnectorHeader", { name: "!#$%&'*+-.^_`|~Az09", value: "v" }, []],
  ["ConnectorHeader", { name: text(64), value: text(4096) }, []],
  ["ConnectorHeader", { name: text(65), value: "v" }, ["string.pattern"]],
  ["ConnectorHeader", { name: "X-Key", value: "a\rb" }, ["string.pattern"]],
  ["ConnectorHeader", { name: "", value: "" }, ["string.min_len", "string.pattern"]],
  ["ConnectorHeader", { name: "X-Key", value: text(4097) }, ["string.max_len"]],
  ["GetConnectorListingRequest", { organizationId: ORG, slug: "a" }, []],
  ["GetConnectorListingRequest", { organizationId: ORG, slug: "issue-tracker-2" }, []],
  ["GetConnectorListingRequest", { organizationId: ORG, slug: text(64) }, []],
  ["GetConnectorListingRequest", { organizationId: ORG, slug: text(65) }, ["string.pattern"]],
  ["GetConnectorListingRequest", { organizationId: ORG, slug: "-tracker" }, ["string.pattern"]],
  ["RequestConnectorListingRequest", { organizationId: ORG, slug: "tracker-" }, ["string.pattern"]],
  ["RequestConnectorListingRequest", { organizationId: ORG, slug: "Tracker" }, ["string.pattern"]],
  ["AddConnectorListingRequest", { organizationId: ORG, slug: "tracker", variables: Object.fromEntries(times(8, (i) => [`v${i}`, "x-1"])) }, []],
  ["AddConnectorListingRequest", { organizationId: ORG, slug: "tracker", variables: Object.fromEntries(times(9, (i) => [`v${i}`, "x-1"])) }, ["map.max_pairs"]],
  ["AddConnectorListingRequest", { organizationId: ORG, slug: "tracker", variables: { Workspace: "x" } }, ["string.pattern"]],
  ["AddConnectorListingRequest", { organizationId: ORG, slug: "tracker", variables: { workspace: "a b" } }, ["string.pattern"]],
  ["AddConnectorListingRequest", { organizationId: ORG, slug: "tracker", variables: { workspace: "" } }, ["string.pattern"]],
  ["AddConnectorListingRequest", { organizationId: ORG, slug: "tracker", variables: { ["w" + text(32)]: "x" } }, ["string.pattern"]],
  ["AddConnectorListingRequest", { organizationId: ORG, slug: "tracker", headers: times(5, (i) => ({ name: `X-${i}`, value: "v" })) }, ["repeated.max_items"]],

  // Skills.
  ["GetSkillRequest", { organizationId: ORG, skillId: ID }, []],
  ["GetSkillRequest", { organizationId: ORG, skillId: ID, version: 3 }, []],
  ["GetSkillRequest", { organizationId: ORG, skillId: ID, version: 0 }, ["int32.gt"]],
  ["ImportSkillsRequest", { organizationId: ORG, archive: base64Bytes(4194304) }, []],
  ["ImportSkillsRequest", { organizationId: ORG, archive: base64Bytes(4194305) }, ["bytes.max_len"]],
  ["ImportSkillsRequest", { organizationId: ORG }, ["bytes.min_len"]],
  ["ImportSkillsRequest", { organizationId: ORG, archive: base64Bytes(1), skillName: text(64) }, []],
  ["ImportSkillsRequest", { organizationId: ORG, archive: base64Bytes(1), skillName: text(65) }, ["string.max_len"]],
  ["SkillFile", { path: text(100, "é"), content: text(65536) }, []],
  ["SkillFile", { path: text(201) }, ["string.max_bytes"]],
  ["SkillFile", { path: "" }, ["string.min_len"]],
  ["SkillFile", { path: "SKILL.md", content: text(65537) }, ["string.max_bytes"]],
  ["SkillFile", { path: "SKILL.md", content: text(32768, "é") + "a" }, ["string.max_bytes"]],
  ["CreateSkillRequest", { organizationId: ORG, name: "Invoices", description: "When invoices arrive" }, []],
  ["CreateSkillRequest", { organizationId: ORG, name: text(65), description: "d" }, ["string.max_len"]],
  ["CreateSkillRequest", { organizationId: ORG, name: "Invoices", description: "" }, ["string.min_len"]],
  ["CreateSkillRequest", { organizationId: ORG, name: "Invoices", description: text(1025) }, ["string.max_len"]],
  ["SetSkillPreferenceRequest", { organizationId: ORG, skillId: ID, disabled: true }, []],
  ["DeleteSkillRequest", { organizationId: ORG, skillId: "" }, ["string.uuid_empty"]],

  // Sharing.
  ["ShareableItem", { skillId: ID }, []],
  ["ShareableItem", { cloudSourceId: ID }, []],
  ["ShareableItem", {}, ["required"]],
  ["ShareableItem", { datasetId: "dataset-1" }, ["string.uuid"]],
  ["GetSharingRequest", { organizationId: ORG, item: { datasetId: ID } }, []],
  ["GetSharingRequest", { organizationId: ORG }, ["required"]],
  ["GetSharingRequest", { organizationId: ORG, item: {} }, ["required"]],
  ["Share", { userId: ID, level: 1 }, []],
  ["Share", { groupId: ID, level: 2 }, []],
  ["Share", { level: 1 }, ["required"]],
  ["Share", { userId: ID, level: 3 }, ["enum.in"]],
  ["Share", { userId: ID, level: 0 }, ["enum.in"]],
  ["UpdateSharingRequest", { organizationId: ORG, item: { skillId: ID }, organizationAccess: 1 }, []],
  ["UpdateSharingRequest", { organizationId: ORG, item: { skillId: ID }, organizationAccess: 2, sharedVersion: 5 }, []],
  ["UpdateSharingRequest", { organizationId: ORG, item: { skillId: ID }, organizationAccess: 0 }, ["enum.not_in"]],
  ["UpdateSharingRequest", { organizationId: ORG, organizationAccess: 2 }, ["required"]],
  ["UpdateSharingRequest", { organizationId: ORG, item: { skillId: ID }, organizationAccess: 2, sharedVersion: 0 }, ["int32.gt"]],
  ["UpdateSharingRequest", { organizationId: ORG, item: { skillId: ID }, organizationAccess: 2, shares: times(500, (i) => ({ userId: uuid(i), level: 1 })) }, []],
  ["UpdateSharingRequest", { organizationId: ORG, item: { skillId: ID }, organizationAccess: 2, shares: times(501, (i) => ({ userId: uuid(i), level: 1 })) }, ["repeated.max_items"]],
  ["UpdateSharingRequest", { organizationId: ORG, item: { skillId: ID }, organizationAccess: 2, shares: [{ userId: ID, level: 3 }] }, ["enum.in"]],
];

for (const [name, json, want] of cases) {
  const label = `${name} ${JSON.stringify(json).slice(0, 120)}`;
  test(label, () => {
    const desc = messageDesc(registry, name);
    const message = fromJson(desc, json, { registry });
    const result = validator.validate(desc, message);
    assert.notEqual(result.kind, "error", result.error && String(result.error));
    const got = result.kind === "valid" ? [] : result.violations.map((v) => v.ruleId).sort();
    assert.deepEqual(got, [...want].sort());
  });
}
