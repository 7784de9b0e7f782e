#pragma once
// Resources that pages hold by id: loaded stores, images, found updates.
// A page gets a resource id (rid) from the command that made the resource
// and names it in later calls; `plugin:resources|close` lets it go, and so
// does the end of the page load that made it (a reload, a navigation, the
// view's end) for what a page holds alone.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::framework::plugins {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // Called once when the resource is closed (not when the table goes).
  virtual void on_close() {}
};

// One table per application; any thread.
class ResourceTable {
 public:
  // `document` is the page load that holds the resource alone
  // (WebView::document()), whose end closes it; 0 for one the application
  // holds for every page (a store, shared by all that load its file).
  ResourceId add(std::shared_ptr<Resource> resource, std::uint64_t document = 0);

  // The resource of that id, when it is one of type T; otherwise
  // "resource id {rid} is invalid".
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>> get(ResourceId rid) const {
    auto found = std::dynamic_pointer_cast<T>(find(rid));
    if (!found) return std::unexpected(invalid_text(rid));
    return found;
  }
  [[nodiscard]] std::shared_ptr<Resource> find(ResourceId rid) const;

  // Drops the resource; fails for an id that holds none.
  Status close(ResourceId rid);
  // Drops every resource that page load `document` holds alone.
  void close_document(std::uint64_t document);

  [[nodiscard]] static std::string invalid_text(ResourceId rid);

 private:
  mutable std::mutex mutex_;
  struct Held {
    std::shared_ptr<Resource> resource;
    std::uint64_t document = 0;
  };
  std::map<ResourceId, Held> resources_;
  ResourceId next_ = 1;
};

}  // namespace quorlane::framework::plugins
