#pragma once

#include <nlohmann/json.hpp>

namespace ltv {

// Objects keep their keys in insertion order: records encode their keys in a fixed order.
using Json = nlohmann::ordered_json;

}  // namespace ltv
