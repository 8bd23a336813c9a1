// The demo cloud's ingest and model catalog: honest stand-ins for what adding a folder and
// asking about it needs of the cloud. PDF pages are read as text with poppler's pdftotext;
// pictures, audio and the other converted formats are refused as the cloud refuses a file it
// cannot read. Derived objects are kept in memory for the cloud's life; the catalog offers one
// demo model.
//
//   fakecloud::DemoIngest ingest;
//   fakecloud::DemoCatalog catalog;
//   v2::Register(cloud.rpc(), ingest);
//   v1::Register(cloud.rpc(), catalog);
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ostrel/v1/model_catalog_service.connect.h"
#include "ostrel/v2/ingest_service.connect.h"

namespace ostrel::fakecloud {

inline constexpr std::string_view kDemoModelId = "demo-quotes";

class DemoIngest : public v2::IngestServiceHandler {
 public:
  base::Status ConvertFile(const base::Context& ctx, const v2::ConvertFileRequest& request,
                           rpc::ServerStream<v2::ConvertFileResponse>& stream) override;
  base::Result<v2::GetObjectResponse> GetObject(const base::Context& ctx,
                                                const v2::GetObjectRequest& request) override;
  base::Result<v2::PutObjectResponse> PutObject(const base::Context& ctx,
                                                const v2::PutObjectRequest& request) override;
  base::Result<v2::TouchObjectsResponse> TouchObjects(
      const base::Context& ctx, const v2::TouchObjectsRequest& request) override;
  base::Result<v2::EstimateObjectsResponse> EstimateObjects(
      const base::Context& ctx, const v2::EstimateObjectsRequest& request) override;

 private:
  std::mutex mu_;                               // guards objects_
  std::map<std::string, std::string> objects_;  // by organization and id
};

class DemoCatalog : public v1::ModelCatalogServiceHandler {
 public:
  base::Result<v1::ListCatalogModelsResponse> ListCatalogModels(
      const base::Context& ctx, const v1::ListCatalogModelsRequest& request) override;
  base::Result<v1::GetCatalogModelResponse> GetCatalogModel(
      const base::Context& ctx, const v1::GetCatalogModelRequest& request) override;
};

// PDF text as Markdown pages, one per page of the file: lines that end a sentence end their
// paragraph, so that each sentence of a report can be cited as a passage.
std::string PdfPageMarkdown(std::string_view text);

}  // namespace ostrel::fakecloud
