/*
 * Builds the cloud client and the path that its calls take. New turns the given credentials, or a
 * Session loaded from the store, into a Bearer transport. Client wraps that transport in a
 * CheckVersion interceptor, through which the calls of its service stubs pass. Once the cloud
 * refuses this engine's version, the message is kept in a mutex-guarded record shared by the
 * interceptor and its streams, and later calls fail locally with it.
 */
#include "cloud/client.h"

#include <utility>

namespace ostrel::cloud {
namespace {

// Private to this file: WithOrganization writes it and Bearer reads it.
const base::ContextKey<std::string> kOrganizationKey;

// Remembers a refusal of this engine's version among a call's errors.
void Notice(detail::RememberedRefusal& refusal, const base::Error& error) {
  const base::Error* rpc = error.FindRpc();
  // Other codes and errors without an RPC part are ignored, so an ordinary failure does not block
  // later calls.
  if (rpc == nullptr || rpc->code() != base::Code::kFailedPrecondition) return;
  const std::string& message = rpc->rpc_message();
  if (message.size() < 20 || !message.starts_with(kUnsupportedVersionPrefix)) return;
  std::lock_guard lock(refusal.mu);
  // Calls already under way when the first refusal arrives can still get here; the latest text
  // replaces the earlier one.
  refusal.text = message;
}

// A server stream whose every error is looked at for a version refusal.
class VersionCheckedStream : public rpc::StreamReaderBase {
 public:
  VersionCheckedStream(std::unique_ptr<rpc::StreamReaderBase> stream,
                       std::shared_ptr<detail::RememberedRefusal> refusal)
      : stream_(std::move(stream)), refusal_(std::move(refusal)) {}

  bool Next(rpc::Message* out) override {
    if (stream_->Next(out)) return true;
    // Next returns false both at the end and on an error, so the status decides. A refusal that
    // comes after the stream has opened is seen only here.
    if (!stream_->status()) Notice(*refusal_, stream_->status().error());
    return false;
  }
  const base::Status& status() const override { return stream_->status(); }
  const http::Headers& headers() const override { return stream_->headers(); }
  const http::Headers& trailers() const override { return stream_->trailers(); }

 private:
  std::unique_ptr<rpc::StreamReaderBase> stream_;
  // Shared ownership, so a stream that outlives the client still has a record to write to.
  std::shared_ptr<detail::RememberedRefusal> refusal_;
};

// The one interceptor of every cloud call: a remembered (or otherwise known) refusal fails the
// call before anything is sent, not even a token refresh; otherwise the transport's headers go
// on, and the cloud's refusal of this version is noticed in the call's errors.
class CheckVersion : public rpc::ClientInterceptor {
 public:
  CheckVersion(std::shared_ptr<detail::RememberedRefusal> refusal,
               std::function<std::optional<base::Error>()> known,
               std::shared_ptr<const Transport> transport)
      : refusal_(std::move(refusal)), known_(std::move(known)), transport_(std::move(transport)) {}

  base::Result<rpc::MessagePtr> Unary(const base::Context& ctx, rpc::ClientCall& call,
                                      const rpc::Message& request,
                                      const rpc::ClientUnaryFunc& next) override {
    // A failure here returns before `next`, so the request is not passed on.
    if (auto s = Prepare(ctx, call); !s) return base::Fail(std::move(s.error()));
    auto r = next(ctx, request);
    // The error is only looked at: the call that is refused first still returns the cloud's own
    // error.
    if (!r) Notice(*refusal_, r.error());
    return r;
  }

  base::Result<std::unique_ptr<rpc::StreamReaderBase>> ServerStream(
      const base::Context& ctx, rpc::ClientCall& call, const rpc::Message& request,
      const rpc::ClientStreamFunc& next) override {
    if (auto s = Prepare(ctx, call); !s) return base::Fail(std::move(s.error()));
    auto r = next(ctx, request);
    if (!r) {
      Notice(*refusal_, r.error());
      return r;
    }
    // Wrapped because an opened stream can still fail later, when this method has long returned.
    return std::unique_ptr<rpc::StreamReaderBase>(
        std::make_unique<VersionCheckedStream>(std::move(*r), refusal_));
  }

 private:
  // The order matters: the remembered refusal comes first, then the one known to the caller, and
  // headers last, since getting a token may cost a refresh.
  base::Status Prepare(const base::Context& ctx, rpc::ClientCall& call) const {
    {
      // Held only for this block, so `known_` runs without the lock and may itself call
      // UnsupportedVersion, which takes the same mutex.
      std::lock_guard lock(refusal_->mu);
      if (refusal_->text) {
        return base::Fail(base::Error::Rpc(base::Code::kFailedPrecondition, *refusal_->text));
      }
    }
    if (known_) {
      if (auto refused = known_()) return base::Fail(std::move(*refused));
    }
    if (transport_) return transport_->AddHeaders(ctx, call.request_headers);
    return {};
  }

  std::shared_ptr<detail::RememberedRefusal> refusal_;
  std::function<std::optional<base::Error>()> known_;
  std::shared_ptr<const Transport> transport_;
};

// The transport of every cloud call: the access token, the engine's version and, under
// WithOrganization, the organization.
class Bearer : public Transport {
 public:
  Bearer(std::shared_ptr<Credentials> credentials, std::string desktop_version,
         std::shared_ptr<http::Client> http)
      : credentials_(std::move(credentials)),
        desktop_version_(std::move(desktop_version)),
        http_(std::move(http)) {}

  std::shared_ptr<http::Client> HttpClient() const override { return http_; }

  base::Status AddHeaders(const base::Context& ctx, http::Headers& headers) const override {
    auto token = credentials_->Token(ctx);
    // Without a token the call fails here; it is not sent without authorization.
    if (!token) return base::Fail(std::move(token.error()));
    headers.Set("Authorization", "Bearer " + *token);
    if (!desktop_version_.empty()) headers.Set("Ostrel-Desktop-Version", desktop_version_);
    // An empty id counts as none, so the header is left out.
    if (const std::string* org = ctx.Value(kOrganizationKey); org != nullptr && !org->empty()) {
      headers.Set("Ostrel-Organization", *org);
    }
    return {};
  }

 private:
  std::shared_ptr<Credentials> credentials_;
  std::string desktop_version_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace

// The id takes effect only through Bearer; a client built with another Transport gets no
// organization header from this code.
base::Context WithOrganization(const base::Context& ctx, std::string id) {
  return base::WithValue(ctx, kOrganizationKey, std::move(id));
}

base::Result<Client> New(Options options) {
  if (options.api.empty()) return base::Fail("cloud.New: API is required");
  // One HTTP client for the cloud and its issuer: the process-wide proxy choice applies and
  // connections are pooled.
  auto http = std::make_shared<http::Client>();
  // Given credentials take precedence: the issuer, client id and store are then not looked at.
  std::shared_ptr<Credentials> credentials = options.credentials;
  // Stays null when credentials are given. Client tells the two cases apart by this: sign-in and
  // sign-out are then refused, and SignedIn answers true.
  std::shared_ptr<Session> session;
  if (!credentials) {
    if (options.issuer.empty() || options.client_id.empty() || !options.store) {
      return base::Fail("cloud.New: Issuer, ClientID, and Store are required without Credentials");
    }
    auto saved = options.store->Load();
    if (!saved) return base::Fail(saved.error().Wrap("load the sign-in"));
    session = std::make_shared<Session>(options.issuer, options.client_id, options.store,
                                        std::move(*saved), http, options.clock);
    // One object plays both parts: it gives Bearer its tokens and carries out sign-in and
    // sign-out, so a new sign-in reaches later calls without rebuilding the client.
    credentials = session;
  }
  Client client({.api = std::move(options.api),
                 .transport = std::make_shared<Bearer>(std::move(credentials),
                                                       std::move(options.desktop_version), http)});
  // Set after construction, because ClientOptions carries only a transport and the constructor
  // knows nothing of sessions.
  client.session_ = std::move(session);
  return client;
}

Client::Client(ClientOptions options)
    : api_(std::move(options.api)), transport_(std::move(options.transport)) {
  while (api_.ends_with('/')) api_.pop_back();
  // Must follow the setting of transport_, which it copies, and precede Connect, which puts it
  // into the connection's options.
  check_version_ =
      std::make_shared<CheckVersion>(refusal_, std::move(options.version_refusal), transport_);
  connection_ = Connect(nullptr);
}

// Returns the connection built in the constructor, so repeated calls share it; the overload below
// makes a new one each time.
std::shared_ptr<const rpc::ClientConnection> Client::Connect() const { return connection_; }

std::shared_ptr<const rpc::ClientConnection> Client::Connect(
    std::shared_ptr<rpc::ClientInterceptor> inner) const {
  rpc::ClientOptions o;
  o.base_url = api_;
  o.gzip_requests = false;
  o.accept_gzip = true;
  // Added before `inner`, so a connection with a caller's interceptor has the version check as
  // well.
  o.interceptors.push_back(check_version_);
  if (inner) o.interceptors.push_back(std::move(inner));
  // Taken from the transport so that connections made here share its HTTP client; without a
  // transport the option keeps its default.
  if (transport_) o.http = transport_->HttpClient();
  return std::make_shared<const rpc::ClientConnection>(std::move(o));
}

// Adds the headers to a throwaway set, which gets a token and reports any failure without making
// an RPC. It does not look at a remembered version refusal.
base::Status Client::Authorize(const base::Context& ctx) const {
  http::Headers scratch;
  return AddHeaders(ctx, scratch);
}

base::Status Client::AddHeaders(const base::Context& ctx, http::Headers& headers) const {
  if (!transport_) return {};
  return transport_->AddHeaders(ctx, headers);
}

std::shared_ptr<http::Client> Client::Http() const {
  // Null without a transport, so callers have to allow for that.
  return transport_ ? transport_->HttpClient() : nullptr;
}

bool Client::SignedIn(const base::Context& ctx) const {
  // Without a session the credentials are the caller's own business, and the answer is true
  // without asking them.
  return session_ ? session_->SignedIn(ctx) : true;
}

base::Status Client::SignIn(const base::Context& ctx, const OpenAddress& open) const {
  if (!session_) return base::Fail(kErrNoSignIn);
  // Qualified because the plain name would find this member function, not the free one.
  return cloud::SignIn(session_, ctx, open);
}

base::Status Client::SignOut(const base::Context& ctx) const {
  if (!session_) return base::Fail(kErrNoSignIn);
  return session_->SignOut(ctx);
}

// Reports only a refusal noticed in an earlier call; one that the `version_refusal` callback would
// give is not included.
std::optional<base::Error> Client::UnsupportedVersion() const {
  std::lock_guard lock(refusal_->mu);
  if (!refusal_->text) return std::nullopt;
  return base::Error::Rpc(base::Code::kFailedPrecondition, *refusal_->text);
}

// This and the accessors below put a new stub on the one shared connection, so their calls all
// pass through CheckVersion.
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
// The v2 stubs use the same connection as the v1 ones, so a version refusal met by either stops
// both.
v2::RecordServiceClient Client::Records() const { return v2::RecordServiceClient(Connect()); }
v2::ScheduleRunServiceClient Client::ScheduleRuns() const {
  return v2::ScheduleRunServiceClient(Connect());
}
v2::CloudSearchServiceClient Client::CloudSearch() const {
  return v2::CloudSearchServiceClient(Connect());
}
v2::CloudSourceServiceClient Client::CloudSources() const {
  return v2::CloudSourceServiceClient(Connect());
}
v1::DatasetServiceClient Client::Datasets() const { return v1::DatasetServiceClient(Connect()); }
v1::ExportServiceClient Client::Exports() const { return v1::ExportServiceClient(Connect()); }
v1::AutomationServiceClient Client::Automation() const {
  return v1::AutomationServiceClient(Connect());
}
v1::TrainingServiceClient Client::Training() const { return v1::TrainingServiceClient(Connect()); }
v1::ModelCatalogServiceClient Client::Models() const {
  return v1::ModelCatalogServiceClient(Connect());
}

}  // namespace ostrel::cloud
