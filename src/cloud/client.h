// The one client of the cloud: it hands out a Connect client per cloud service, each over the
// cloud's transport.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/headers.h"
#include "ostrel/v1/account_service.connect.h"
#include "ostrel/v1/billing_service.connect.h"
#include "ostrel/v1/connector_service.connect.h"
#include "ostrel/v1/organization_service.connect.h"
#include "ostrel/v1/sharing_service.connect.h"
#include "ostrel/v1/skill_service.connect.h"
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
  // The cloud's refusal of this engine's version while one is stored: every call then fails
  // with it, unsent. Empty: never refused.
  std::function<std::optional<base::Error>()> version_refusal;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // Each accessor makes a new Connect client for its service; none makes a call or can fail.
  v1::AccountServiceClient Accounts() const;
  v1::OrganizationServiceClient Organizations() const;
  v1::SkillServiceClient Skills() const;
  v1::BillingServiceClient Billing() const;
  v1::ConnectorServiceClient Connectors() const;
  v1::SharingServiceClient Sharing() const;

  const std::string& api() const { return api_; }

 private:
  // One Connect client for the cloud: binary messages, requests sent uncompressed, gzip
  // accepted in answers, the transport's headers, and the version refusal in front.
  std::shared_ptr<const rpc::ClientConnection> Connect() const;

  std::string api_;
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<rpc::ClientInterceptor> refusal_;
};

}  // namespace ostrel::cloud
