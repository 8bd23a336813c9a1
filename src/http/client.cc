#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/unix_transport.h"

namespace ostrel::http {

namespace {

// A stream pauses the transfer when this much of its body waits unread.
constexpr size_t kPauseBytes = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::mutex chooser_mu;  // guards chooser
std::shared_ptr<const ProxyChooser> chooser;

std::shared_ptr<const ProxyChooser> DefaultChooser() {
  std::lock_guard lock(chooser_mu);
  return chooser;
}

struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The request's header list, built in place for every transfer so that the buffers' room is
  // kept from one transfer to the next: curl_slist_append would cost two blocks per line.
  // libcurl only reads the list, and only while the transfer runs.
  std::string header_text;
  std::vector<curl_slist> header_nodes;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

namespace detail {
struct ClientImpl {
  ClientOptions options;
  // The plain requests of a Unix-socket client (null for any other).
  std::unique_ptr<UnixTransport> unix;
  std::mutex pool_mu;  // guards pool
  // Shared so that a cancellation callback still running on another thread keeps its handle.
  std::vector<std::shared_ptr<Handle>> pool;

  std::shared_ptr<Handle> Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        auto h = std::move(pool.back());
        pool.pop_back();
        return h;
      }
    }
    auto h = std::make_shared<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }

  void Give(std::shared_ptr<Handle> h) {
    std::lock_guard lock(pool_mu);
    if (pool.size() < 64) pool.push_back(std::move(h));
  }
};
}  // namespace detail

namespace {

class Transfer : public ResponseStream {
 public:
  Transfer(std::shared_ptr<detail::ClientImpl> impl, const base::Context& ctx, bool streaming)
      : impl_(std::move(impl)), ctx_(ctx), streaming_(streaming) {}

  ~Transfer() override {
    wake_.Reset();
    if (h_) {
      // A stream left before its end (a caller that had what it wanted) takes in what already
      // arrived: when that ends the body, the connection is kept for the next request, where a
      // transfer removed unfinished closes it.
      if (added_ && !done_ && head_done_ && !paused_ && !ctx_.Done()) TakeArrived();
      if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
      // A handle whose set-up failed is dropped, not pooled.
      if (h_->multi && h_->easy) {
        curl_easy_reset(h_->easy);
        impl_->Give(std::move(h_));
      }
    }
    if (resolve_list_) curl_slist_free_all(resolve_list_);
  }

  // Starts the request. `body` is sent in place of req.body when given (a stream keeps the
  // body it was handed); otherwise req.body is sent from where it is, and must outlive the
  // transfer.
  base::Status Start(const ClientRequest& req, std::optional<std::string> body = std::nullopt) {
    if (auto s = ctx_.Check(); !s) return s;
    const ClientOptions& o = impl_->options;
    h_ = impl_->Take();
    if (!h_->multi || !h_->easy) return base::Fail(base::Error(kTransportFailed, "curl init"));
    CURL* e = h_->easy;
    limit_ = req.max_response_bytes.value_or(o.max_response_bytes);
    if (body) body_ = std::move(*body);
    const std::string& post = body ? body_ : req.body;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.body_source) {
      source_ = *req.body_source;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source_->size));
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, post.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.size()));
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, HeaderList(req.headers));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    if (!o.unix_socket.empty())
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    const std::optional<std::string>& proxy = req.proxy ? req.proxy : o.proxy;
    if (proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
    } else if (o.unix_socket.empty()) {
      if (auto choose = DefaultChooser()) {
        // The choice is final: "" keeps the proxy environment variables out, and so does an
        // empty exception list (libcurl copies both texts).
        curl_easy_setopt(e, CURLOPT_PROXY, (*choose)(ctx_, req.url).c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        if (auto s = ctx_.Check(); !s) return s;
      }
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
    if (o.connect_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    }
    if (req.accept_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!o.protocols.empty()) {
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str());
    }
    if (o.min_tls12) curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (o.keepalive.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive.count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive.count()));
    }
    if (o.max_idle.count() > 0) {
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.max_idle.count()));
    }
    for (const std::string& entry : req.resolve) {
      resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
    }
    if (resolve_list_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list_);
    request_check_ = req.dial_check;
    if (o.dial_check || request_check_) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
    started_ = std::chrono::steady_clock::now();
    if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) {
      return base::Fail(base::Error(kTransportFailed, "curl: cannot start the transfer"));
    }
    added_ = true;
    // The callback may run on the cancelling thread after the subscription is gone.
    wake_ = ctx_.OnDone([h = std::weak_ptr<Handle>(h_)] {
      if (auto handle = h.lock()) curl_multi_wakeup(handle->multi);
    });
    return {};
  }

  // The request's header lines as a list in the handle's buffers: each line NUL-ended in one
  // text, one node per line. "Expect:" keeps libcurl from waiting for a 100 Continue, and an
  // empty Content-Type from adding its form type to a body sent without one.
  curl_slist* HeaderList(const Headers& headers) {
    static constexpr std::string_view kExpect = "Expect:", kNoType = "Content-Type:";
    std::string& text = h_->header_text;
    std::vector<curl_slist>& nodes = h_->header_nodes;
    size_t size = kExpect.size() + kNoType.size() + 2;
    for (const auto& [name, value] : headers) size += name.size() + value.size() + 3;
    text.clear();
    text.reserve(size);  // the lines do not move once placed
    nodes.clear();
    auto add = [&](std::string_view name, std::string_view sep, std::string_view value) {
      nodes.push_back({text.data() + text.size(), nullptr});
      text.append(name).append(sep).append(value).push_back('\0');
    };
    bool has_type = false;
    for (const auto& [name, value] : headers) {
      if (NameEquals(name, "Content-Type")) has_type = true;
      add(name, ": ", value);
    }
    add(kExpect, "", "");
    if (!has_type) add(kNoType, "", "");
    // The nodes are linked once they stopped moving.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    return nodes.data();
  }

  // Drives the transfer until ready() holds or it ends.
  template <typename Ready>
  base::Status Pump(Ready ready) {
    while (!ready() && !done_) {
      if (ctx_.Done()) return base::Fail(*ctx_.Err());
      int running = 0;
      if (curl_multi_perform(h_->multi, &running) != CURLM_OK) {
        return base::Fail(base::Error(kTransportFailed, "curl: the transfer failed"));
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || done_) break;
      curl_multi_poll(h_->multi, nullptr, 0, 1000, nullptr);
    }
    return {};
  }

  // One round of the transfer without waiting: what the connection holds is read.
  void TakeArrived() {
    int running = 0;
    if (curl_multi_perform(h_->multi, &running) != CURLM_OK) return;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
      if (m->msg == CURLMSG_DONE) done_ = true;
    }
  }

  // The transfer's failure, once it ended with one.
  base::Status Outcome() const {
    if (!done_ || result_ == CURLE_OK) return {};
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    if (too_large_) {
      return base::Fail(base::Error(
          kBodyTooLarge, "http: response body exceeds " + std::to_string(limit_) + " bytes"));
    }
    if (read_error_) return base::Fail(read_error_->Wrap("http: read the request body"));
    if (head_timed_out_) {
      return base::Fail(base::Error(
          kTransportFailed, "http: no response head within " +
                                std::to_string(impl_->options.head_timeout.count()) + " ms"));
    }
    if (dial_error_) return base::Fail(detail::DialRefused(*dial_error_));
    base::Error error(kTransportFailed,
                      "http: " + std::string(error_[0] ? error_ : curl_easy_strerror(result_)));
    // libcurl counts the request bytes that the connection took; none means the peer saw
    // nothing of this request.
    long sent = 0;
    if (curl_easy_getinfo(h_->easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0) {
      error = error.CausedBy(base::Error(kNothingSent));
    }
    return base::Fail(std::move(error));
  }

  base::Status WaitHead() {
    if (auto s = Pump([this] { return head_done_; }); !s) return s;
    if (!head_done_) {
      if (auto s = Outcome(); !s) return s;
      return base::Fail(base::Error(kTransportFailed, "http: no response"));
    }
    return {};
  }

  base::Status WaitEnd() {
    if (auto s = Pump([] { return false; }); !s) return s;
    return Outcome();
  }

  std::string TakeBody() { return std::move(pending_); }

  int status() const override { return status_; }
  const std::string& reason() const override { return reason_; }
  const Headers& headers() const override { return headers_; }

  base::Result<size_t> ReadSome(std::string& out) override {
    if (pending_.empty() && !done_) {
      if (paused_) {
        paused_ = false;
        curl_easy_pause(h_->easy, CURLPAUSE_CONT);
      }
      if (auto s = Pump([this] { return !pending_.empty(); }); !s) return base::Fail(s.error());
    }
    if (!pending_.empty()) {
      size_t n = pending_.size();
      out.append(pending_);
      pending_.clear();
      return n;
    }
    if (auto s = Outcome(); !s) return base::Fail(s.error());
    return 0;
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->headers_.clear();
      t->head_done_ = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), code);
        t->status_ = code;
        auto sp2 = rest.find(' ');
        t->reason_ = sp2 == std::string_view::npos ? "" : std::string(Trim(rest.substr(sp2 + 1)));
      }
      return size * n;
    }
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      if (t->status_ >= 200) t->head_done_ = true;
      return size * n;
    }
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      t->headers_.Add(std::string(Trim(trimmed.substr(0, colon))),
                      std::string(Trim(trimmed.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->received_ + len > t->limit_) {
      t->too_large_ = true;
      return 0;
    }
    if (t->streaming_ && t->pending_.size() >= kPauseBytes) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->received_ += len;
    t->pending_.append(data, len);
    return len;
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const BodySource& src = *t->source_;
    if (t->offset_ >= src.size) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, src.size - t->offset_));
    auto got = src.read(out, want, t->offset_);
    if (!got || *got == 0 || *got > want) {
      t->read_error_ = got ? base::Error("the body ended before its size") : got.error();
      return CURL_READFUNC_ABORT;
    }
    t->offset_ += *got;
    return *got;
  }

  static int OnSeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->source_->size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->offset_ = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    if (t->ctx_.Done()) return 1;
    auto head_timeout = t->impl_->options.head_timeout;
    if (head_timeout.count() > 0 && !t->head_done_) {
      // The request goes out once the connection is ready: the head's time starts there.
      curl_off_t ready_us = 0;
      if (curl_easy_getinfo(t->h_->easy, CURLINFO_PRETRANSFER_TIME_T, &ready_us) == CURLE_OK &&
          ready_us > 0) {
        auto waited =
            std::chrono::steady_clock::now() - t->started_ - std::chrono::microseconds(ready_us);
        if (waited > head_timeout) {
          t->head_timed_out_ = true;
          return 1;
        }
      }
    }
    return 0;
  }

  static curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(p);
    for (const DialCheck* check : {&t->impl_->options.dial_check, &t->request_check_}) {
      if (!*check) continue;
      if (auto s = (*check)(&addr->addr, addr->addrlen); !s) {
        t->dial_error_ = s.error();
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  std::shared_ptr<detail::ClientImpl> impl_;
  base::Context ctx_;
  bool streaming_;
  std::shared_ptr<Handle> h_;
  bool added_ = false;
  base::Subscription wake_;
  curl_slist* resolve_list_ = nullptr;
  DialCheck request_check_;
  std::chrono::steady_clock::time_point started_;
  bool head_timed_out_ = false;
  std::string body_;
  std::optional<BodySource> source_;
  uint64_t offset_ = 0;  // of the next byte of source_ to send
  std::optional<base::Error> read_error_;
  char error_[CURL_ERROR_SIZE] = {};
  size_t limit_ = 0;
  size_t received_ = 0;
  bool too_large_ = false;
  bool paused_ = false;
  std::optional<base::Error> dial_error_;
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  bool head_done_ = false;
  std::string pending_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

void SetDefaultProxyChooser(ProxyChooser next) {
  std::shared_ptr<const ProxyChooser> shared;
  if (next) shared = std::make_shared<const ProxyChooser>(std::move(next));
  {
    std::lock_guard lock(chooser_mu);
    chooser.swap(shared);
  }
  // The previous chooser ends here, outside the lock (requests in flight keep their own copy).
}

Client::Client(ClientOptions options) : impl_(std::make_shared<detail::ClientImpl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  if (!impl_->options.unix_socket.empty()) {
    impl_->unix = std::make_unique<detail::UnixTransport>(impl_->options);
  }
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

base::Result<ClientResponse> Client::Do(const base::Context& ctx, const ClientRequest& req) {
  if (impl_->unix && detail::UnixTransport::Takes(impl_->options, req)) {
    return impl_->unix->Do(ctx, req);
  }
  Transfer t(impl_, ctx, false);
  if (auto s = t.Start(req); !s) return base::Fail(s.error());
  if (auto s = t.WaitEnd(); !s) return base::Fail(s.error());
  ClientResponse resp;
  resp.status = t.status();
  resp.reason = t.reason();
  resp.headers = t.headers();
  resp.body = t.TakeBody();
  return resp;
}

base::Result<std::unique_ptr<ResponseStream>> Client::Stream(const base::Context& ctx,
                                                             const ClientRequest& req) {
  return StartStream(ctx, req, req.body);
}

base::Result<std::unique_ptr<ResponseStream>> Client::Stream(const base::Context& ctx,
                                                             ClientRequest&& req) {
  std::string body = std::move(req.body);
  return StartStream(ctx, req, std::move(body));
}

base::Result<std::unique_ptr<ResponseStream>> Client::StartStream(const base::Context& ctx,
                                                                  const ClientRequest& req,
                                                                  std::string body) {
  auto t = std::make_unique<Transfer>(impl_, ctx, true);
  if (auto s = t->Start(req, std::move(body)); !s) return base::Fail(s.error());
  if (auto s = t->WaitHead(); !s) return base::Fail(s.error());
  return std::unique_ptr<ResponseStream>(std::move(t));
}

}  // namespace ostrel::http
