#include "framework/plugins/resources.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

namespace quorlane::framework::plugins {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard hold(mutex_);
  while (next_ == 0 || resources_.contains(next_)) ++next_;
  const ResourceId rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
  std::lock_guard hold(mutex_);
  const auto it = resources_.find(rid);
  return it == resources_.end() ? nullptr : it->second;
}

Status ResourceTable::close(ResourceId rid) {
  std::shared_ptr<Resource> closed;
  {
    std::lock_guard hold(mutex_);
    const auto it = resources_.find(rid);
    if (it == resources_.end()) return std::unexpected(invalid_text(rid));
    closed = std::move(it->second);
    resources_.erase(it);
  }
  closed->on_close();
  return {};
}

std::string ResourceTable::invalid_text(ResourceId rid) {
  return fmt::format("resource id {} is invalid", rid);
}

}  // namespace quorlane::framework::plugins
