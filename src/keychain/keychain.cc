#include "keychain/keychain.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <optional>
#include <utility>

namespace ostrel::keychain {
namespace {

// Matched by attributes only: items written by other versions or tools under the same service
// and account are the same item.
const SecretSchema kSchema = {"org.ostrel.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// The bus carries attribute values as UTF-8 text; anything else would be refused deep inside
// the library (or abort it), so it is refused here.
base::Status CheckName(std::string_view what, std::string_view value) {
  if (value.empty()) return base::Fail("the " + std::string(what) + " is empty");
  if (!g_utf8_validate_len(value.data(), value.size(), nullptr)) {
    return base::Fail("the " + std::string(what) + " is not valid UTF-8 text");
  }
  return {};
}

base::Status CheckNames(std::string_view service, std::string_view account) {
  if (auto s = CheckName("service", service); !s) return s;
  return CheckName("account", account);
}

// A cancellable that is cancelled when the context ends, for the duration of one call.
class Call {
 public:
  explicit Call(const base::Context& ctx) : ctx_(ctx), cancellable_(g_cancellable_new()) {
    sub_ = ctx.OnDone([c = cancellable_] { g_cancellable_cancel(c); });
  }
  ~Call() {
    sub_.Reset();  // the callback may be running; after this it is not
    g_clear_error(&error_);
    g_object_unref(cancellable_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  GError** error() { return &error_; }

  // The failure of the call as an error: the context's end when it was cancelled.
  base::Error Failure(std::string_view phrase) const {
    if (auto err = ctx_.Err(); err && g_cancellable_is_cancelled(cancellable_)) {
      return err->Wrap(phrase);
    }
    std::string message = error_ != nullptr && error_->message != nullptr
                              ? std::string(error_->message)
                              : std::string("unknown failure");
    return base::Error(message).Wrap(phrase);
  }
  bool failed() const { return error_ != nullptr; }

 private:
  const base::Context& ctx_;
  GCancellable* cancellable_;
  GError* error_ = nullptr;
  base::Subscription sub_;
};

std::string Label(std::string_view service, std::string_view account) {
  std::string label(service);
  label += " (";
  label += account;
  label += ")";
  return label;
}

}  // namespace

base::Result<std::string> Read(const base::Context& ctx, std::string_view service,
                               std::string_view account) {
  constexpr std::string_view kPhrase = "read the keychain item";
  if (auto s = CheckNames(service, account); !s) return base::Fail(s.error().Wrap(kPhrase));
  if (auto s = ctx.Check(); !s) return base::Fail(s.error().Wrap(kPhrase));
  const std::string svc(service), acc(account);
  Call call(ctx);
  SecretValue* value =
      secret_password_lookup_binary_sync(&kSchema, call.cancellable(), call.error(), "service",
                                         svc.c_str(), "account", acc.c_str(), nullptr);
  if (call.failed()) {
    if (value != nullptr) secret_value_unref(value);
    return base::Fail(call.Failure(kPhrase));
  }
  if (value == nullptr) return base::Fail(kErrNotFound);
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  std::string secret(data != nullptr ? data : "", data != nullptr ? size : 0);
  secret_value_unref(value);
  return secret;
}

base::Status Write(const base::Context& ctx, std::string_view service, std::string_view account,
                   std::string_view secret) {
  constexpr std::string_view kPhrase = "write the keychain item";
  if (auto s = CheckNames(service, account); !s) return base::Fail(s.error().Wrap(kPhrase));
  if (auto s = ctx.Check(); !s) return base::Fail(s.error().Wrap(kPhrase));
  const std::string svc(service), acc(account);
  // Text secrets are marked as text so other keychain tools show them; any bytes are kept.
  const bool text = g_utf8_validate_len(secret.data(), secret.size(), nullptr);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        text ? "text/plain" : "application/octet-stream");
  Call call(ctx);
  const gboolean stored = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, Label(service, account).c_str(), value,
      call.cancellable(), call.error(), "service", svc.c_str(), "account", acc.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || call.failed()) return base::Fail(call.Failure(kPhrase));
  return {};
}

base::Status Delete(const base::Context& ctx, std::string_view service, std::string_view account) {
  constexpr std::string_view kPhrase = "delete the keychain item";
  if (auto s = CheckNames(service, account); !s) return base::Fail(s.error().Wrap(kPhrase));
  if (auto s = ctx.Check(); !s) return base::Fail(s.error().Wrap(kPhrase));
  const std::string svc(service), acc(account);
  Call call(ctx);
  // False without an error: there was nothing to remove.
  secret_password_clear_sync(&kSchema, call.cancellable(), call.error(), "service", svc.c_str(),
                             "account", acc.c_str(), nullptr);
  if (call.failed()) return base::Fail(call.Failure(kPhrase));
  return {};
}

}  // namespace ostrel::keychain
