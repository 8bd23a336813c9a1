/*
 * Assembles one turn's web tools from the cloud's search and a page fetcher that has HTML
 * converted by the cloud. Searcher and converter share one callback that names the organization,
 * and the toolset's options hold shared pointers to searcher and fetcher, so both outlive the call
 * to WebToolset.
 */
#include "engine/chat/web_tools.h"

#include "agent/language.h"
#include "cloud/convert.h"
#include "cloud/web_search.h"
#include "publichttp/client.h"
#include "web/fetcher.h"
#include "web/toolset.h"

namespace ostrel::engine::chat {

namespace {

class CloudConverter : public web::HTMLConverter {
 public:
  explicit CloudConverter(cloud::Converter converter) : converter_(std::move(converter)) {}
  base::Result<std::vector<std::string>> ConvertHTML(const base::Context& ctx,
                                                     std::string_view html) const override {
    return converter_.ConvertHTML(ctx, html);
  }

 private:
  cloud::Converter converter_;
};

}  // namespace

agent::Toolset WebToolset(std::shared_ptr<account::AccountService> accounts,
                          const std::string& question, std::vector<std::string> user_text) {
  // Holds `accounts` by value, which keeps the service alive, and looks the organization up when
  // called rather than when the toolset is built.
  cloud::Organization current = [accounts](const base::Context& ctx) {
    return accounts->CurrentOrganization(ctx);
  };
  auto searcher = std::make_shared<cloud::WebSearcher>(accounts->cloud(), current);
  auto fetcher = std::make_shared<web::Fetcher>(
      std::make_shared<publichttp::Client>(),
      std::make_shared<CloudConverter>(cloud::Converter(accounts->cloud(), current)));
  return web::Toolset(
      {.search = [searcher](const base::Context& ctx,
                            const cloud::WebQuery& q) { return searcher->Search(ctx, q); },
       .fetcher = std::move(fetcher),
       .language = agent::TextLanguage(question),
       .user_text = std::move(user_text)});
}

}  // namespace ostrel::engine::chat
