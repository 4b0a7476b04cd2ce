#pragma once
// What the state machine needs of the site-structure integration; start-up binds it to the real
// integration (absent until it is built: RUNNING then logs that site structure cannot start).
// Thread-safety: called from the state machine's handler task only.

#include <string>

#include "utils/error.hpp"

namespace corvane::fsm {

class SiteStructPort {
 public:
  virtual ~SiteStructPort() = default;
  virtual void Start() = 0;
  virtual void Reconfigure(const std::string& baseUrl, const std::string& hubId,
                           const std::string& siteId, const std::string& token) = 0;
  virtual Status SiteSync(const std::string& mode) = 0;
  virtual void Disable() = 0;
};

}  // namespace corvane::fsm
