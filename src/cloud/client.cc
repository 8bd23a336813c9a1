#include "cloud/client.h"

#include <utility>

namespace ostrel::cloud {
namespace {

// Refuses every call while the cloud's refusal of this engine's version is stored.
class VersionRefusal : public rpc::ClientInterceptor {
 public:
  explicit VersionRefusal(std::function<std::optional<base::Error>()> refusal)
      : refusal_(std::move(refusal)) {}

  base::Result<rpc::MessagePtr> Unary(const base::Context& ctx, rpc::ClientCall&,
                                      const rpc::Message& request,
                                      const rpc::ClientUnaryFunc& next) override {
    if (auto refused = refusal_()) return base::Fail(std::move(*refused));
    return next(ctx, request);
  }

  base::Result<std::unique_ptr<rpc::StreamReaderBase>> ServerStream(
      const base::Context& ctx, rpc::ClientCall&, const rpc::Message& request,
      const rpc::ClientStreamFunc& next) override {
    if (auto refused = refusal_()) return base::Fail(std::move(*refused));
    return next(ctx, request);
  }

 private:
  std::function<std::optional<base::Error>()> refusal_;
};

}  // namespace

Client::Client(ClientOptions options)
    : api_(std::move(options.api)), transport_(std::move(options.transport)) {
  while (api_.ends_with('/')) api_.pop_back();
  if (options.version_refusal) {
    refusal_ = std::make_shared<VersionRefusal>(std::move(options.version_refusal));
  }
}

std::shared_ptr<const rpc::ClientConnection> Client::Connect() const {
  rpc::ClientOptions o;
  o.base_url = api_;
  o.gzip_requests = false;
  o.accept_gzip = true;
  if (refusal_) o.interceptors.push_back(refusal_);
  if (transport_) {
    o.http = transport_->HttpClient();
    o.headers = [transport = transport_](const base::Context& ctx, const rpc::Procedure&,
                                         http::Headers& headers) {
      return transport->AddHeaders(ctx, headers);
    };
  }
  return std::make_shared<const rpc::ClientConnection>(std::move(o));
}

v1::AccountServiceClient Client::Accounts() const { return v1::AccountServiceClient(Connect()); }
v1::OrganizationServiceClient Client::Organizations() const {
  return v1::OrganizationServiceClient(Connect());
}
v1::SkillServiceClient Client::Skills() const { return v1::SkillServiceClient(Connect()); }
v1::BillingServiceClient Client::Billing() const { return v1::BillingServiceClient(Connect()); }
v1::ConnectorServiceClient Client::Connectors() const {
  return v1::ConnectorServiceClient(Connect());
}
v1::SharingServiceClient Client::Sharing() const { return v1::SharingServiceClient(Connect()); }

}  // namespace ostrel::cloud
