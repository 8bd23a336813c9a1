// Every schema of the project compiles under the validator: each message type of proto/, read
// from the build's descriptor set as a tool would read it, is checked once.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "validate/validator.h"

namespace ostrel::validate {
namespace {

namespace pb = google::protobuf;

TEST(SchemasTest, EveryMessageTypeOfTheProjectCompiles) {
  std::ifstream in(std::string(OSTREL_BINARY_DIR) + "/gen/ostrel_proto.binpb", std::ios::binary);
  ASSERT_TRUE(in) << "the descriptor set of proto/ is built with the project";
  std::stringstream bytes;
  bytes << in.rdbuf();
  pb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(bytes.str()));
  pb::DescriptorPool pool;
  for (const pb::FileDescriptorProto& file : set.file()) {
    ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
  }
  pb::DynamicMessageFactory factory(&pool);
  Validator validator;
  int types = 0, refused_when_empty = 0;
  std::function<void(const pb::Descriptor*)> check = [&](const pb::Descriptor* d) {
    if (d->options().map_entry()) return;
    ++types;
    std::unique_ptr<pb::Message> empty(factory.GetPrototype(d)->New());
    auto v = validator.Check(*empty);
    EXPECT_TRUE(v.has_value()) << d->full_name() << ": " << v.error().Message();
    if (v && v->violations_size() > 0) ++refused_when_empty;
    for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
  };
  for (const pb::FileDescriptorProto& proto : set.file()) {
    const pb::FileDescriptor* file = pool.FindFileByName(proto.name());
    for (int i = 0; i < file->message_type_count(); ++i) check(file->message_type(i));
  }
  EXPECT_GT(types, 0);
  // The schemas declare rules, and they are read: some empty requests break them.
  EXPECT_GT(refused_when_empty, 0);
}

}  // namespace
}  // namespace ostrel::validate
