/*
 * Runs UploadOutcomeOf over a table of errors, each paired with the state and reason it must give.
 * Every error is tried bare and then wrapped once more, because the mapping has to recognise an
 * error under added context. No upload, stream or dataset takes part.
 */
#include "engine/studio/uploads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/errors.h"
#include "cloud/transfer.h"
#include "studio/upload.h"

namespace ostrel::engine::studio {
namespace {

namespace ev1 = ostrel::engine::v1;
constexpr auto kSkipped = ev1::UPLOAD_STATE_SKIPPED;
constexpr auto kFailed = ev1::UPLOAD_STATE_FAILED;

// The code appears twice: at the end of the outer text and, alone, as the message of the inner
// kInvalidArgument error.
base::Error InvalidFile(const std::string& code) {
  return base::Error::Caused(cloud::kErrInvalidFile, "Ostrel Cloud cannot read the file: " + code,
                             base::Error::Rpc(base::Code::kInvalidArgument, code));
}

TEST(UploadOutcomeTest, EachErrorHasItsStateAndReasonThroughWraps) {
  struct Case {
    base::Error error;
    UploadOutcome want;
  };
  // "corrupt_scan" and the empty code are not in kInvalidFileCodes, so both become invalid_file.
  // "too_large" is expected under both states, so the reason alone does not tell a skip from a
  // failure. kAlreadyExists has no case in the switch and ends in its default.
  std::vector<Case> cases = {
      {ostrel::studio::SkippedFileError(ostrel::studio::kEmpty), {kSkipped, "empty"}},
      {ostrel::studio::SkippedFileError(ostrel::studio::kTooLarge), {kSkipped, "too_large"}},
      {InvalidFile("too_many_pages"), {kFailed, "too_many_pages"}},
      {InvalidFile("invalid_pdf"), {kFailed, "invalid_pdf"}},
      {InvalidFile("corrupt_scan"), {kFailed, "invalid_file"}},
      {InvalidFile(""), {kFailed, "invalid_file"}},
      {base::Error(cloud::kErrFileTooLarge), {kFailed, "too_large"}},
      {base::Error(cloud::kErrFileType), {kFailed, "unsupported_type"}},
      {base::Error(cloud::kErrStorageLimit), {kFailed, "storage_limit"}},
      {base::Error(cloud::kErrStorageUnmeasured), {kFailed, "storage_unmeasured"}},
      {base::Error(cloud::kErrUploadBusy), {kFailed, "busy"}},
      {base::Error(cloud::kErrSignedOut), {kFailed, "signed_out"}},
      {base::Error::Rpc(base::Code::kNotFound, "no dataset"), {kFailed, "not_found"}},
      {base::Error::Rpc(base::Code::kPermissionDenied, "no"), {kFailed, "permission_denied"}},
      {base::Error::Rpc(base::Code::kUnauthenticated, "who"), {kFailed, "signed_out"}},
      {base::Error::Rpc(base::Code::kAlreadyExists, "twice"), {kFailed, "upload_failed"}},
      {base::Error("Ostrel Cloud answered the upload with HTTP status 500"),
       {kFailed, "upload_failed"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UploadOutcomeOf(c.error), c.want) << c.error.Message();
    // If a wrap hid the kind, an InvalidFile error would come out as upload_failed.
    EXPECT_EQ(UploadOutcomeOf(c.error.Wrap("upload scan.png")), c.want) << c.error.Message();
  }
}

}  // namespace
}  // namespace ostrel::engine::studio
