/*
 * Holds what the Studio handlers share: fixed RPC errors, the tables that turn engine enums into
 * cloud enums, and the step that begins a call. A handler first calls WithOrganization, then makes
 * its cloud requests with the context and clients of the returned Frame. The errors and tables are
 * built on first use and then handed out by reference.
 */
#include "engine/studio/studio_service.h"

#include "cloud/client.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

const base::Error& ErrDatasetKind() {
  // A function-local static is initialized once, even under concurrent first calls, and does not
  // depend on the order in which other files' globals are set up.
  static const base::Error err =
      base::Error::Rpc(base::Code::kInvalidArgument, "a new dataset needs its kind");
  return err;
}

const base::Error& ErrLabelNotFound() {
  static const base::Error err =
      base::Error::Rpc(base::Code::kNotFound, "the label is not in the dataset");
  return err;
}

const base::Error& ErrNotImageDataset() {
  static const base::Error err = base::Error::Rpc(
      base::Code::kFailedPrecondition, "not_image_dataset: only image datasets can be reviewed");
  return err;
}

const base::Error& ErrFileNotFound() {
  static const base::Error err =
      base::Error::Rpc(base::Code::kNotFound, "the file is not in the dataset");
  return err;
}

const std::map<ev1::AutoAnnotateExisting, cv1::AutoAnnotateConflictPolicy>& ExistingPolicies() {
  // Skip and replace swap numbers between the two sides.
  static const std::map<ev1::AutoAnnotateExisting, cv1::AutoAnnotateConflictPolicy> table = {
      {ev1::AUTO_ANNOTATE_EXISTING_SKIP, cv1::AUTO_ANNOTATE_CONFLICT_POLICY_SKIP},
      {ev1::AUTO_ANNOTATE_EXISTING_REPLACE, cv1::AUTO_ANNOTATE_CONFLICT_POLICY_OVERWRITE},
      {ev1::AUTO_ANNOTATE_EXISTING_ADD, cv1::AUTO_ANNOTATE_CONFLICT_POLICY_DUPLICATE},
  };
  return table;
}

const std::map<ev1::DatasetKind, cv1::DatasetType>& DatasetTypes() {
  static const std::map<ev1::DatasetKind, cv1::DatasetType> table = {
      {ev1::DATASET_KIND_IMAGE, cv1::DATASET_TYPE_IMAGE},
      {ev1::DATASET_KIND_DOCUMENT, cv1::DATASET_TYPE_DOCUMENT},
  };
  return table;
}

cv1::AutoAnnotateConflictPolicy ExistingPolicy(ev1::AutoAnnotateExisting e) {
  // An unspecified value and a number the table does not know both miss, and both come out as
  // UNSPECIFIED; a caller that must refuse them has to check for that.
  auto it = ExistingPolicies().find(e);
  return it == ExistingPolicies().end() ? cv1::AUTO_ANNOTATE_CONFLICT_POLICY_UNSPECIFIED
                                        : it->second;
}

base::Result<Frame> StudioService::WithOrganization(const base::Context& ctx) const {
  auto org = organization_(ctx);
  if (!org) return base::Fail(std::move(org.error()));
  // Must come before the return, which moves the bundle away together with the organization id
  // read here.
  base::Context marked = cloud::WithOrganization(ctx, org->organization);
  return Frame{std::move(marked), std::move(*org)};
}

}  // namespace ostrel::engine::studio
