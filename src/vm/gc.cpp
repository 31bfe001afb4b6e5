// The paged heap, marking with a work list, and sweeping (see gc.hpp).
#include "vm/gc.hpp"

#include "support/overloaded.hpp"
#include "vm/free_lists.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vantorel {

// ---------------------------------------------------------------------------------------
// ValueArray

namespace {

// Arrays of up to kCachedValues values come from per-thread free lists by size (see
// free_lists.hpp), up to about one collection cycle's worth for a small live heap.
struct ArrayBlocks;
using ArrayLists = FreeLists<ArrayBlocks, ValueArray::kCachedValues + 1, std::size_t{2} << 20>;

// Bytes for an array of n values: an 8-byte size/capacity header followed by n values, so an array
// of 3 takes 8 + 3 * sizeof(Value). The same figure must be used to take a block and to give it
// back.
constexpr std::size_t block_bytes(std::size_t n) { return 8 + n * sizeof(Value); }

}  // namespace

// Capacity n also picks the free-list class. Classes 0 to kCachedValues are recycled; a larger n
// falls through to plain malloc, and when such a block is given back it is freed.
ValueArray::Block* ValueArray::allocate(std::size_t n) {
  static_assert(sizeof(Block) == 8);
  // malloc'ed (FreeLists), so that a growing list can be realloc'ed: a large block then
  // grows in place or is remapped by the system, never copied value by value.
  auto* block = static_cast<Block*>(ArrayLists::take(n, block_bytes(n)));
  // Size starts equal to capacity. Callers that place fewer values (with_room, grow_for_one)
  // overwrite it right after.
  block->size = static_cast<std::uint32_t>(n);
  block->capacity = static_cast<std::uint32_t>(n);
  return block;
}

void ValueArray::release(Block* block) {
  // The class is the capacity, not the size. This way the block returns to the list it came from
  // even after its values were popped or erased.
  ArrayLists::give(block, block->capacity, block_bytes(block->capacity));
}

ValueArray::ValueArray(std::size_t n) {
  if (n == 0) return;
  block_ = allocate(n);
  Value* it = items();
  // Each slot is raw memory from the list or malloc, so values are built with placement new rather
  // than assigned.
  for (std::size_t i = 0; i < n; ++i) new (it + i) Value();
}

ValueArray ValueArray::with_room(std::size_t n) {
  ValueArray out;
  if (n == 0) return out;
  // The capacity is clamped to the 32-bit header limit. Size is then reset to zero so that the
  // destructor destroys no value that was never constructed.
  out.block_ = allocate(std::min(n, kMaxCapacity));
  out.block_->size = 0;
  return out;
}

ValueArray ValueArray::take(Value* src, std::size_t n) {
  ValueArray out;
  if (n == 0) return out;
  out.block_ = allocate(n);
  Value* it = out.items();
  for (std::size_t i = 0; i < n; ++i) {
    new (it + i) Value(std::move(src[i]));
    // Each value is moved first and its taint cleared afterwards, so the stored copy has no taint
    // bits whatever the source held.
    it[i].set_taint(0);  // heap objects carry no taint bits
  }
  return out;
}

ValueArray::ValueArray(const ValueArray& o) {
  if (o.block_ == nullptr) return;
  std::size_t n = o.block_->size;
  block_ = allocate(n);
  Value* it = items();
  const Value* from = o.items();
  // The copy gets capacity equal to the source's size, not its capacity, so spare room is not
  // duplicated.
  for (std::size_t i = 0; i < n; ++i) new (it + i) Value(from[i]);
}

ValueArray::~ValueArray() {
  if (block_ == nullptr) return;
  Value* it = items();
  // Only the first size slots hold constructed values; slots between size and capacity are raw.
  for (std::size_t i = 0; i < block_->size; ++i) it[i].~Value();
  release(block_);
}

// Returns 0 when there is spare room. Otherwise room doubles with a floor of 4: 0 → 4, 4 → 8, 32 →
// 64. The result is the growth in byte_size, for example 4 * sizeof(Value) when capacity goes from
// 4 to 8.
std::size_t ValueArray::grow_for_one() {
  std::size_t n = size();
  if (block_ != nullptr && n < block_->capacity) return 0;
  std::size_t want = std::min(n < 4 ? std::size_t{4} : 2 * n, kMaxCapacity);
  std::size_t before = byte_size();
  // Only blocks above kCachedValues are realloc'ed: they came from plain malloc and will go back
  // to free. A recycled block must keep its class size, so growing from 32 to 64 takes the copy
  // path below instead.
  if (block_ != nullptr && block_->capacity > kCachedValues) {
    void* grown = std::realloc(block_, block_bytes(want));
    if (grown == nullptr) throw std::bad_alloc();
    block_ = static_cast<Block*>(grown);
    block_->capacity = static_cast<std::uint32_t>(want);
    return byte_size() - before;
  }
  Block* fresh = allocate(want);
  // allocate set size to the new capacity. It is put back to the real count so that only the
  // relocated values count as constructed.
  fresh->size = static_cast<std::uint32_t>(n);
  if (n != 0) {
    // Values are relocated by their words: a moved Value leaves nothing to destroy.
    std::memcpy(static_cast<void*>(reinterpret_cast<Value*>(fresh + 1)),
                static_cast<const void*>(items()), n * sizeof(Value));
  }
  if (block_ != nullptr) {
    // The old block's values now live bitwise in the new block. Its size is zeroed so it holds
    // none, and only the raw block goes back to the lists.
    block_->size = 0;
    release(block_);
  }
  block_ = fresh;
  return byte_size() - before;
}

std::size_t ValueArray::push_back_growing(Value v) {
  std::size_t added = grow_for_one();
  // grow_for_one guarantees room and a non-null block_, even when the array was empty.
  new (items() + block_->size) Value(std::move(v));
  ++block_->size;
  return added;
}

std::size_t ValueArray::insert(std::size_t at, Value v) {
  std::size_t added = grow_for_one();
  Value* it = items();
  std::size_t n = block_->size;
  if (at < n) {
    // Shifts the tail up one slot by raw bytes. With at 1 and size 3, values 1 and 2 move to 2 and
    // 3. When at equals size nothing moves and this acts as a push.
    std::memmove(static_cast<void*>(it + at + 1), static_cast<const void*>(it + at),
                 (n - at) * sizeof(Value));
  }
  // The slot at `at` now holds bytes already relocated to `at + 1`, so it is constructed over
  // without being destroyed.
  new (it + at) Value(std::move(v));
  ++block_->size;
  return added;
}

Value ValueArray::pop_back() {
  Value* it = items();
  Value out(std::move(it[block_->size - 1]));
  // The moved-from last value is destroyed before the size shrinks, so the slot is raw again.
  it[--block_->size].~Value();
  return out;
}

Value ValueArray::erase(std::size_t at) {
  Value* it = items();
  std::size_t n = block_->size;
  Value out(std::move(it[at]));
  // The erased value is destroyed before the tail slides down over it. The old last slot then
  // holds bytes relocated one place lower and falls outside the smaller size, so it is never
  // destroyed twice.
  it[at].~Value();
  if (at + 1 < n) {
    std::memmove(static_cast<void*>(it + at), static_cast<const void*>(it + at + 1),
                 (n - at - 1) * sizeof(Value));
  }
  --block_->size;
  return out;
}

ValueArray ValueArray::appended(Value v) && {
  std::size_t n = size();
  ValueArray out;
  // The new block has exactly n + 1 slots, with no spare room. The moved-from values stay in this
  // array's old block and are destroyed and released with it.
  out.block_ = allocate(n + 1);
  Value* to = out.items();
  Value* from = begin();
  for (std::size_t i = 0; i < n; ++i) new (to + i) Value(std::move(from[i]));
  new (to + n) Value(std::move(v));
  return out;
}

// ---------------------------------------------------------------------------------------
// Capsule

void Capsule::set_field(const Value& name, Value v) {
  // Heap objects carry no taint bits, so the stored value is cleared before it goes in, whatever
  // path it takes.
  v.set_taint(0);
  std::ptrdiff_t i = layout->find(name.as_string());
  if (i >= 0) {
    fields[static_cast<std::size_t>(i)] = std::move(v);
    return;
  }
  // A new name: the layout is shared with the class (and perhaps other capsules), so this
  // capsule moves to a private copy; a private layout simply grows.
  if (layout.shared()) {
    // The field names are copied and the new layout starts with one reference. Assigning it drops
    // this capsule's reference to the shared layout, which the class and any other capsules keep.
    std::vector<Value> names = layout->field_names;
    names.push_back(name);
    layout = LayoutRef::make(layout->class_name, std::move(names));
  } else {
    // Here refs is at most one, so growing the names in place affects no other capsule.
    layout.mutable_get()->field_names.push_back(name);
  }
  // The old fields block is swapped into the temporary and released when that temporary dies.
  fields = std::move(fields).appended(std::move(v));
}

// ---------------------------------------------------------------------------------------
// Heap

Heap::PageStorage::~PageStorage() {
  // Only occupied slots hold constructed objects, so only those are destroyed; free slots are raw
  // bytes. For a word with bits 0b1010, the loop visits offsets w*64+1 and then w*64+3, lowest
  // first.
  for (std::size_t w = 0; w < kPageSlots / 64; ++w) {
    std::uint64_t bits = occupied[w];
    while (bits != 0) {
      std::size_t off = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      slot(off)->~GcObject();
    }
  }
}

Heap::Heap() = default;
Heap::Heap(Heap&&) noexcept = default;
Heap& Heap::operator=(Heap&&) noexcept = default;
Heap::~Heap() = default;

namespace {

// The array an object holds, if any.
const ValueArray* values_of(const VantorelObject& data) {
  // Maps, references and class descriptions hold no ValueArray, so they give nullptr.
  if (const auto* c = std::get_if<Capsule>(&data)) return &c->fields;
  if (const auto* c = std::get_if<Closure>(&data)) return &c->upvalues;
  if (const auto* l = std::get_if<List>(&data)) return &l->elements;
  return nullptr;
}

// Memory an object's slot and array (or table) take.
std::uint64_t object_bytes(const VantorelObject& data) {
  const ValueArray* values = values_of(data);
  std::uint64_t table = 0;
  // A map's table is counted by its own byte size plus the MapTable header that sits behind the
  // pointer.
  if (const auto* m = std::get_if<Map>(&data)) table = sizeof(MapTable) + m->table->byte_size();
  return sizeof(GcObject) + table + (values ? values->byte_size() : 0);
}

// The counted strings a new object holds: they stay allocated as long as the object does,
// so the pace counts them (a string held twice is counted twice, which only makes the
// collector start a little sooner).
std::uint64_t string_bytes(const VantorelObject& data) {
  auto of = [](const Value& v) -> std::uint64_t {
    // Immortal strings are not counted, since they are never freed by collecting this object. Only
    // the bytes of each string's text count.
    return v.is_string() && !v.string_rep()->immortal() ? v.as_string().size() : 0;
  };
  if (const auto* r = std::get_if<Reference>(&data)) return of(r->value);
  const ValueArray* values = values_of(data);
  if (values == nullptr) return 0;
  std::uint64_t n = 0;
  for (const Value& v : *values) n += of(v);
  return n;
}

}  // namespace

std::uint64_t Heap::append(VantorelObject data, std::uint64_t size) {
  std::uint64_t index = length_;
  // Slots are numbered consecutively, so index 2050 is offset 2 of page 2.
  std::size_t page = static_cast<std::size_t>(index / kPageSlots);
  std::size_t off = static_cast<std::size_t>(index % kPageSlots);
  new_bytes_ += object_bytes(data) + string_bytes(data);
  // length_ grows by one per append, so a new page is needed exactly when the index reaches the
  // first slot past the last page.
  if (page == pages_.size()) {
    active_.push_back(static_cast<std::uint32_t>(page));
    pages_.push_back(Page{});
    if (!spare_.empty()) {
      // Spare storage came from a page with no live objects, so its bitmap is already clear.
      pages_.back().storage = std::move(spare_.back());
      spare_.pop_back();
    } else {
      // Default-initialised: the slot bytes stay untouched until an object is placed.
      pages_.back().storage.reset(new PageStorage);
    }
  }
  Page& p = pages_[page];
  new (p.storage->slot(off)) GcObject{
      // The weight is clamped to the 32 bits the slot keeps.
      std::move(data), static_cast<std::uint32_t>(std::min(size, kMaxObjectWeight)), false};
  p.storage->occupied[off / 64] |= std::uint64_t{1} << (off % 64);
  ++p.live;
  ++length_;
  return index;
}

std::uint64_t Heap::free_slot(std::uint64_t index) {
  GcObject* obj = get(index);
  if (obj == nullptr) return 0;
  std::uint64_t weight = obj->size;
  std::size_t page = static_cast<std::size_t>(index / kPageSlots);
  std::size_t off = static_cast<std::size_t>(index % kPageSlots);
  Page& p = pages_[page];
  if (p.sparse) {
    // The object's position in the sparse vectors is found by pointer arithmetic. Both vectors are
    // erased at the same position so that offsets and objects stay paired.
    std::size_t k = static_cast<std::size_t>(obj - p.sparse->objects.data());
    p.sparse->offsets.erase(p.sparse->offsets.begin() + static_cast<std::ptrdiff_t>(k));
    p.sparse->objects.erase(p.sparse->objects.begin() + static_cast<std::ptrdiff_t>(k));
    // Sparse pages are always complete, so no append will use them again; once empty they are
    // dropped. The page stays listed in active_ until the next sweep skips it.
    if (--p.live == 0) p.sparse.reset();
    return weight;
  }
  obj->~GcObject();
  p.storage->occupied[off / 64] &= ~(std::uint64_t{1} << (off % 64));
  // An incomplete page is kept even when empty, because later appends will fill its remaining
  // slots.
  if (--p.live == 0 && page_complete(page)) release_storage(p);
  return weight;
}

void Heap::release_storage(Page& page) {
  // Every slot is empty, so the bitmap is clear as a new page's.
  if (spare_.size() < kSparePages) {
    // At most kSparePages storages are kept; beyond that the memory goes back to the allocator.
    spare_.push_back(std::move(page.storage));
  } else {
    page.storage.reset();
  }
}

void Heap::make_sparse(Page& page) {
  auto sparse = std::make_unique<SparsePage>();
  sparse->offsets.reserve(page.live);
  sparse->objects.reserve(page.live);
  PageStorage* st = page.storage.get();
  // Bits are scanned from the lowest word and lowest bit up, so offsets come out ascending, which
  // SparsePage::find's binary search relies on.
  for (std::size_t w = 0; w < kPageSlots / 64; ++w) {
    std::uint64_t bits = st->occupied[w];
    while (bits != 0) {
      std::size_t off = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      sparse->offsets.push_back(static_cast<std::uint16_t>(off));
      sparse->objects.push_back(std::move(*st->slot(off)));
    }
  }
  page.storage.reset();  // destroys the moved-from objects with the storage
  page.sparse = std::move(sparse);
}

std::uint64_t Heap::live_objects() const {
  std::uint64_t n = 0;
  // Pages outside active_ hold no objects, so skipping them loses no count.
  for (std::uint32_t p : active_) n += pages_[p].live;
  return n;
}

std::uint64_t Heap::total_weight() const {
  std::uint64_t w = 0;
  for_each([&](std::uint64_t, const GcObject& o) { w += o.size; });
  return w;
}

std::size_t Heap::pages_with_storage() const {
  std::size_t n = 0;
  for (std::uint32_t p : active_) n += pages_[p].storage != nullptr;
  return n;
}

std::size_t Heap::sparse_pages() const {
  std::size_t n = 0;
  for (std::uint32_t p : active_) n += pages_[p].sparse != nullptr;
  return n;
}

void Heap::push_children(const GcObject& obj) {
  // A child is marked before it is pushed, so each object enters the work list at most once per
  // collection. Cycles therefore terminate.
  auto visit = [this](const Value& v) {
    if (!v.is_object()) return;
    GcObject* child = get(v.as_object());
    if (child == nullptr || child->is_marked) return;
    child->is_marked = true;
    worklist_.push_back(v.as_object());
  };
  std::visit(Overloaded{
                 [&](const Capsule& c) {
                   for (const Value& v : c.fields) visit(v);
                 },
                 [](const CapsuleClassObject&) {},  // a class description holds no values
                 [&](const Closure& c) {
                   for (const Value& v : c.upvalues) visit(v);
                 },
                 [&](const List& l) {
                   for (const Value& v : l.elements) visit(v);
                 },
                 [&](const Reference& r) { visit(r.value); },
                 [&](const Map& m) { m.table->for_each([&](const Value&, const Value& v) { visit(v); }); },
             },
             obj.data);
}

void Heap::mark_object(std::uint64_t index) {
  GcObject* obj = get(index);
  if (obj == nullptr || obj->is_marked) return;
  obj->is_marked = true;
  worklist_.push_back(index);
  // The work list is used as a stack: the last object pushed is scanned first. Nesting depth costs
  // work-list entries, never native stack frames.
  while (!worklist_.empty()) {
    std::uint64_t i = worklist_.back();
    worklist_.pop_back();
    push_children(*get(i));
  }
}

Heap::SweepResult Heap::sweep() {
  SweepResult result;
  // new_bytes_ restarts here, so the pace counts only what is allocated after this collection.
  new_bytes_ = 0;
  std::size_t still_active = 0;
  for (std::size_t a = 0; a < active_.size(); ++a) {
    const std::uint32_t p = active_[a];
    Page& page = pages_[p];
    if (SparsePage* sp = page.sparse.get()) {
      std::size_t kept = 0;
      // Survivors are compacted toward the front in their original order. This keeps offsets
      // ascending without sorting.
      for (std::size_t k = 0; k < sp->offsets.size(); ++k) {
        GcObject& obj = sp->objects[k];
        if (!obj.is_marked) {
          ++result.count;
          result.weight += obj.size;
          // Unmarked objects are skipped and not moved. The erase below destroys them together
          // with the moved-from tail.
          continue;
        }
        obj.is_marked = false;
        result.live_bytes += object_bytes(obj.data);
        if (kept != k) {
          sp->offsets[kept] = sp->offsets[k];
          sp->objects[kept] = std::move(obj);
        }
        ++kept;
      }
      sp->offsets.resize(kept);
      sp->objects.erase(sp->objects.begin() + static_cast<std::ptrdiff_t>(kept), sp->objects.end());
      page.live = static_cast<std::uint32_t>(kept);
      if (kept == 0) {
        // The page drops out of active_, and a later sweep never visits it.
        page.sparse.reset();
      } else {
        active_[still_active++] = p;
      }
      continue;
    }
    PageStorage* st = page.storage.get();
    if (st == nullptr) continue;
    for (std::size_t w = 0; w < kPageSlots / 64; ++w) {
      std::uint64_t bits = st->occupied[w];
      while (bits != 0) {
        std::size_t off = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        GcObject* obj = st->slot(off);
        if (obj->is_marked) {
          obj->is_marked = false;
          result.live_bytes += object_bytes(obj->data);
          continue;
        }
        ++result.count;
        result.weight += obj->size;
        obj->~GcObject();
        // Clearing the bit makes get return nullptr for this handle from now on.
        st->occupied[w] &= ~(std::uint64_t{1} << (off % 64));
        --page.live;
      }
    }
    // Only complete pages are released or made sparse. A page that still takes appends keeps full
    // storage even when empty. With kSparseLimit at 64, a complete page keeping 64 or fewer
    // objects becomes sparse.
    if (page_complete(p)) {
      if (page.live == 0) {
        release_storage(page);
      } else if (page.live <= kSparseLimit) {
        make_sparse(page);
      }
    }
    // still_active never passes a, so active_ is rewritten in place and stays ascending.
    if (page.storage || page.sparse) active_[still_active++] = p;
  }
  active_.resize(still_active);
  return result;
}

Heap Heap::clone() const {
  Heap out;
  out.length_ = length_;
  out.pages_.resize(pages_.size());
  out.active_ = active_;
  // Layouts are counted per heap, so the copy gets copies of them, one per original.
  std::unordered_map<const CapsuleLayout*, LayoutRef> layouts;
  auto copy_layout = [&](const LayoutRef& from) {
    auto it = layouts.find(from.get());
    if (it == layouts.end()) {
      it = layouts.emplace(from.get(), LayoutRef::make(from->class_name, from->field_names)).first;
    }
    return it->second;
  };
  auto copy_object = [&](const GcObject& obj) {
    if (const auto* cap = std::get_if<Capsule>(&obj.data)) {
      // The fields are copied through ValueArray's copy constructor; only the layout is replaced.
      // Marks are cleared in every copy.
      return GcObject{Capsule{copy_layout(cap->layout), cap->fields}, obj.size, false};
    }
    // Copying the variant copies the other kinds. A Map copies its table, and a class description
    // shares its immutable class.
    return GcObject{obj.data, obj.size, false};
  };
  for (std::uint32_t p : active_) {
    const Page& src = pages_[p];
    if (src.sparse) {
      auto sparse = std::make_unique<SparsePage>();
      sparse->offsets = src.sparse->offsets;
      sparse->objects.reserve(src.sparse->objects.size());
      for (const GcObject& obj : src.sparse->objects) sparse->objects.push_back(copy_object(obj));
      out.pages_[p].sparse = std::move(sparse);
      out.pages_[p].live = src.live;
      continue;
    }
    if (src.storage == nullptr) continue;
    Page& dst = out.pages_[p];
    // The copy gets fresh storage rather than spares. The source's bitmap is copied word by word,
    // so only occupied offsets are constructed.
    dst.storage.reset(new PageStorage);
    dst.live = src.live;
    for (std::size_t w = 0; w < kPageSlots / 64; ++w) {
      std::uint64_t bits = src.storage->occupied[w];
      dst.storage->occupied[w] = bits;
      while (bits != 0) {
        std::size_t off = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        new (dst.storage->slot(off)) GcObject(copy_object(*src.storage->slot(off)));
      }
    }
  }
  return out;
}

}  // namespace vantorel
