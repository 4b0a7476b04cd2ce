#pragma once
// What corvane-ctl prints for the daemon's answers: diagnostics as a table, the route list,
// route operation reports. The answers come from the bus: missing or odd members print as
// blanks, never a failure.
// Thread-safety: free functions.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.hpp"

namespace corvane::ctl {

// The diagnostics record as "name  value" lines, then one line per session.
std::string StatusView(const nlohmann::json& diagnostics);
// One line per route, in table order.
std::string RoutesView(const std::vector<app::Route>& routes);

}  // namespace corvane::ctl
