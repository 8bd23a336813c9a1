// The one client of the cloud: it hands out a Connect client per cloud service, each over the
// cloud's transport.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/session.h"
#include "cloud/sign_in.h"
#include "http/client.h"
#include "http/headers.h"
#include "ostrel/v1/account_service.connect.h"
#include "ostrel/v1/automation_service.connect.h"
#include "ostrel/v1/billing_service.connect.h"
#include "ostrel/v1/connector_service.connect.h"
#include "ostrel/v1/dataset_service.connect.h"
#include "ostrel/v1/export_service.connect.h"
#include "ostrel/v1/model_catalog_service.connect.h"
#include "ostrel/v1/organization_service.connect.h"
#include "ostrel/v1/sharing_service.connect.h"
#include "ostrel/v1/skill_service.connect.h"
#include "ostrel/v1/training_service.connect.h"
#include "ostrel/v2/cloud_search_service.connect.h"
#include "ostrel/v2/cloud_source_service.connect.h"
#include "ostrel/v2/record_service.connect.h"
#include "ostrel/v2/schedule_run_service.connect.h"
#include "rpc/client.h"

namespace ostrel::cloud {

// What carries every cloud call: the HTTP client and the headers of the signed-in session. The
// bearer transport of the sign-in implements it.
class Transport {
 public:
  virtual ~Transport() = default;
  // The HTTP client under every cloud call (shared, so connections are reused).
  virtual std::shared_ptr<http::Client> HttpClient() const = 0;
  // Adds the session's headers to one request ("Authorization", "Ostrel-Desktop-Version", and
  // "Ostrel-Organization" under a context marked with an organization). An error fails the
  // call before anything is sent.
  virtual base::Status AddHeaders(const base::Context& ctx, http::Headers& headers) const = 0;
};

struct ClientOptions {
  // The configured API address, such as "https://api.example.com"; a trailing "/" is dropped.
  std::string api;
  std::shared_ptr<const Transport> transport;
  // A refusal of this engine's version known from elsewhere: while it gives one, every call
  // fails with it, unsent. Empty: only the client's own remembered refusal counts.
  std::function<std::optional<base::Error>()> version_refusal;
};

// The arguments of New.
struct Options {
  // Base address of the cloud API.
  std::string api;
  // A token source of its own; without it the client signs in with the issuer.
  std::shared_ptr<Credentials> credentials;
  // OpenID Connect issuer address, OAuth client id and the store of the refresh token: all
  // required without `credentials`.
  std::string issuer;
  std::string client_id;
  std::shared_ptr<TokenStore> store;
  // Sent as "Ostrel-Desktop-Version" when not empty.
  std::string desktop_version;
  // Time of the access tokens' expiry.
  std::shared_ptr<base::Clock> clock = base::Clock::Real();
};

// A cloud call's error that starts this text, with code FailedPrecondition, is the cloud's
// refusal of this engine's version.
inline constexpr std::string_view kUnsupportedVersionPrefix = "unsupported_version:";

// The client has a token source of its own and so no sign-in to start or end.
inline constexpr base::ErrorKind kErrNoSignIn{"this client has its own credentials and no sign-in"};

// A child of `ctx` under which every cloud call carries "Ostrel-Organization" (none when `id`
// is empty).
base::Context WithOrganization(const base::Context& ctx, std::string id);

class Client;

namespace detail {
// The version refusal remembered for the life of the process.
struct RememberedRefusal {
  std::mutex mu;  // guards text
  std::optional<std::string> text;
};
}  // namespace detail

// The client of the cloud; the credentials or the sign-in session of `options`. No network
// call is made.
base::Result<Client> New(Options options);

// Copies share one transport, one session and one remembered version refusal.
class Client {
 public:
  explicit Client(ClientOptions options);

  // Each accessor gives the client of its service over Connect(); none makes a call or can
  // fail.
  v1::AccountServiceClient Accounts() const;
  v1::OrganizationServiceClient Organizations() const;
  v1::SkillServiceClient Skills() const;
  v1::BillingServiceClient Billing() const;
  v1::ConnectorServiceClient Connectors() const;
  v1::SharingServiceClient Sharing() const;
  v2::RecordServiceClient Records() const;
  v2::ScheduleRunServiceClient ScheduleRuns() const;
  v2::CloudSearchServiceClient CloudSearch() const;
  v2::CloudSourceServiceClient CloudSources() const;
  // Studio: datasets with their files, labels, annotations and versions; exports; work done by
  // models; training; the model catalog.
  v1::DatasetServiceClient Datasets() const;
  v1::ExportServiceClient Exports() const;
  v1::AutomationServiceClient Automation() const;
  v1::TrainingServiceClient Training() const;
  v1::ModelCatalogServiceClient Models() const;

  // The Connect client for the cloud: binary messages, requests sent uncompressed, gzip
  // accepted in answers, the transport's headers, and the version check in front. Made once
  // and shared by every call (a turn makes several).
  std::shared_ptr<const rpc::ClientConnection> Connect() const;
  // The same, with `inner` run after the version check and the headers, just before the
  // request goes to the transport.
  std::shared_ptr<const rpc::ClientConnection> Connect(
      std::shared_ptr<rpc::ClientInterceptor> inner) const;

  // Asks the transport for a call's headers now, a token first, so that a sign-in problem is
  // found before anything is sent; nothing is sent.
  base::Status Authorize(const base::Context& ctx) const;
  // The transport's headers of one plain HTTP request to the cloud (a token first).
  base::Status AddHeaders(const base::Context& ctx, http::Headers& headers) const;
  // The HTTP client under every cloud call; null without a transport.
  std::shared_ptr<http::Client> Http() const;

  // Whether a refresh token is held; true for a client with credentials of its own.
  bool SignedIn(const base::Context& ctx) const;
  // The person's sign-in through the browser (see cloud::SignIn): `open` receives the address
  // to open. kErrNoSignIn for a client with credentials of its own.
  base::Status SignIn(const base::Context& ctx, const OpenAddress& open) const;
  // Revokes and forgets the sign-in; kErrNoSignIn for a client with credentials of its own.
  base::Status SignOut(const base::Context& ctx) const;
  // The sign-in session; null for a client with credentials of its own.
  const std::shared_ptr<Session>& session() const { return session_; }

  // The cloud's remembered refusal of this engine's version: FailedPrecondition with the
  // cloud's text; nullopt while the cloud has not refused it.
  std::optional<base::Error> UnsupportedVersion() const;

  const std::string& api() const { return api_; }

 private:
  friend base::Result<Client> New(Options options);

  std::string api_;
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<detail::RememberedRefusal> refusal_ =
      std::make_shared<detail::RememberedRefusal>();
  std::shared_ptr<rpc::ClientInterceptor> check_version_;
  std::shared_ptr<const rpc::ClientConnection> connection_;  // Connect()'s
};

}  // namespace ostrel::cloud
