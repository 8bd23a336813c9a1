// Connecting a cloud-storage account through the browser: the cloud's authorization address for
// the person to open, and a loopback listener at "/cloud/" + a fresh random text that the
// browser comes back to with the completion which ends it.
//
//   auto sign_in = sources::StartAccountConnect(ctx, cloud.CloudSources(), organization, provider);
//   resp.set_authorization_url((*sign_in)->url());   // nobody waits for the outcome
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloud/browser_sign_in.h"
#include "ostrel/v2/cloud_source_service.connect.h"

namespace ostrel::engine::sources {

// The path that the browser returns to: "/cloud/" + 26 characters of the base32 alphabet.
base::Result<std::string> AccountReturnPath();

// StartCloudAccountAuthorization with the listener's redirect address; its failure closes the
// listener and is the error. The browser's return runs CompleteCloudAccountAuthorization with the
// first value of its "completion" parameter. A request without one, or with an empty one, is no
// return: it gets 400 without a call to the cloud, and the listener waits on.
base::Result<std::shared_ptr<cloud::BrowserSignIn>> StartAccountConnect(
    const base::Context& ctx, ostrel::v2::CloudSourceServiceClient sources,
    const std::string& organization_id, ostrel::v2::CloudProvider provider);

}  // namespace ostrel::engine::sources
