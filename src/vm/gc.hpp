// Heap objects of a VM (capsules, closures, lists, references, class descriptions), the
// paged heap that holds them, and the marking and sweeping of the mark-and-sweep collector.
// When a collection runs and what its roots are is the VM's business (vm.cpp).
//
// The heap is an array of slots that only grows: a handle is a slot index, an emptied
// slot is never filled again. So that 50 million short-lived objects do not cost 50
// million slots of memory, slots live in pages of kPageSlots; a page whose every slot has
// been appended and then freed gives its storage back and costs a pointer afterwards. A
// full page on which only a few objects survive a collection moves them into a small
// sorted table and gives its storage back too, so a program that keeps one object in a
// thousand does not keep a page per survivor.
//
// Marking uses an explicit work list, never native recursion, so a list nested a million
// deep collects like any other. The small arrays that objects hold (fields, elements,
// captured values) come from per-thread free lists by size, not from the general
// allocator each time (see ValueArray). Covered by tests/unit/gc_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vm/map.hpp"
#include "vm/value.hpp"

namespace vantorel {

// A fixed number of values in one allocation: list elements, captured values, capsule
// fields. The empty array allocates nothing. Arrays of up to kCachedValues values are
// recycled through a free list per size kept by each thread: a program that churns
// through small objects frees a collection's worth of them at once and makes as many
// again right after, which the general allocator serves far slower (it merges and splits
// its free blocks whenever a larger request comes by).
class ValueArray {
 public:
  ValueArray() = default;
  explicit ValueArray(std::size_t n);  // n Vacuum values
  // Moves `n` values out of `src` (which keeps n moved-from Vacuum values).
  static ValueArray take(Value* src, std::size_t n);
  ValueArray(const ValueArray& o);
  ValueArray(ValueArray&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  ValueArray& operator=(const ValueArray& o) {
    ValueArray copy(o);
    std::swap(block_, copy.block_);
    return *this;
  }
  ValueArray& operator=(ValueArray&& o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~ValueArray();

  std::size_t size() const { return block_ ? block_->size : 0; }
  Value* begin() { return block_ ? items() : nullptr; }
  Value* end() { return block_ ? items() + block_->size : nullptr; }
  const Value* begin() const { return block_ ? items() : nullptr; }
  const Value* end() const { return block_ ? items() + block_->size : nullptr; }
  Value& operator[](std::size_t i) { return items()[i]; }
  const Value& operator[](std::size_t i) const { return items()[i]; }

  // This array with one more value at the end (the values are moved over).
  ValueArray appended(Value v) &&;

  // Growing and shrinking in place, for the lists' library methods. The room doubles
  // when it runs out, so a run of pushes costs amortised O(1). Each returns the bytes of
  // room it added (0 when the room sufficed), which the heap counts toward the pace of
  // its collections. The callers keep sizes below kMaxCapacity.
  std::size_t push_back(Value v) {
    if (block_ != nullptr && block_->size < block_->capacity) {  // the common case, inline
      new (items() + block_->size) Value(std::move(v));
      ++block_->size;
      return 0;
    }
    return push_back_growing(std::move(v));
  }
  std::size_t insert(std::size_t at, Value v);  // at <= size()
  Value pop_back();                             // size() > 0
  Value erase(std::size_t at);                  // at < size()
  std::size_t capacity() const { return block_ ? block_->capacity : 0; }
  // An empty array with room for `n` values (a list whose size is known in advance).
  static ValueArray with_room(std::size_t n);

  // Memory the array takes, for the collector's pace.
  std::size_t byte_size() const {
    return block_ ? sizeof(Block) + block_->capacity * sizeof(Value) : 0;
  }

  // Largest array whose storage is recycled by the per-thread free lists: the fields of
  // most capsules, the captures of most closures, a line's worth of words.
  static constexpr std::size_t kCachedValues = 32;
  // Most values one array holds: the 32-bit counts of its header. (The library keeps
  // lists far below it, see kMaxElements in library.hpp.)
  static constexpr std::size_t kMaxCapacity = 0xFFFFFFFFu;

 private:
  // Eight bytes: the small arrays of capsules and closures stay as small as they were.
  struct Block {
    std::uint32_t size;
    std::uint32_t capacity;
  };
  // Makes room for one more value; returns the bytes added.
  std::size_t grow_for_one();
  std::size_t push_back_growing(Value v);
  Value* items() const { return reinterpret_cast<Value*>(block_ + 1); }
  static Block* allocate(std::size_t capacity);
  static void release(Block* block);
  Block* block_ = nullptr;
};

// What the capsules of one class share: the class name and the distinct field names in
// order of first declaration (a name declared twice is one field). A capsule that gains a
// field under a new name moves to a layout of its own. Layouts belong to one heap and are
// counted without atomics; a copied heap copies its layouts.
struct CapsuleLayout {
  std::uint32_t refs = 0;
  Value class_name;
  std::vector<Value> field_names;

  // The slot of the field called `name`, or -1.
  std::ptrdiff_t find(std::string_view name) const {
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      if (field_names[i].as_string() == name) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
};

// Counted pointer to a layout (single-threaded, like the heap it belongs to).
class LayoutRef {
 public:
  LayoutRef() = default;
  explicit LayoutRef(CapsuleLayout* p) : p_(p) {
    if (p_) ++p_->refs;
  }
  static LayoutRef make(Value class_name, std::vector<Value> field_names) {
    auto* p = new CapsuleLayout{0, std::move(class_name), std::move(field_names)};
    return LayoutRef(p);
  }
  LayoutRef(const LayoutRef& o) : p_(o.p_) {
    if (p_) ++p_->refs;
  }
  LayoutRef(LayoutRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  LayoutRef& operator=(LayoutRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~LayoutRef() {
    if (p_ && --p_->refs == 0) delete p_;
  }
  const CapsuleLayout* get() const { return p_; }
  const CapsuleLayout* operator->() const { return p_; }
  bool shared() const { return p_ && p_->refs > 1; }
  CapsuleLayout* mutable_get() { return p_; }  // only when not shared()

 private:
  CapsuleLayout* p_ = nullptr;
};

// An instance of a capsule class: one value per field of its layout.
struct Capsule {
  LayoutRef layout;
  ValueArray fields;

  std::string_view class_name() const { return layout->class_name.as_string(); }
  // The field called `name`, or nullptr when the capsule has none.
  const Value* field(std::string_view name) const {
    std::ptrdiff_t i = layout->find(name);
    return i < 0 ? nullptr : &fields[static_cast<std::size_t>(i)];
  }
  // Sets the field called `name` (a String), adding it when the capsule has none.
  void set_field(const Value& name, Value v);
};

// A class description as a heap object. The interpreter keeps its classes in its class
// registry and never makes one of these; the kind exists so that heaps carrying one copy,
// collect and print it. Immutable, so copies share it.
struct CapsuleClass {
  std::string name;
  std::vector<std::string> field_names;
  std::unordered_map<std::string, std::uint64_t> methods;
  std::optional<std::string> parent;
  std::unordered_map<std::string, std::uint64_t> method_params;
};
struct CapsuleClassObject {
  std::shared_ptr<const CapsuleClass> cls;
};

// A function value with the copies of the values it captured.
struct Closure {
  std::uint32_t ip = 0;
  std::uint32_t param_count = 0;
  ValueArray upvalues;
};

struct List {
  ValueArray elements;
};

struct Reference {
  Value value;
};

// `Map {}` names no capsule when the program declares none called Map: the compiler then
// constructs a map with this class name, which no declaration can produce (a class name
// is an identifier), so a map is made even where a module of the program registers a
// capsule Map of its own. A type pattern Map matches maps.
inline constexpr std::string_view kMapClassName = "Map";
inline constexpr std::string_view kMapConstructorName = "Map {}";

// A program's `Map {}`. The table lives behind a pointer so that a heap slot stays 32
// bytes; copying a Map (a heap copied into another VM) copies the table.
struct Map {
  std::unique_ptr<MapTable> table = std::make_unique<MapTable>();
  Map() = default;
  Map(const Map& o) : table(std::make_unique<MapTable>(*o.table)) {}
  Map(Map&&) noexcept = default;
  Map& operator=(const Map& o) {
    table = std::make_unique<MapTable>(*o.table);
    return *this;
  }
  Map& operator=(Map&&) noexcept = default;
};

// The payload of a heap slot: the five kinds of the language's core, then the maps of
// its library.
using VantorelObject = std::variant<Capsule, CapsuleClassObject, Closure, List, Reference, Map>;

// One occupied heap slot: the object, its allocation weight (fixed when allocated) and the
// collector's mark (false except during a collection). The weight is held in 32 bits so
// that a slot takes 32 bytes: no object weighs more (a list's weight is its length, below
// the stack's limit; a capsule's its field count), and VM::alloc clamps what it is given.
struct GcObject {
  VantorelObject data;
  std::uint32_t size = 0;
  bool is_marked = false;
};
static_assert(sizeof(GcObject) == 32);
inline constexpr std::uint64_t kMaxObjectWeight = 0xFFFFFFFFu;

class Heap {
 public:
  // Slots per page: 1024 slots of 32 bytes, small enough that a page empties often in a
  // program that allocates temporaries, large enough that the page table stays tiny.
  static constexpr std::size_t kPageSlots = 1024;

  Heap();
  Heap(Heap&&) noexcept;
  Heap& operator=(Heap&&) noexcept;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  ~Heap();

  // A deep copy: every object, its values and its layout; handles keep their numbers.
  Heap clone() const;

  // The number of slots ever appended (the length of the array of slots).
  std::uint64_t size() const { return length_; }
  // Appends an occupied slot and returns its index.
  std::uint64_t append(VantorelObject data, std::uint64_t size);
  // Memory taken by the objects appended since the last sweep (slots, their arrays and the
  // counted strings those hold), for the collector's pace.
  std::uint64_t new_bytes() const { return new_bytes_; }
  // An object grew in place by `bytes` (a list's push, a map's new key): counted like a
  // new object's memory, so a program that only grows what it has still collects.
  void note_growth(std::uint64_t bytes) { new_bytes_ += bytes; }
  // The object in slot `index`, or nullptr when the slot is empty or beyond the heap.
  GcObject* get(std::uint64_t index) {
    std::uint64_t page = index / kPageSlots;
    if (page >= pages_.size()) return nullptr;
    std::size_t off = index % kPageSlots;
    if (PageStorage* st = pages_[page].storage.get()) {
      if ((st->occupied[off / 64] >> (off % 64) & 1) == 0) return nullptr;
      return st->slot(off);
    }
    if (SparsePage* sp = pages_[page].sparse.get()) return sp->find(off);
    return nullptr;
  }
  const GcObject* get(std::uint64_t index) const { return const_cast<Heap*>(this)->get(index); }

  // Empties slot `index` (nothing happens to an empty slot). Returns the freed weight.
  std::uint64_t free_slot(std::uint64_t index);

  // Calls f(index, object) for every occupied slot in index order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::uint32_t p : active_) {
      if (const SparsePage* sp = pages_[p].sparse.get()) {
        for (std::size_t k = 0; k < sp->offsets.size(); ++k) {
          f(static_cast<std::uint64_t>(p * kPageSlots + sp->offsets[k]), sp->objects[k]);
        }
      }
      PageStorage* st = pages_[p].storage.get();
      if (st == nullptr) continue;
      for (std::size_t w = 0; w < kPageSlots / 64; ++w) {
        std::uint64_t bits = st->occupied[w];
        while (bits != 0) {
          std::size_t off = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
          bits &= bits - 1;
          f(static_cast<std::uint64_t>(p * kPageSlots + off), *st->slot(off));
        }
      }
    }
  }

  std::uint64_t live_objects() const;
  // The sum of the weights of the occupied slots.
  std::uint64_t total_weight() const;
  // Pages that currently hold their full storage, and pages whose few objects sit in a
  // small table (the rest have been released).
  std::size_t pages_with_storage() const;
  std::size_t sparse_pages() const;

  // Marks the object in slot `index` and everything it reaches (explicit work list).
  void mark_object(std::uint64_t index);
  void mark_value(const Value& v) {
    if (v.is_object()) mark_object(v.as_object());
  }

  // Frees every unmarked object and clears the marks of the others; pages that end up
  // with no object and will get no more release their storage. `live_bytes` is the memory
  // the surviving slots and their arrays take.
  struct SweepResult {
    std::uint64_t count = 0;
    std::uint64_t weight = 0;
    std::uint64_t live_bytes = 0;
  };
  SweepResult sweep();

 private:
  struct PageStorage {
    std::uint64_t occupied[kPageSlots / 64] = {};
    alignas(GcObject) unsigned char bytes[kPageSlots * sizeof(GcObject)];
    GcObject* slot(std::size_t off) {
      return std::launder(reinterpret_cast<GcObject*>(bytes)) + off;
    }
    PageStorage() = default;
    PageStorage(const PageStorage&) = delete;
    PageStorage& operator=(const PageStorage&) = delete;
    ~PageStorage();
  };
  // The survivors of a page that is mostly empty, by offset within the page.
  struct SparsePage {
    std::vector<std::uint16_t> offsets;  // ascending
    std::vector<GcObject> objects;       // the object at each offset
    GcObject* find(std::size_t off) {
      auto it = std::lower_bound(offsets.begin(), offsets.end(), off);
      if (it == offsets.end() || *it != off) return nullptr;
      return &objects[static_cast<std::size_t>(it - offsets.begin())];
    }
  };
  // A page is full storage, a sparse table, or nothing (every object gone).
  struct Page {
    std::unique_ptr<PageStorage> storage;
    std::unique_ptr<SparsePage> sparse;
    std::uint32_t live = 0;
  };
  // A full page with this many objects or fewer after a sweep becomes sparse: about 2 KB
  // of table instead of 32 KB of slots.
  static constexpr std::uint32_t kSparseLimit = kPageSlots / 16;
  void make_sparse(Page& page);
  bool page_complete(std::size_t page) const { return (page + 1) * kPageSlots <= length_; }
  void push_children(const GcObject& obj);

  // Storage of released pages, kept for the pages that come next (up to kSparePages, 1 MB):
  // a program that churns through objects releases, and then needs again, a collection
  // cycle's worth of pages each cycle (the collector's pace keeps a cycle near a megabyte
  // for a small live heap), and getting them back from the system costs page faults.
  static constexpr std::size_t kSparePages = 32;
  void release_storage(Page& page);

  std::vector<Page> pages_;
  // Indices of the pages that hold objects (storage or a sparse table), ascending: what
  // a sweep visits, so that the emptied pages of a long run cost nothing per collection.
  std::vector<std::uint32_t> active_;
  std::uint64_t length_ = 0;
  std::uint64_t new_bytes_ = 0;
  std::vector<std::uint64_t> worklist_;  // kept between collections to avoid reallocating
  std::vector<std::unique_ptr<PageStorage>> spare_;
};

// The collector's operations under their usual names.
inline void mark_value(Heap& heap, const Value& v) { heap.mark_value(v); }
inline void mark_object(Heap& heap, std::uint64_t index) { heap.mark_object(index); }
inline Heap::SweepResult sweep(Heap& heap) { return heap.sweep(); }

// Debug form of an object: Capsule { class_name: "P", fields: {"x": Float(1.0)} },
// List([Float(1.0)]), Reference(Vacuum), Closure { ip: 3, param_count: 1, upvalues: [] }.
std::string object_debug_form(const VantorelObject& obj);

// What `transmit` writes for a value: numbers in display form, strings as they are,
// capsules with their fields sorted, lists as their elements' debug forms, other objects
// in debug form, and a handle to an empty slot as Object(i).
std::string printed_form(const Value& v, const Heap& heap);

}  // namespace vantorel
