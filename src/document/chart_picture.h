// The picture of a chart in the page and slide formats, drawn in the document's accent.
#pragma once

#include <memory>

#include "agent/types.h"
#include "base/error.h"
#include "document/colors.h"
#include "document/picture.h"

namespace ostrel::document {

base::Result<std::shared_ptr<const Picture>> ChartPng(const agent::Chart& chart, Color accent);

}  // namespace ostrel::document
