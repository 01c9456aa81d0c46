// What this instance offers, from the settings: the `meta` query's answer.
#pragma once

#include "server/graph/model/models.h"

namespace keyvane::utils {

// The version and the seven feature flags. Reads only settings fixed at start-up.
graph::model::Meta GetMetaInfo();

}  // namespace keyvane::utils
