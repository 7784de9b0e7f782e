/*
 * Holds a registry in memory as trees of nodes and answers key opens, subkey listings and value
 * queries from them. open_path splits a path, adds Wow6432Node where the 32-bit view needs it and
 * hands the parts to walk, which follows links; the node reached is wrapped in a MemoryKey that
 * shares the registry's State. Reads take State's lock shared and changes take it exclusively,
 * while walk, ensure_path and the RegistryNode methods take no lock and rely on their caller's.
 * Open keys point at the live nodes, so they see later changes.
 */
#include "platform/winside/registry_tree.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/fnv.hpp"
#include "platform/result.hpp"
#include "platform/winside/unicode.hpp"

namespace quorlane::platform::winside {

RegistryView view_from_access(std::uint32_t access) {
  if ((access & key_wow64_32key) != 0) return RegistryView::wow64_32;
  if ((access & key_wow64_64key) != 0) return RegistryView::wow64_64;
  return RegistryView::native;
}

namespace {

// Needs the subkeys sorted by compare_names and gives the first one not below `key_name`, or the
// end: among Beta and Delta, Charlie gives Delta's place. Callers must therefore still compare the
// name, and a new node inserted at this place keeps the order.
auto subkey_position(const std::vector<std::shared_ptr<RegistryNode>>& subkeys,
                     std::u16string_view key_name) {
  return std::lower_bound(subkeys.begin(), subkeys.end(), key_name,
                          [](const std::shared_ptr<RegistryNode>& node, std::u16string_view wanted) {
                            return compare_names(node->name, wanted) < 0;
                          });
}

// The non-empty parts of a registry path, split at '\'.
std::vector<std::u16string_view> path_parts(std::u16string_view path) {
  // Empty parts drop out, so doubled separators do no harm and an empty path gives no parts. The
  // parts are views into `path`, which must outlive them.
  std::vector<std::u16string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

bool names_equal(std::u16string_view a, std::u16string_view b) { return compare_names(a, b) == 0; }

// Links can point at each other in a circle; walk follows 16 and fails at the 17th.
constexpr int max_link_hops = 16;

// A name as its length and its UTF-16 units, so that no two sequences of
// names feed the same bytes.
void feed_name(Fnv1a64& hash, std::u16string_view name) {
  hash.u64_le(name.size());
  for (const char16_t unit : name) hash.u64_le(unit);
}

// Everything below `top`, walked depth first without recursion (a hive may
// nest keys deeper than a thread's stack would take). Each key feeds its
// link target or a mark for none, its values and its number of subkeys,
// then each subkey's name and content in order.
std::uint64_t tree_hash(const RegistryNode& top) {
  Fnv1a64 hash;
  std::vector<const RegistryNode*> pending{&top};
  while (!pending.empty()) {
    const RegistryNode& node = *pending.back();
    pending.pop_back();
    hash.u64_le(node.link_target ? 1 : 0);
    if (node.link_target) feed_name(hash, *node.link_target);
    hash.u64_le(node.values.size());
    for (const RegistryValue& value : node.values) {
      feed_name(hash, value.name);
      hash.u64_le(value.type);
      hash.u64_le(value.data.size());
      hash.bytes({reinterpret_cast<const char*>(value.data.data()), value.data.size()});
    }
    hash.u64_le(node.subkeys.size());
    // The stack gives back what was pushed last, so pushing B before A makes A's content come
    // first. The name of `top` itself is never fed, so equal content under two names hashes alike.
    for (auto it = node.subkeys.rbegin(); it != node.subkeys.rend(); ++it) pending.push_back(it->get());
    // The subkeys' names come before any of their content.
    for (const auto& subkey : node.subkeys) feed_name(hash, subkey->name);
  }
  return hash.value();
}

}  // namespace

std::shared_ptr<RegistryNode> RegistryNode::find_subkey(std::u16string_view key_name) const {
  const auto it = subkey_position(subkeys, key_name);
  if (it != subkeys.end() && names_equal((*it)->name, key_name)) return *it;
  return nullptr;
}

std::shared_ptr<RegistryNode> RegistryNode::ensure_subkey(std::u16string_view key_name) {
  const auto it = subkey_position(subkeys, key_name);
  if (it != subkeys.end() && names_equal((*it)->name, key_name)) return *it;
  auto node = std::make_shared<RegistryNode>();
  node->name = std::u16string(key_name);
  subkeys.insert(it, node);
  return node;
}

// Values stay in the order they were added, unlike subkeys, so the search is linear. The pointer
// leads into `values` and holds only while the caller's lock keeps that vector unchanged.
const RegistryValue* RegistryNode::find_value(std::u16string_view value_name) const {
  for (const RegistryValue& value : values) {
    if (names_equal(value.name, value_name)) return &value;
  }
  return nullptr;
}

void RegistryNode::set_value(RegistryValue value) {
  for (RegistryValue& existing : values) {
    if (names_equal(existing.name, value.name)) {
      // Replacing in place keeps the value's position, on which the content hash depends, but
      // takes over the new spelling of the name.
      existing = std::move(value);
      return;
    }
  }
  values.push_back(std::move(value));
}

bool RegistryNode::remove_value(std::u16string_view value_name) {
  const auto it = std::find_if(values.begin(), values.end(),
                               [&](const RegistryValue& v) { return names_equal(v.name, value_name); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

// Where a key was opened, when its subkeys cannot be walked to from the
// key itself: the root of HKLM and HKLM\Software in the 32-bit view of a
// 64-bit system, whose subkeys the view may send below Wow6432Node.
struct ReopenFrom {
  RegistryHive hive{};
  std::u16string path;
  RegistryView view{};
};

class MemoryKey final : public RegistryKey {
 public:
  MemoryKey(std::shared_ptr<const MemoryRegistry::State> state, std::shared_ptr<const RegistryNode> node,
            std::shared_ptr<const ReopenFrom> reopen = nullptr)
      : state_(std::move(state)), node_(std::move(node)), reopen_(std::move(reopen)) {}

  Result<std::unique_ptr<RegistryKey>, RegStatus> open_subkey(std::u16string_view path) const override {
    if (!path.empty() && path.front() == u'\\') return std::unexpected(reg_bad_pathname);
    // This branch must stay ahead of the lock below, because open_path takes the same lock itself
    // and a thread must not lock a standard shared mutex twice. A 32-bit key opened at Software
    // and asked for Vendor passes on Software\Vendor, which open_path leads to
    // Software\Wow6432Node\Vendor.
    if (reopen_) {
      std::u16string full = reopen_->path;
      if (!full.empty() && !path.empty()) full.push_back(u'\\');
      full.append(path);
      return MemoryRegistry::open_path(state_, reopen_->hive, full, reopen_->view);
    }
    std::shared_lock hold(state_->lock);
    const auto parts = path_parts(path);
    QUORLANE_TRY(node, MemoryRegistry::walk(*state_, node_, {parts.begin(), parts.end()}));
    return std::make_unique<MemoryKey>(state_, std::move(*node));
  }

  RegStatus enum_subkey(std::uint32_t index, std::span<char16_t> name,
                        std::uint32_t& name_length) const override {
    std::shared_lock hold(state_->lock);
    if (index >= node_->subkeys.size()) return reg_no_more_items;
    const std::u16string& key_name = node_->subkeys[index]->name;
    const std::size_t capacity = std::min<std::size_t>(name_length, name.size());
    // The NUL needs room too: the name Fonts has 5 units and takes a capacity of 6.
    if (key_name.size() + 1 > capacity) return reg_more_data;
    std::copy(key_name.begin(), key_name.end(), name.begin());
    name[key_name.size()] = u'\0';
    name_length = static_cast<std::uint32_t>(key_name.size());
    return reg_success;
  }

  std::uint64_t content_hash() const override {
    std::shared_lock hold(state_->lock);
    return tree_hash(*node_);
  }

  RegStatus query_value(std::u16string_view value_name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* data_size) const override {
    // answer has released the lock by the time it returns, and the hook is copied under a short
    // lock but called with none held. A hook can therefore change the registry, which would
    // deadlock under the lock. Such a change shows from the next query on, since this answer is
    // already settled.
    const RegStatus status = answer(value_name, type, data, data_size);
    ValueQueryHook hook;
    {
      std::shared_lock hold(state_->lock);
      hook = state_->hook;
    }
    if (hook) hook(ValueQuery{value_name, data == nullptr});
    return status;
  }

 private:
  RegStatus answer(std::u16string_view value_name, std::uint32_t* type, std::uint8_t* data,
                   std::uint32_t* data_size) const {
    if (data != nullptr && data_size == nullptr) return reg_invalid_parameter;
    std::shared_lock hold(state_->lock);
    const RegistryValue* value = node_->find_value(value_name);
    if (value == nullptr) return reg_file_not_found;
    const auto size = static_cast<std::uint32_t>(value->data.size());
    // Set ahead of the size test so that the caller learns the type with reg_more_data as well.
    if (type != nullptr) *type = value->type;
    if (data == nullptr) {
      if (data_size != nullptr) *data_size = size;
      return reg_success;
    }
    if (*data_size < size) {
      *data_size = size;
      return reg_more_data;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) std::memcpy(data, value->data.data(), size);
    *data_size = size;
    return reg_success;
  }

  // Shared ownership keeps the trees and their lock alive for a key that outlasts its registry.
  std::shared_ptr<const MemoryRegistry::State> state_;
  std::shared_ptr<const RegistryNode> node_;
  std::shared_ptr<const ReopenFrom> reopen_;  // none: subkeys open from the key itself
};

MemoryRegistry::MemoryRegistry(HiveTree machine, HiveTree user, bool wow64)
    : state_(std::make_shared<State>()) {
  state_->machine = std::move(machine);
  state_->user = std::move(user);
  state_->wow64 = wow64;
  // Paths are walked from a root without a null test, so a missing root becomes an empty key.
  if (!state_->machine.root) state_->machine.root = std::make_shared<RegistryNode>();
  if (!state_->user.root) state_->user.root = std::make_shared<RegistryNode>();
}

Result<std::unique_ptr<RegistryKey>, RegStatus> MemoryRegistry::open_key(RegistryHive hive,
                                                                         std::u16string_view path,
                                                                         RegistryView view) const {
  return open_path(state_, hive, path, view);
}

Result<std::unique_ptr<RegistryKey>, RegStatus> MemoryRegistry::open_path(
    const std::shared_ptr<const State>& state, RegistryHive hive, std::u16string_view path,
    RegistryView view) {
  if (!path.empty() && path.front() == u'\\') return std::unexpected(reg_bad_pathname);
  std::shared_lock hold(state->lock);
  const auto parts = path_parts(path);
  std::deque<std::u16string_view> pending(parts.begin(), parts.end());
  const bool redirected =
      hive == RegistryHive::local_machine && view == RegistryView::wow64_32 && state->wow64;
  // Software\Vendor becomes Software\Wow6432Node\Vendor, and Software alone becomes
  // Software\Wow6432Node. A path that already names Wow6432Node there is left alone, or the part
  // would appear twice.
  if (redirected && !pending.empty() && names_equal(pending[0], u"Software") &&
      !(pending.size() >= 2 && names_equal(pending[1], u"Wow6432Node"))) {
    pending.insert(pending.begin() + 1, u"Wow6432Node");
  }
  auto node = walk(*state, hive == RegistryHive::local_machine ? state->machine.root : state->user.root,
                   std::move(pending));
  if (!node) return std::unexpected(node.error());
  std::shared_ptr<const ReopenFrom> reopen;
  // This tests `parts`, the path as asked, because `pending` had the extra part added and was then
  // moved from. The node reached for Software is already Wow6432Node, so opening
  // Wow6432Node\Vendor below it must start again by path instead of looking for a second
  // Wow6432Node inside.
  if (redirected && (parts.empty() || (parts.size() == 1 && names_equal(parts[0], u"Software")))) {
    reopen = std::make_shared<const ReopenFrom>(ReopenFrom{hive, std::u16string(path), view});
  }
  return std::make_unique<MemoryKey>(state, std::move(*node), std::move(reopen));
}

// The caller must hold the lock for the whole walk, since `pending` can hold views into link
// targets stored in the nodes. A link reached as the last part is followed too, but the starting
// node's own link is not. With nothing pending, the starting node is the result.
Result<std::shared_ptr<const RegistryNode>, RegStatus> MemoryRegistry::walk(
    const State& state, std::shared_ptr<const RegistryNode> node, std::deque<std::u16string_view> pending) {
  int hops = 0;
  while (!pending.empty()) {
    auto next = node->find_subkey(pending.front());
    pending.pop_front();
    if (!next) return std::unexpected(reg_file_not_found);
    node = next;
    if (!node->link_target) continue;
    if (++hops > max_link_hops) return std::unexpected(reg_file_not_found);
    // Restart from the root that the target names, then walk the target's
    // parts before what is left of the requested path.
    const std::u16string_view target = *node->link_target;
    const HiveTree* target_hive = nullptr;
    std::u16string_view rest;
    for (const HiveTree* candidate : {&state.machine, &state.user}) {
      const std::u16string_view root = candidate->root_path;
      if (root.empty() || target.size() < root.size()) continue;
      if (!names_equal(target.substr(0, root.size()), root)) continue;
      // The hive's root must end where a part of the target ends: a root \A\B matches \A\B and
      // \A\B\C but not \A\BC.
      if (target.size() > root.size() && target[root.size()] != u'\\') continue;
      target_hive = candidate;
      rest = target.substr(root.size());
      break;
    }
    if (target_hive == nullptr) return std::unexpected(reg_file_not_found);
    const auto target_parts = path_parts(rest);
    // If L links to P\Q below a hive's root, opening L\X leaves P, Q and X to be walked from that
    // root.
    pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
    node = target_hive->root;
  }
  return node;
}

// Creates the missing parts and returns the last node, or the root for an empty path. It goes
// through the nodes as stored: no view is applied and no link followed. The caller must hold the
// lock exclusively.
std::shared_ptr<RegistryNode> MemoryRegistry::ensure_path(RegistryHive hive, std::u16string_view path) {
  std::shared_ptr<RegistryNode> node =
      hive == RegistryHive::local_machine ? state_->machine.root : state_->user.root;
  for (std::u16string_view part : path_parts(path)) node = node->ensure_subkey(part);
  return node;
}

void MemoryRegistry::create_key(RegistryHive hive, std::u16string_view path) {
  std::unique_lock hold(state_->lock);
  ensure_path(hive, path);
}

void MemoryRegistry::set_value(RegistryHive hive, std::u16string_view path, RegistryValue value) {
  std::unique_lock hold(state_->lock);
  ensure_path(hive, path)->set_value(std::move(value));
}

bool MemoryRegistry::remove_value(RegistryHive hive, std::u16string_view path,
                                  std::u16string_view value_name) {
  std::unique_lock hold(state_->lock);
  return ensure_path(hive, path)->remove_value(value_name);
}

void MemoryRegistry::set_link(RegistryHive hive, std::u16string_view path, std::u16string_view target) {
  std::unique_lock hold(state_->lock);
  // The target is stored as given and resolved in walk, so it may name a key that is created
  // later. Since ensure_path stops at the link key itself, a second call on the same path replaces
  // the target.
  ensure_path(hive, path)->link_target = std::u16string(target);
}

void MemoryRegistry::set_query_hook(ValueQueryHook hook) {
  std::unique_lock hold(state_->lock);
  // A query that copied the previous hook before this point may still call it after this method
  // returns.
  state_->hook = std::move(hook);
}

}  // namespace quorlane::platform::winside
