/*
 * Exercises the client at three levels: the guarded transport with made-up resolvers, the system
 * resolver on loopback names, and the redirect loop of Client::Get against LoopbackSites. Counters
 * in the fake resolvers and the list of pages seen by the site show not only that a request was
 * refused but how far it got before that. The loopback tests use that site's own transport,
 * because the guarded one would refuse a loopback address.
 */
#include "publichttp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "publichttp/loopback_site_test.h"

namespace ostrel::publichttp {
namespace {

using testing::LoopbackSites;
using testing::SiteAnswer;

base::Context Ctx() { return base::Context::Background(); }

// Dereferences the parse result unchecked, so it is meant for literals known to parse.
boost::urls::url URL(const char* text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

SiteAnswer Redirect(const std::string& to) {
  SiteAnswer a{.status = 302};
  a.headers.Add("Location", to);
  return a;
}

// Relies on ReadSome adding to `out` and giving 0 at the end. A read error also ends the loop, so
// a broken body shows up as a mismatch in the caller's comparison.
std::string ReadAll(http::ResponseStream& s) {
  std::string out;
  while (true) {
    auto n = s.ReadSome(out);
    if (!n || *n == 0) break;
  }
  return out;
}

// The resolver offers a private, a loopback and a link-local address, so the search for a public
// one runs through the whole list and finds none. One lookup shows that the refusal is not
// retried.
TEST(GuardedTransportTest, RefusesWithoutDiallingWhenNoResolvedAddressIsPublic) {
  std::atomic<int> lookups{0};
  auto transport = GuardedTransport([&](const base::Context&, const std::string& host) {
    ++lookups;
    EXPECT_EQ(host, "internal.example");
    return base::Result<std::vector<std::vector<uint8_t>>>(
        std::vector<std::vector<uint8_t>>{{10, 0, 0, 5}, {127, 0, 0, 1}, {169, 254, 169, 254}});
  });
  Client client(transport);
  auto got = client.Get(Ctx(), URL("https://internal.example/"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrRejected)) << got.error().Message();
  EXPECT_EQ(lookups.load(), 1);
}

// The resolver would give a public address, so only the port can cause the refusal, and zero
// lookups prove that the port is tested first. RoundTrip is called directly to leave Client::Get
// out of it.
TEST(GuardedTransportTest, APortOtherThan443IsRefusedBeforeAnyLookup) {
  std::atomic<int> lookups{0};
  auto transport = GuardedTransport([&](const base::Context&, const std::string&) {
    ++lookups;
    return base::Result<std::vector<std::vector<uint8_t>>>(
        std::vector<std::vector<uint8_t>>{{8, 8, 8, 8}});
  });
  http::ClientRequest req;
  req.url = "https://example.com:8443/";
  auto got = transport->RoundTrip(Ctx(), req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrRejected));
  EXPECT_EQ(lookups.load(), 0);
}

// A name that does not resolve must stay distinguishable from a forbidden destination. The message
// is searched for a part because Get puts the URL in front of it.
TEST(GuardedTransportTest, AFailedLookupIsNotARefusal) {
  auto transport = GuardedTransport([](const base::Context&, const std::string&) {
    return base::Result<std::vector<std::vector<uint8_t>>>(base::Fail("no such host"));
  });
  Client client(transport);
  auto got = client.Get(Ctx(), URL("https://nowhere.example/"), {});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(kErrRejected));
  EXPECT_NE(got.error().Message().find("resolve host: no such host"), std::string::npos)
      << got.error().Message();
}

TEST(SystemResolverTest, LiteralsResolveToThemselvesAndLocalhostToLoopback) {
  Resolver resolve = SystemResolver();
  auto v4 = resolve(Ctx(), "127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().Message();
  // Exactly one entry is expected, which would fail if the resolver repeated an address.
  EXPECT_EQ(*v4, (std::vector<std::vector<uint8_t>>{{127, 0, 0, 1}}));
  // The forms an address parser keeps as names still reach loopback here: the guard sees it.
  for (const char* name : {"localhost", "2130706433", "0x7f.1"}) {
    auto ips = resolve(Ctx(), name);
    ASSERT_TRUE(ips) << name << ": " << ips.error().Message();
    for (const auto& ip : *ips) EXPECT_FALSE(PublicAddress(ip)) << name;
  }
}

// The context is cancelled before the call, so the resolver's opening check answers and no lookup
// thread is started.
TEST(SystemResolverTest, AnEndedContextStopsTheWait) {
  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  auto got = SystemResolver()(ctx, "localhost");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kCanceled));
}

// Covers an absolute redirect to another host and then a relative one on that host. The site finds
// pages without their query, but the returned address must keep "?x=1".
TEST(ClientTest, FollowsTwoRedirectsAndGivesTheLastAddress) {
  LoopbackSites sites;
  sites.Set("a.example/start", Redirect("https://b.example/next"));
  sites.Set("b.example/next", Redirect("/last?x=1"));
  sites.Set("b.example/last", SiteAnswer{.body = "here"});
  Client client(sites.transport());
  auto got = client.Get(Ctx(), URL("https://a.example/start"), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->url, "https://b.example/last?x=1");
  EXPECT_EQ(got->body->status(), 200);
  EXPECT_EQ(ReadAll(*got->body), "here");
}

TEST(ClientTest, TheThirdRedirectFails) {
  LoopbackSites sites;
  sites.Set("a.example/1", Redirect("/2"));
  sites.Set("a.example/2", Redirect("/3"));
  sites.Set("a.example/3", Redirect("/4"));
  sites.Set("a.example/4", SiteAnswer{.body = "never"});
  Client client(sites.transport());
  auto got = client.Get(Ctx(), URL("https://a.example/1"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrTooManyRedirects));
  EXPECT_FALSE(got.error().Is(kErrRejected));
  EXPECT_NE(got.error().Message().find("too many redirects"), std::string::npos);
  // The fourth page exists, so its absence here shows that the chain was cut before the request
  // and not by a missing page.
  EXPECT_EQ(sites.Seen(), (std::vector<std::string>{"a.example/1", "a.example/2", "a.example/3"}));
}

// Each target breaks one rule: scheme, port, user information, fragment. The list of pages seen
// must hold the first page alone, which proves that the target was judged before anything was sent
// to it.
TEST(ClientTest, ARedirectThatFailsTheChecksStopsBeforeItIsAsked) {
  for (const char* to : {"http://b.example/x", "https://b.example:8443/x",
                         "https://user@b.example/x", "https://b.example/x#part"}) {
    LoopbackSites sites;
    sites.Set("a.example/start", Redirect(to));
    sites.Set("b.example/x", SiteAnswer{.body = "never"});
    Client client(sites.transport());
    auto got = client.Get(Ctx(), URL("https://a.example/start"), {});
    ASSERT_FALSE(got) << to;
    EXPECT_TRUE(got.error().Is(kErrRejected)) << to << ": " << got.error().Message();
    EXPECT_EQ(sites.Seen(), std::vector<std::string>{"a.example/start"}) << to;
  }
}

// Get succeeds here and leaves the 301 for the caller to judge, since there is nowhere to go.
TEST(ClientTest, ARedirectWithoutLocationIsTheAnswer) {
  LoopbackSites sites;
  sites.Set("a.example/moved", SiteAnswer{.status = 301, .body = "gone"});
  Client client(sites.transport());
  auto got = client.Get(Ctx(), URL("https://a.example/moved"), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body->status(), 301);
}

}  // namespace
}  // namespace ostrel::publichttp
