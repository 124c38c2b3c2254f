// The catalogue compiled into the program: 15 routes, 8 harnesses and
// 13 lanes. Built fresh on every call; it holds variable names, never keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry.h"

namespace registry::builtin {

std::vector<Route> routes();
std::vector<Harness> harnesses();
std::vector<Lane> lanes();

// A model with its limits; no prices, thinking "unknown", no efforts.
Model model(std::string id, std::optional<std::uint32_t> context_window = std::nullopt,
            std::optional<std::uint32_t> max_output = std::nullopt);
Route route(std::string name, std::string label, Dialect dialect, std::string base_url,
            std::string env_key, Billing billing, std::vector<Model> models);
Lane lane(std::string name, std::string model, std::string route, std::string harness,
          std::vector<std::string> aliases, std::string character);
std::map<std::string, std::string> env(
    std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace registry::builtin
