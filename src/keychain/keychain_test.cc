// Runs against a real Secret Service: ctest starts each run beside a private bus and keyring
// daemon (with_keyring.sh).
#include "keychain/keychain.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/uuid.h"

namespace ostrel::keychain {
namespace {

// GoogleTest builds a new fixture object for each test, so service_ is drawn again every time and
// tests can reuse short account names such as "a" without meeting items another test left in the
// keyring.
class KeychainTest : public ::testing::Test {
 protected:
  // Each test has its own service so runs never see each other's items.
  const std::string service_ = "ostrel-test-" + base::Uuid::NewRandom().String();
  // Parent of the cancelled child in EndedContextStopsEveryCall. Cancelling the child leaves this
  // one usable, so that test can still read the item afterwards.
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(KeychainTest, WrittenSecretReadsBackAndDeletes) {
  ASSERT_TRUE(Write(ctx_, service_, "https://issuer.test", "refresh-1"));
  auto read = Read(ctx_, service_, "https://issuer.test");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "refresh-1");

  ASSERT_TRUE(Delete(ctx_, service_, "https://issuer.test"));
  // The lookup now yields null with no error set, and Read turns exactly that pair into
  // kErrNotFound.
  read = Read(ctx_, service_, "https://issuer.test");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrNotFound)) << read.error().Message();
}

TEST_F(KeychainTest, MissingItemIsNotFound) {
  auto read = Read(ctx_, service_, "nobody");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrNotFound)) << read.error().Message();
}

TEST_F(KeychainTest, DeletingMissingItemSucceeds) {
  auto deleted = Delete(ctx_, service_, "nobody");
  // Delete judges by the error alone and ignores the boolean the library returns, which is what
  // makes a missing item a success.
  EXPECT_TRUE(deleted) << deleted.error().Message();
  // Twice in a row too: the second finds nothing left.
  ASSERT_TRUE(Write(ctx_, service_, "a", "s"));
  ASSERT_TRUE(Delete(ctx_, service_, "a"));
  EXPECT_TRUE(Delete(ctx_, service_, "a"));
}

// The secrets run 5, 29 and 5 bytes long, so a kept first value or a tail left over from the
// longer one would show in the final read.
TEST_F(KeychainTest, WriteReplacesTheSecret) {
  ASSERT_TRUE(Write(ctx_, service_, "a", "first"));
  ASSERT_TRUE(Write(ctx_, service_, "a", "second, longer than the first"));
  ASSERT_TRUE(Write(ctx_, service_, "a", "third"));
  auto read = Read(ctx_, service_, "a");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "third");
  // One item, not three: after one delete nothing is left.
  ASSERT_TRUE(Delete(ctx_, service_, "a"));
  EXPECT_TRUE(Read(ctx_, service_, "a").error().Is(kErrNotFound));
}

TEST_F(KeychainTest, AccountsAndServicesAreKeptApart) {
  const std::string other_service = service_ + "-other";
  // The first item shares its service with the second and its account with the third, so a lookup
  // that ignored either attribute could return the wrong token.
  ASSERT_TRUE(Write(ctx_, service_, "https://one.test", "token-one"));
  ASSERT_TRUE(Write(ctx_, service_, "https://two.test", "token-two"));
  ASSERT_TRUE(Write(ctx_, other_service, "https://one.test", "token-other"));

  // value_or("?") turns a failed read into a text that no stored secret equals, so a failure shows
  // as a mismatch instead of an access to a missing value.
  EXPECT_EQ(Read(ctx_, service_, "https://one.test").value_or("?"), "token-one");
  EXPECT_EQ(Read(ctx_, service_, "https://two.test").value_or("?"), "token-two");
  EXPECT_EQ(Read(ctx_, other_service, "https://one.test").value_or("?"), "token-other");
  // An account that is a prefix of another is a different account.
  EXPECT_TRUE(Read(ctx_, service_, "https://one.tes").error().Is(kErrNotFound));

  ASSERT_TRUE(Delete(ctx_, service_, "https://one.test"));
  EXPECT_TRUE(Read(ctx_, service_, "https://one.test").error().Is(kErrNotFound));
  // Both items that share half of the deleted pair must survive, which shows that Delete matches
  // on service and account together.
  EXPECT_EQ(Read(ctx_, service_, "https://two.test").value_or("?"), "token-two");
  EXPECT_EQ(Read(ctx_, other_service, "https://one.test").value_or("?"), "token-other");
}

TEST_F(KeychainTest, SecretsKeepTheirBytes) {
  const struct {
    const char* name;
    // A std::string because a C string would end the "a\0b" case at its zero byte; the explicit
    // length 3 keeps all of it.
    std::string secret;
  } cases[] = {
      {"empty", ""},
      {"text", "eyJhbGciOi.J9-_~+/="},
      {"non-ascii", "s\xc3\xa9same \xe2\x9c\x93"},
      {"zero byte", std::string("a\0b", 3)},
      {"not utf-8", "\xff\xfe\x80"},
      {"long", std::string(64 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    // The case name doubles as the account, giving each secret its own item. Write labels the zero
    // byte and non-UTF-8 cases application/octet-stream and the others, the empty one included,
    // text/plain; both routes must return identical bytes.
    ASSERT_TRUE(Write(ctx_, service_, c.name, c.secret)) << c.name;
    auto read = Read(ctx_, service_, c.name);
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    EXPECT_EQ(*read, c.secret) << c.name;
  }
}

TEST_F(KeychainTest, BadNamesAreRefused) {
  const struct {
    const char* name;
    std::string service;
    std::string account;
  } cases[] = {
      {"empty service", "", "a"},
      {"empty account", service_, ""},
      {"service not utf-8", "\xff", "a"},
      {"account with a zero byte", service_, std::string("a\0b", 3)},
  };
  // CheckNames runs first in all three functions, so these cases fail before the library is
  // called.
  for (const auto& c : cases) {
    auto written = Write(ctx_, c.service, c.account, "s");
    ASSERT_FALSE(written) << c.name;
    // A refused name must stay distinct from a missing item, or a caller that treats kErrNotFound
    // as "nothing saved yet" would hide its own bad argument.
    EXPECT_FALSE(written.error().Is(kErrNotFound)) << c.name;
    auto read = Read(ctx_, c.service, c.account);
    ASSERT_FALSE(read) << c.name;
    EXPECT_FALSE(read.error().Is(kErrNotFound)) << c.name;
    EXPECT_FALSE(Delete(ctx_, c.service, c.account)) << c.name;
  }
  // Pins the full text: CheckName supplies the reason, and Wrap puts the operation's phrase and a
  // colon before it.
  EXPECT_EQ(Write(ctx_, service_, "", "s").error().Message(),
            "write the keychain item: the account is empty");
  // The refused account with a zero byte did not become the account "a".
  EXPECT_TRUE(Read(ctx_, service_, "a").error().Is(kErrNotFound));
}

TEST_F(KeychainTest, EndedContextStopsEveryCall) {
  ASSERT_TRUE(Write(ctx_, service_, "a", "kept"));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelling before the first call means each function stops at ctx.Check(), ahead of any
  // library call. The errors are wrapped with a phrase there, yet must still answer to
  // Is(kCanceled).
  cancel();
  auto read = Read(ctx, service_, "a");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(base::kCanceled)) << read.error().Message();
  auto written = Write(ctx, service_, "a", "lost");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(base::kCanceled));
  auto deleted = Delete(ctx, service_, "a");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(base::kCanceled));
  // Nothing was changed.
  EXPECT_EQ(Read(ctx_, service_, "a").value_or("?"), "kept");
}

}  // namespace
}  // namespace ostrel::keychain
