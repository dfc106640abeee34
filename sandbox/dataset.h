// The sandbox's sample project: a fixed, made-up company with a handful of data sources, a few
// dozen resources and a few hundred findings, the same on every run.
#pragma once

#include "query.h"

namespace sandbox {

struct Dataset {
  Collection dataSources;
  Collection resources;
  Collection events;
};

// Deterministic: the same records in the same order every time.
Dataset makeDataset();

}  // namespace sandbox
