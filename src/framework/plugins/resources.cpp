/*
 * Keeps shared resources under numeric ids and lets them go singly or by page load. One mutex
 * guards the map and the id counter; both ways of closing take entries out under it and call
 * on_close after releasing it.
 */
#include "framework/plugins/resources.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

namespace quorlane::framework::plugins {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource, std::uint64_t document) {
  std::lock_guard hold(mutex_);
  while (next_ == 0 || resources_.contains(next_)) ++next_;
  // Counting on past closed ids means an old id is not handed out again until the counter wraps.
  const ResourceId rid = next_++;
  resources_.emplace(rid, Held{std::move(resource), document});
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
  std::lock_guard hold(mutex_);
  const auto it = resources_.find(rid);
  // The caller gets a share of its own, so a concurrent close cannot destroy the resource while it
  // is in use.
  return it == resources_.end() ? nullptr : it->second.resource;
}

Status ResourceTable::close(ResourceId rid) {
  std::shared_ptr<Resource> closed;
  {
    std::lock_guard hold(mutex_);
    const auto it = resources_.find(rid);
    if (it == resources_.end()) return std::unexpected(invalid_text(rid));
    closed = std::move(it->second.resource);
    resources_.erase(it);
  }
  closed->on_close();
  return {};
}

void ResourceTable::close_document(std::uint64_t document) {
  // 0 marks resources held by the application, which no page's end may close.
  if (document == 0) return;
  std::vector<std::shared_ptr<Resource>> closed;
  {
    std::lock_guard hold(mutex_);
    std::erase_if(resources_, [&](auto& entry) {
      if (entry.second.document != document) return false;
      closed.push_back(std::move(entry.second.resource));
      return true;
    });
  }
  // Outside the lock: a resource's end may use the table.
  for (const auto& resource : closed) resource->on_close();
}

std::string ResourceTable::invalid_text(ResourceId rid) {
  return fmt::format("resource id {} is invalid", rid);
}

}  // namespace quorlane::framework::plugins
