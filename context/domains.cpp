#include "context/domains.hpp"

#include "context/split.hpp"

// Set by context/CMakeLists.txt from the cache variables; the backend
// domains arrive as one text separated by ','.
#ifndef QUORLANE_WEB_DOMAIN
#error "QUORLANE_WEB_DOMAIN must be defined by the build"
#endif
#ifndef QUORLANE_HOSTING_DOMAIN
#error "QUORLANE_HOSTING_DOMAIN must be defined by the build"
#endif
#ifndef QUORLANE_BACKEND_DOMAINS
#error "QUORLANE_BACKEND_DOMAINS must be defined by the build"
#endif

namespace quorlane::context {

const Domains& built_in_domains() {
  static const Domains domains{QUORLANE_WEB_DOMAIN, QUORLANE_HOSTING_DOMAIN,
                               split_list(QUORLANE_BACKEND_DOMAINS, ',')};
  return domains;
}

std::string remote_origin(const Domains& domains) { return "https://" + domains.web; }

}  // namespace quorlane::context
