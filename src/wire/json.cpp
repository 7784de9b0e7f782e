/*
 * Implements the JSON value and the builder that assembles parsed documents. A storage tag says
 * who frees a value's bytes: short text sits inside the value, owned data is on the heap, borrowed
 * data lies in an arena without counting for it, and a shared container holds one arena reference.
 * Builder gathers items on per-thread stacks and moves them into arena blocks as containers close;
 * finish then makes the root shared. Copying a shared container raises the count, while a change
 * first goes through make_own, which copies one level. Object members stay sorted by key without
 * duplicates, as lookup and equality require.
 */
#include "wire/json.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

#include "wire/json_builder.hpp"
#include "wire/writer.hpp"

namespace quorlane::wire {

namespace json_detail {

// Chunks of an arena, newest first; the first one also holds the arena.
struct Chunk {
  Chunk* previous;
  std::size_t size;  // bytes after the header
};

// A bump allocator: next and end bound the free rest of the newest chunk. Memory is given back as
// a whole and no destructors run for what lies in it, so values placed here must not own heap
// memory.
struct Arena {
  std::atomic<std::uint32_t> references{1};
  Chunk* chunks = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t allocated = 0;  // bytes of all chunks

  static Arena* create(std::size_t first_chunk);
  static void release(Arena* arena) noexcept;
  // Relaxed order is enough: the caller reaches the arena through a reference that is already
  // held, so the count cannot be at zero here.
  void retain() noexcept { references.fetch_add(1, std::memory_order_relaxed); }

  // `bytes` (rounded up to 8) of 8-aligned memory.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    // A request that does not fit starts a new chunk; the rest of the old one stays unused.
    if (static_cast<std::size_t>(end - next) < bytes) grow(bytes);
    void* out = next;
    next += bytes;
    return out;
  }

 private:
  void grow(std::size_t bytes);
};

namespace {

constexpr std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }

// Below glibc's default threshold for serving an allocation by a mapping
// of its own (128 KiB).
constexpr std::size_t kLargestChunk = 64 * 1024;

Chunk* new_chunk(std::size_t size, Chunk* previous) {
  void* memory = std::malloc(sizeof(Chunk) + size);
  if (memory == nullptr) throw std::bad_alloc();
  return new (memory) Chunk{previous, size};
}

char* chunk_bytes(Chunk* chunk) noexcept { return reinterpret_cast<char*>(chunk + 1); }

}  // namespace

Arena* Arena::create(std::size_t first_chunk) {
  // The Arena object lies at the start of this chunk, so its size is added after clamping: a hint
  // of 10 becomes 16, then 64; a hint of 100000 becomes 65536.
  const std::size_t size =
      align8(sizeof(Arena)) + std::clamp<std::size_t>(align8(first_chunk), 64, kLargestChunk);
  Chunk* chunk = new_chunk(size, nullptr);
  auto* arena = new (chunk_bytes(chunk)) Arena;
  arena->chunks = chunk;
  arena->next = chunk_bytes(chunk) + align8(sizeof(Arena));
  arena->end = chunk_bytes(chunk) + size;
  arena->allocated = size;
  return arena;
}

void Arena::grow(std::size_t bytes) {
  // Each chunk as large as all before it, up to the largest the allocator
  // keeps in its own free lists (one larger than that would be a mapping
  // of its own, unmapped when the arena goes and faulted in anew by the
  // next); a larger block alone gets a chunk of its size.
  const std::size_t size = std::max(bytes, std::min(allocated, kLargestChunk));
  // With 10000 bytes allocated so far, a request of 24 makes a chunk of 10000, and a request of
  // 90000 makes one of 90000.
  chunks = new_chunk(size, chunks);
  next = chunk_bytes(chunks);
  end = next + size;
  allocated += size;
}

void Arena::release(Arena* arena) noexcept {
  // fetch_sub answers the count before the subtraction, so 1 means this was the last holder.
  // Acquire-release order makes the other holders' earlier work visible before the memory is
  // freed.
  if (arena->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The list is read out first because the Arena lies inside its oldest chunk, which the loop
  // frees last.
  Chunk* chunk = arena->chunks;
  arena->~Arena();
  while (chunk != nullptr) {
    Chunk* previous = chunk->previous;
    std::free(chunk);
    chunk = previous;
  }
}

// The elements or members of a container. A block of an arena is never
// changed after it is made; a heap block belongs to one value.
struct Block {
  std::uint32_t size;
  std::uint32_t capacity;
  Arena* arena;  // nullptr for a heap block

  Json* elements() noexcept { return reinterpret_cast<Json*>(this + 1); }
  JsonMember* members() noexcept { return reinterpret_cast<JsonMember*>(this + 1); }
};
// Items follow the header directly, so its size must keep them aligned to 8.
static_assert(sizeof(Block) == 16);

}  // namespace json_detail

using json_detail::Arena;
using json_detail::Block;

namespace {

bool is_text(Json::Type type) noexcept {
  return type == Json::Type::string || type == Json::Type::big_integer;
}

std::size_t item_size(Json::Type type) noexcept {
  return type == Json::Type::object ? sizeof(JsonMember) : sizeof(Json);
}

// The block starts with size 0. The caller raises size as it fills in items, since release()
// destroys exactly the first `size` of them.
Block* new_heap_block(Json::Type type, std::uint32_t capacity) {
  void* memory = ::operator new(sizeof(Block) + capacity * item_size(type));
  return new (memory) Block{0, capacity, nullptr};
}

// Size and capacity are final at once, so the caller must fill all `size` items before the block
// is read.
Block* new_arena_block(Arena& arena, Json::Type type, std::uint32_t size) {
  void* memory = arena.allocate(sizeof(Block) + size * item_size(type));
  return new (memory) Block{size, size, &arena};
}

std::uint32_t checked_size(std::size_t size) {
  // Sizes are kept in 32 bits: 4294967295 items or bytes is the largest count that passes.
  if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON value too large");
  return static_cast<std::uint32_t>(size);
}

// Byte order, with a prefix before the longer key. sort_members sorts by the same order; if the
// two disagreed, lookups would miss members.
int compare_keys(std::string_view a, std::string_view b) noexcept { return a.compare(b); }

}  // namespace

// ---------------------------------------------------------------- Json

void Json::set_text(Type type, std::string_view text) {
  // Overwrites the value without releasing it, so it must hold no memory yet.
  if (text.size() <= kSmall) {
    small_ = Small{type, Storage::small, static_cast<std::uint8_t>(text.size()), {}};
    if (!text.empty()) std::memcpy(small_.chars, text.data(), text.size());
    return;
  }
  const std::uint32_t size = checked_size(text.size());
  // Allocated before any field is changed, so a throw leaves the value as it was.
  char* chars = new char[size];
  std::memcpy(chars, text.data(), size);
  large_ = Large{};
  large_.type = type;
  large_.storage = Storage::owned;
  large_.size = size;
  large_.chars = chars;
}

Json Json::array() noexcept {
  Json out;
  out.large_.type = Type::array;
  return out;
}

Json Json::object() noexcept {
  Json out;
  out.large_.type = Type::object;
  return out;
}

Json Json::array(std::initializer_list<Json> elements) {
  Json out = array();
  for (const Json& element : elements) out.push_back(element);
  return out;
}

Json Json::object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Json out = object();
  // Goes through operator[], which inserts in key order; a key listed twice keeps its last value.
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

Json Json::big_integer(std::string_view digits) {
  Json out;
  // The digits are kept as text and are not checked here.
  out.set_text(Type::big_integer, digits);
  return out;
}

// A value that borrows from `arena`, copied from one that need not.
class JsonCopier {
 public:
  // What a copy of `value` into an arena takes.
  static std::size_t arena_bytes(const Json& value) {
    const auto text_bytes = [](std::size_t size) {
      // Rounds as Arena::allocate does, so that the sum matches what into_arena takes: 20 bytes of
      // text, when too long for the value itself, count as 24.
      return size > Json::kSmall ? (size + 7) & ~std::size_t{7} : 0;
    };
    if (value.is_string() || value.is_big_integer()) return text_bytes(value.as_string().size());
    if (value.empty()) return 0;
    std::size_t bytes = sizeof(Block);
    if (value.is_array()) {
      bytes += value.size() * sizeof(Json);
      for (const Json& element : value.elements()) bytes += arena_bytes(element);
    } else if (value.is_object()) {
      bytes += value.size() * sizeof(JsonMember);
      for (const JsonMember& member : value.members()) {
        bytes += text_bytes(member.key().size()) + arena_bytes(member.value());
      }
    }
    return bytes;
  }

  // Recurses through the whole tree, contained shared containers included, so that whatever the
  // result points to lies in this one arena. `out` is overwritten and must hold nothing.
  static void into_arena(Json& out, const Json& value, Arena& arena) {
    using Storage = Json::Storage;
    switch (value.type()) {
      case Json::Type::string:
      case Json::Type::big_integer: {
        const std::string_view text = value.as_string();
        if (text.size() <= Json::kSmall) {
          out.small_ = value.small_;
          return;
        }
        char* chars = static_cast<char*>(arena.allocate(text.size()));
        std::memcpy(chars, text.data(), text.size());
        out.large_ = Json::Large{};
        out.large_.type = value.type();
        out.large_.storage = Storage::borrowed;
        out.large_.size = static_cast<std::uint32_t>(text.size());
        out.large_.chars = chars;
        return;
      }
      case Json::Type::array:
      case Json::Type::object: {
        out.large_ = Json::Large{};
        out.large_.type = value.type();
        const auto size = static_cast<std::uint32_t>(value.size());
        // An empty container is just its type, without a block.
        if (size == 0) return;
        Block* block = new_arena_block(arena, value.type(), size);
        if (value.is_array()) {
          Json* elements = block->elements();
          for (std::uint32_t i = 0; i < size; ++i)
            into_arena(*new (elements + i) Json, value.elements()[i], arena);
        } else {
          JsonMember* members = block->members();
          for (std::uint32_t i = 0; i < size; ++i) {
            auto* member = new (members + i) JsonMember;
            const JsonMember& from = value.members()[i];
            into_arena(member->key_, from.key_, arena);
            into_arena(member->value_, from.value_, arena);
          }
        }
        out.large_.storage = Storage::borrowed;
        out.large_.block = block;
        return;
      }
      default:
        out.large_ = value.large_;
        return;
    }
  }
};

// Long text is copied to the heap and never shared. A string taken from a document therefore does
// not keep the whole arena alive, and release() can take shared storage to mean a block.
Json::Json(const Json& other) : Json() {
  switch (other.large_.storage) {
    case Storage::none:
    case Storage::small:
      large_ = other.large_;
      return;
    case Storage::borrowed:
    case Storage::shared:
      if (is_text(other.type())) {
        set_text(other.type(), other.as_string());
        return;
      }
      // Takes one more reference and copies no items. The arena of a borrowed source must still be
      // alive here; afterwards the copy may outlive that source.
      other.large_.block->arena->retain();
      large_ = other.large_;
      large_.storage = Storage::shared;
      return;
    case Storage::owned: {
      if (is_text(other.type())) {
        set_text(other.type(), other.as_string());
        return;
      }
      if (other.size() == 0) {
        large_.type = other.type();
        return;
      }
      // An owned tree is copied whole into an arena sized for it. The count starts at 1, and that
      // reference belongs to this value; copies of this copy then merely raise the count, while
      // copying the owned source again repeats the work.
      Arena* arena = Arena::create(JsonCopier::arena_bytes(other));
      JsonCopier::into_arena(*this, other, *arena);
      // into_arena leaves the root borrowed; marking it shared is what makes it give up the arena
      // reference later.
      large_.storage = Storage::shared;
      return;
    }
  }
}

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    // The copy is complete before the old value goes. A throw thus changes nothing, and a value
    // assigned from inside itself, as in a = a["x"], is read while it still exists.
    Json copy(other);
    swap(copy);
  }
  return *this;
}

void Json::release() noexcept {
  // Expects owned or shared storage; for anything else the branches below would free memory that
  // is not this value's. Shared storage drops one reference and leaves the items alone, while an
  // owned container destroys its items before its block.
  if (large_.storage == Storage::shared) {
    Arena::release(large_.block->arena);
  } else if (is_text(type())) {
    delete[] large_.chars;
  } else {
    Block* block = large_.block;
    if (type() == Type::object) {
      for (std::uint32_t i = 0; i < block->size; ++i) block->members()[i].~JsonMember();
    } else {
      for (std::uint32_t i = 0; i < block->size; ++i) block->elements()[i].~Json();
    }
    ::operator delete(block);
  }
  large_ = Large{};
}

void Json::make_own() {
  // Owned values and those without a block can be changed in place.
  if (large_.storage != Storage::shared && large_.storage != Storage::borrowed) return;
  // The top level is copied; contained containers share the arena until
  // they are changed in turn.
  const Block* from = large_.block;
  Block* block = new_heap_block(type(), from->size);
  const std::uint32_t size = from->size;
  if (type() == Type::object) {
    for (std::uint32_t i = 0; i < size; ++i) {
      // The member's long text goes to the heap, and a non-empty container in it takes a reference
      // to the arena.
      auto* member = new (block->members() + i) JsonMember(const_cast<Block*>(from)->members()[i]);
      (void)member;
      block->size = i + 1;
    }
  } else {
    for (std::uint32_t i = 0; i < size; ++i) {
      new (block->elements() + i) Json(const_cast<Block*>(from)->elements()[i]);
      block->size = i + 1;
    }
  }
  // The swap hands the old block to `own`, which gives up its reference, if it had one, after the
  // items took theirs. For a shared array of three non-empty arrays the count goes from 1 to 4,
  // then to 3.
  Json own;
  own.large_.type = type();
  own.large_.storage = Storage::owned;
  own.large_.block = block;
  swap(own);
}

bool Json::as_bool() const noexcept {
  assert(is_boolean());
  // Another type trips the assertion in debug builds and answers false where assertions are off.
  return is_boolean() && large_.u != 0;
}

std::uint64_t Json::as_u64() const noexcept {
  assert(is_number_unsigned());
  return is_number_unsigned() ? large_.u : 0;
}

std::int64_t Json::as_i64() const noexcept {
  if (type() == Type::number_integer) return large_.i;
  // Where assertions are off, an unsigned value above 9223372036854775807 wraps:
  // 18446744073709551615 becomes -1.
  assert(is_number_unsigned() &&
         large_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  return is_number_unsigned() ? static_cast<std::int64_t>(large_.u) : 0;
}

double Json::as_double() const noexcept {
  switch (type()) {
    case Type::number_unsigned:
      // Integers beyond 2^53 may be rounded, since a double has 53 bits of precision.
      return static_cast<double>(large_.u);
    case Type::number_integer:
      return static_cast<double>(large_.i);
    case Type::number_float:
      return large_.f;
    default:
      assert(is_number());
      return 0;
  }
}

std::string_view Json::text_of_large() const noexcept {
  if (!is_text(type())) {
    assert(is_text(type()));
    return {};
  }
  return {large_.chars, large_.size};
}

std::size_t Json::size() const noexcept {
  // Text answers 0 like the scalars do; its length comes from as_string().
  if (type() != Type::array && type() != Type::object) return 0;
  const Block* b = block();
  return b == nullptr ? 0 : b->size;
}

std::span<const Json> Json::elements() const noexcept {
  if (type() != Type::array || block() == nullptr) return {};
  return {block()->elements(), block()->size};
}

std::span<const JsonMember> Json::members() const noexcept {
  if (type() != Type::object || block() == nullptr) return {};
  return {block()->members(), block()->size};
}

namespace {

// The first member whose key is not below `key`.
const JsonMember* lower_bound(std::span<const JsonMember> members, std::string_view key) noexcept {
  // Halves the range until it is empty. For d among a, c, e: mid 1 is c, below d, so low is 2; mid
  // 2 is e, so high is 2, and the answer is index 2, where d would be inserted.
  std::size_t low = 0;
  std::size_t high = members.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (compare_keys(members[mid].key(), key) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return members.data() + low;
}

const Json& null_json() noexcept {
  // One null with static lifetime, so that the const operator[] can return a reference for a
  // missing key.
  static const Json null;
  return null;
}

}  // namespace

const Json* Json::find(std::string_view key) const noexcept {
  const auto all = members();
  const JsonMember* at = lower_bound(all, key);
  // lower_bound may answer one past the end, so that is tested before the key is read.
  if (at == all.data() + all.size() || at->key() != key) return nullptr;
  return &at->value();
}

const Json& Json::operator[](std::string_view key) const noexcept {
  // An absent key and a member that is null look the same here; find() tells them apart.
  const Json* found = find(key);
  return found != nullptr ? *found : null_json();
}

Json& Json::operator[](std::string_view key) {
  if (is_null()) *this = object();
  assert(is_object());
  // Must come before the block is looked at: a shared or borrowed block may be read by other
  // values, so it is replaced by a heap copy first.
  make_own();
  Block* b = block();
  const std::size_t size = b == nullptr ? 0 : b->size;
  const auto all = std::span<const JsonMember>(b == nullptr ? nullptr : b->members(), size);
  const auto index = static_cast<std::size_t>(lower_bound(all, key) - all.data());
  if (index < size && all[index].key() == key) return b->members()[index].value_;
  if (b == nullptr || b->size == b->capacity) {
    // Room goes from nothing to 4, then doubles when full. checked_size throws before the present
    // block is touched.
    Block* bigger = new_heap_block(Type::object, checked_size(std::max<std::size_t>(4, size * 2)));
    // The bytes carry ownership with them, so the old block is freed without destroying its
    // members.
    if (size > 0) std::memcpy(static_cast<void*>(bigger->members()), b->members(), size * sizeof(JsonMember));
    bigger->size = b == nullptr ? 0 : b->size;
    ::operator delete(b);
    large_.storage = Storage::owned;
    large_.block = bigger;
    b = bigger;
  }
  // Members are moved by their bytes: a value holds no pointer to itself.
  JsonMember* members = b->members();
  // Opens the slot that keeps the keys sorted: for b among a, c the index is 1, and c moves to
  // slot 2.
  std::memmove(static_cast<void*>(members + index + 1), members + index, (size - index) * sizeof(JsonMember));
  // The old bytes in this slot now belong to the next one, so the new member is built over them
  // and nothing is destroyed first.
  auto* member = new (members + index) JsonMember;
  member->key_.set_text(Type::string, key);
  ++b->size;
  // The reference holds until a later insertion, which may shift the members or replace the block.
  return member->value_;
}

// The parameter is a value of its own, so a copy of one of the array's elements can be pushed even
// when the block is replaced below.
void Json::push_back(Json value) {
  if (is_null()) *this = array();
  assert(is_array());
  make_own();
  Block* b = block();
  const std::size_t size = b == nullptr ? 0 : b->size;
  if (b == nullptr || b->size == b->capacity) {
    Block* bigger = new_heap_block(Type::array, checked_size(std::max<std::size_t>(4, size * 2)));
    if (size > 0) std::memcpy(static_cast<void*>(bigger->elements()), b->elements(), size * sizeof(Json));
    bigger->size = static_cast<std::uint32_t>(size);
    ::operator delete(b);
    large_.storage = Storage::owned;
    large_.block = bigger;
    b = bigger;
  }
  new (b->elements() + size) Json(std::move(value));
  ++b->size;
}

bool operator==(const Json& a, const Json& b) noexcept {
  using Type = Json::Type;
  if (a.is_number() && b.is_number()) {
    if (a.type() == b.type()) {
      switch (a.type()) {
        case Type::number_unsigned:
          return a.large_.u == b.large_.u;
        case Type::number_integer:
          return a.large_.i == b.large_.i;
        default:
          return a.large_.f == b.large_.f;
      }
    }
    if (a.is_number_integer() && b.is_number_integer()) return false;  // one below 0, one not
    // An integer equals a float when their doubles match, so 1 equals 1.0. Rounding counts too:
    // 9007199254740993 equals 9007199254740992.0.
    return a.as_double() == b.as_double();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null:
      return true;
    case Type::boolean:
      return a.as_bool() == b.as_bool();
    case Type::string:
    case Type::big_integer:
      return a.as_string() == b.as_string();
    case Type::array:
      return std::ranges::equal(a.elements(), b.elements());
    case Type::object:
      // Both sides are sorted by key, so comparing place by place ignores the order in which
      // members were added.
      return std::ranges::equal(a.members(), b.members(), [](const JsonMember& x, const JsonMember& y) {
        return x.key() == y.key() && x.value() == y.value();
      });
    default:
      return false;
  }
}

// GoogleTest finds this function by argument-dependent lookup and uses it to show values in
// failure messages.
void PrintTo(const Json& value, std::ostream* out) { *out << dump_json(value); }

// ---------------------------------------------------------------- Builder

namespace json_detail {

namespace {

// The stacks of open containers' items, kept per thread across readings.
std::vector<Json>& element_stack() {
  thread_local std::vector<Json> stack;
  return stack;
}

std::vector<JsonMember>& member_stack() {
  thread_local std::vector<JsonMember> stack;
  return stack;
}

// Capacity kept between readings, 1 MiB per stack. The outermost Builder of a thread asks for a
// larger stack to be given back when it ends.
constexpr std::size_t kKeptStackBytes = std::size_t{1} << 20;

}  // namespace

// The bases mark where this Builder's items begin, so one made while another is open on the same
// thread leaves the other's items alone. Such Builders must end in reverse order, and a Builder
// stays tied to the stacks of the thread that made it.
Builder::Builder(std::size_t size_hint)
    : size_hint_(size_hint),
      elements_(element_stack()),
      members_(member_stack()),
      elements_base_(elements_.size()),
      members_base_(members_.size()) {}

Builder::~Builder() {
  // Drops what an unfinished reading left behind, before the arena those items point into is
  // released.
  elements_.resize(elements_base_);
  members_.resize(members_base_);
  if (elements_base_ == 0 && elements_.capacity() * sizeof(Json) > kKeptStackBytes) elements_.shrink_to_fit();
  if (members_base_ == 0 && members_.capacity() * sizeof(JsonMember) > kKeptStackBytes)
    members_.shrink_to_fit();
  if (arena_ != nullptr) Arena::release(arena_);
}

Arena& Builder::arena() {
  // Made on first need, so a document without long text or non-empty containers takes no arena.
  if (arena_ == nullptr) arena_ = Arena::create(size_hint_);
  return *arena_;
}

void Builder::large_text(Json& out, Json::Type type, std::string_view text) {
  // The text is copied, so the source buffer may go after this call. `out` is overwritten and must
  // hold nothing.
  const std::uint32_t size = checked_size(text.size());
  char* chars = static_cast<char*>(arena().allocate(size));
  std::memcpy(chars, text.data(), size);
  out.large_ = Json::Large{};
  out.large_.type = type;
  out.large_.storage = Json::Storage::borrowed;
  out.large_.size = size;
  out.large_.chars = chars;
}

// The items on the stacks borrow from the arena or hold nothing, so that
// their bytes can be moved into a block and the stack entries dropped.
void Builder::close_array(Json& out, std::size_t at) {
  out.large_ = Json::Large{};
  out.large_.type = Json::Type::array;
  // `at` is the stack size from when the array was opened: with 5 elements on the stack and `at`
  // 3, the top 2 go into the block and the enclosing containers' 3 stay.
  const std::size_t size = elements_.size() - at;
  if (size == 0) return;
  Block* block = new_arena_block(arena(), Json::Type::array, checked_size(size));
  std::memcpy(static_cast<void*>(block->elements()), elements_.data() + at, size * sizeof(Json));
  elements_.resize(at);
  out.large_.storage = Json::Storage::borrowed;
  out.large_.block = block;
}

void Builder::add_member(Json&& key, Json&& value) {
  // Swapped rather than copied: a copy of borrowed long text would be on the heap, and an arena
  // block never frees what its items own.
  JsonMember& member = members_.emplace_back();
  member.key_.swap(key);
  member.value_.swap(value);
}

namespace {

// Members are moved by their bytes: no value holds a pointer to itself.
void relocate(JsonMember* to, const JsonMember* from) noexcept {
  std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(JsonMember));
}

// Sorts members by key, a later duplicate after an earlier one; answers
// whether any key is there twice. Members mostly come sorted or nearly so
// (files this program wrote, records in declared order).
bool sort_members(JsonMember* first, std::size_t count) {
  bool duplicates = false;
  // Short lists are sorted by insertion, without allocating. Longer ones sort indexes, so that a
  // member's bytes move once out and once back however many comparisons are made.
  if (count > 32) {
    const auto before = [](const JsonMember& a, const JsonMember& b) { return a.key() < b.key(); };
    if (!std::is_sorted(first, first + count, before)) {
      // By key, then by place: a stable order, moved once.
      std::vector<std::uint32_t> order(count);
      for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
      std::sort(order.begin(), order.end(), [first](std::uint32_t a, std::uint32_t b) {
        const int by_key = first[a].key().compare(first[b].key());
        // The tie on place keeps equal keys in input order, without which close_object could not
        // tell which value came last.
        return by_key < 0 || (by_key == 0 && a < b);
      });
      std::vector<JsonMember> sorted(count);
      for (std::size_t i = 0; i < count; ++i) relocate(sorted.data() + i, first + order[i]);
      std::memcpy(static_cast<void*>(first), sorted.data(), count * sizeof(JsonMember));
      // The bytes moved back: the copies left behind hold nothing.
      for (JsonMember& left : sorted) new (&left) JsonMember;
    }
    // Equal keys are neighbours once sorted, so looking at adjacent pairs is enough.
    for (std::size_t i = 1; i < count && !duplicates; ++i) duplicates = first[i - 1].key() == first[i].key();
    return duplicates;
  }
  for (std::size_t i = 1; i < count; ++i) {
    const std::string_view key = first[i].key();
    int order = first[i - 1].key().compare(key);
    if (order <= 0) {
      duplicates = duplicates || order == 0;
      continue;
    }
    // Raw bytes rather than a JsonMember, so that no constructor or destructor runs for the member
    // held aside.
    alignas(JsonMember) unsigned char held[sizeof(JsonMember)];
    auto* member = reinterpret_cast<JsonMember*>(held);
    relocate(member, first + i);
    std::size_t j = i;
    // Shifts larger keys up by one. For a, c, b with b held: c moves to slot 2, a is not above b,
    // and b lands in slot 1.
    do {
      relocate(first + j, first + j - 1);
      --j;
    } while (j > 0 && (order = first[j - 1].key().compare(member->key())) > 0);
    // The shift stops at an equal key, so the later duplicate lands right after the earlier one.
    duplicates = duplicates || (j > 0 && order == 0);
    relocate(first + j, member);
  }
  return duplicates;
}

}  // namespace

void Builder::close_object(Json& out, std::size_t at) {
  out.large_ = Json::Large{};
  out.large_.type = Json::Type::object;
  JsonMember* first = members_.data() + at;
  std::size_t count = members_.size() - at;
  if (count == 0) return;
  if (sort_members(first, count)) {
    // The last of each run of equal keys.
    std::size_t unique = 0;
    // For a=1, a=2, b=3: index 0 is passed over because a follows, index 1 swaps a=2 into slot 0,
    // index 2 swaps b=3 into slot 1, and 2 members remain. The test looks ahead, at entries no
    // swap has touched yet.
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && first[i].key() == first[i + 1].key()) continue;
      if (unique != i) {
        first[unique].key_.swap(first[i].key_);
        first[unique].value_.swap(first[i].value_);
      }
      ++unique;
    }
    count = unique;
  }
  Block* block = new_arena_block(arena(), Json::Type::object, checked_size(count));
  std::memcpy(static_cast<void*>(block->members()), first, count * sizeof(JsonMember));
  // Also drops the duplicates left above `count`; their long text stays in the arena until that is
  // freed.
  members_.resize(at);
  out.large_.storage = Json::Storage::borrowed;
  out.large_.block = block;
}

Json Builder::finish(Json&& root) {
  Json out;
  // A borrowed root would dangle once the Builder releases its arena. Long text is therefore
  // copied to the heap, and a container takes over the Builder's own reference, so the count does
  // not change.
  if (root.large_.storage == Json::Storage::borrowed) {
    if (is_text(root.type())) {
      out.set_text(root.type(), root.as_string());
    } else {
      out.large_ = root.large_;
      out.large_.storage = Json::Storage::shared;
      arena_ = nullptr;  // the root holds it now
    }
  } else {
    // Scalars, short text and empty containers point at nothing, so copying the fields is enough;
    // an arena made along the way goes with the Builder.
    out.large_ = root.large_;
  }
  root.large_ = Json::Large{};
  return out;
}

}  // namespace json_detail

}  // namespace quorlane::wire
