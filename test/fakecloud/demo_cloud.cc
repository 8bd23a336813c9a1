// The demo cloud as a program, for trying the engine by hand (scripts/demo): the sign-in
// issuer, the person's account with one organization, the demo model, embedder and reranker,
// a converter that reads PDF text, a store for derived objects, a model catalog, a record
// service that keeps the synced records, and the organization's skills (none). Prints the
// config lines that point an engine at it, then serves on loopback until its standard input
// ends.
//
//   ostrel-demo-cloud > cloud.yaml
#include <unistd.h>

#include <cstdio>

#include "engine/scripted_cloud_test.h"
#include "fakecloud/demo_ingest.h"
#include "fakecloud/demo_model.h"
#include "fakecloud/record_feed.h"
#include "fakecloud/skills.h"
#include "fakecloud/v2_cloud.h"

int main() {
  using namespace ostrel;
  fakecloud::FakeCloud cloud;
  engine::testing::ScriptedCloud account;
  fakecloud::DemoModel model;
  fakecloud::DemoIngest ingest;
  fakecloud::DemoCatalog catalog;
  fakecloud::RecordService records;
  fakecloud::RecordFeed feed;
  fakecloud::SkillService skills;
  account.Mount(cloud);
  account.SetOrganizations({engine::testing::Org(engine::testing::kOrgA, "Demo organization",
                                                 ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
  v2::Register(cloud.rpc(), model);
  v2::Register(cloud.rpc(), ingest);
  v1::Register(cloud.rpc(), catalog);
  feed.SetOwner("u-1");  // the scripted account's user
  feed.Install(records);
  v2::Register(cloud.rpc(), records);
  skills.list_skills.Answer(v1::ListSkillsResponse());
  v1::Register(cloud.rpc(), skills);
  if (auto s = cloud.Start(); !s) {
    std::fprintf(stderr, "ostrel-demo-cloud: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("cloud:\n  issuer: %s\n  api: %s\n", cloud.issuer().c_str(), cloud.url().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
