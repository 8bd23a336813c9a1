// The fake cloud's ostrel.v1 ModelCatalogService, each procedure a Script that tests set and
// read (by default an empty catalog).
//
//   fakecloud::ModelCatalogService catalog;     // outlives the cloud that serves it
//   v1::Register(cloud.rpc(), catalog);         // before Start
//   catalog.list_catalog_models.Answer(response);
#pragma once

#include "fakecloud/script.h"
#include "ostrel/v1/model_catalog_service.connect.h"

namespace ostrel::fakecloud {

class ModelCatalogService : public v1::ModelCatalogServiceHandler {
 public:
  base::Result<v1::ListCatalogModelsResponse> ListCatalogModels(
      const base::Context& ctx, const v1::ListCatalogModelsRequest& request) override {
    return list_catalog_models(ctx, request);
  }
  base::Result<v1::GetCatalogModelResponse> GetCatalogModel(
      const base::Context& ctx, const v1::GetCatalogModelRequest& request) override {
    return get_catalog_model(ctx, request);
  }

  Script<v1::ListCatalogModelsRequest, v1::ListCatalogModelsResponse> list_catalog_models;
  Script<v1::GetCatalogModelRequest, v1::GetCatalogModelResponse> get_catalog_model;
};

}  // namespace ostrel::fakecloud
