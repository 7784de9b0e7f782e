// The permission check that every IPC call passes, against the least a
// check must do for the same verdict: one hash lookup of the key among a
// handful of granted keys, the window label compared, and the page URL's
// scheme and host compared with the granted origin (the refusal writes the
// same text, with the URL cut before its query):
//   context_check_remote   a granted call from the remote web application
//   context_check_local    a granted call from a local page
//   context_check_refused  a refused call from another origin
// No targets: the check is a small part of a call (ipc_roundtrip_bench
// measures the whole).

#include <fmt/format.h>

#include <cstdlib>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "context/permission_checker.hpp"

namespace {

using quorlane::context::classify_page;
using quorlane::context::PageOrigin;
using quorlane::context::PermissionChecker;

constexpr int kChecksPerRound = 100'000;

const PermissionChecker& checker() {
  static const PermissionChecker instance = [] {
    auto made = quorlane::context::make_permission_checker(quorlane::context::built_in_domains());
    if (!made) throw std::logic_error(made.error());
    return std::move(*made);
  }();
  return instance;
}

// The bare check: a grant is an origin (the local one, or a remote host and
// its subdomains over https) and one window label.
struct BareGrant {
  bool local = false;
  std::string host;
  std::string window;
};

class BareChecker {
 public:
  explicit BareChecker(const std::string& web) {
    grants_["providers_launch"] = {{false, web, "main"}};
    grants_["ring_accept"] = {{true, {}, "ring"}};
    grants_["plugin:window|set_size"] = {{true, {}, "main"}};
  }

  [[nodiscard]] std::expected<const BareGrant*, std::string> check(std::string_view key,
                                                                   std::string_view window,
                                                                   std::string_view url) const {
    const bool local = url.starts_with("quorlane://localhost/");
    std::string_view host;
    if (!local && url.starts_with("https://")) {
      host = url.substr(8);
      host = host.substr(0, host.find_first_of("/:?#"));
    }
    if (const auto it = grants_.find(key); it != grants_.end()) {
      for (const BareGrant& grant : it->second) {
        if (grant.window != window) continue;
        if (grant.local
                ? local
                : (host == grant.host || (host.size() > grant.host.size() && host.ends_with(grant.host) &&
                                          host[host.size() - grant.host.size() - 1] == '.'))) {
          return &grant;
        }
      }
    }
    return std::unexpected(fmt::format(fmt::runtime(quorlane::context::kRefusalFormat), key, window, window,
                                       url.substr(0, url.find_first_of("?#"))));
  }

 private:
  std::unordered_map<std::string_view, std::vector<BareGrant>> grants_;
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "context_check_bench: {}\n", what);
  std::exit(1);
}

quorlane::bench::Comparison comparison(std::string name, std::string key, std::string window, std::string url,
                                       bool granted, const BareChecker& bare) {
  const PageOrigin page = classify_page(url);
  if (checker().check(key, window, window, page).has_value() != granted)
    fail(name + ": the checker's verdict differs");
  if (bare.check(key, window, url).has_value() != granted) fail(name + ": the bare verdict differs");
  quorlane::bench::Comparison c;
  c.name = std::move(name);
  c.item = "check";
  c.items_per_round = kChecksPerRound;
  c.measured = [key, window, page] {
    for (int i = 0; i < kChecksPerRound; ++i) {
      auto got = checker().check(key, window, window, page);
      quorlane::bench::keep(got.has_value());
    }
  };
  c.baseline = [key, window, url, &bare] {
    for (int i = 0; i < kChecksPerRound; ++i) {
      auto got = bare.check(key, window, url);
      quorlane::bench::keep(got.has_value());
    }
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string web = "app." + quorlane::context::built_in_domains().web;
  const BareChecker bare(quorlane::context::built_in_domains().web);
  return quorlane::bench::run(
      argc, argv,
      {comparison("context_check_remote", "providers_launch", "main", "https://" + web + "/library?x=1", true,
                  bare),
       comparison("context_check_local", "ring_accept", "ring", "quorlane://localhost/ring.html", true, bare),
       comparison("context_check_refused", "plugin:window|set_size", "main", "https://evil.example/", false,
                  bare)});
}
