// The table behind a program's `Map {}`: keys are Strings, Floats or Booleans compared by
// value, and iteration follows insertion order.
//
// Layout (the compact form of an ordered hash table): the entries sit in one array in
// insertion order; a separate open-addressed index of 32-bit positions, at most half
// full and probed linearly, finds an entry by its hash. A deleted entry leaves a hole in
// the array and a tombstone in the index; once holes outnumber the live entries the
// array is compacted and the index rebuilt, so deletes cost amortised O(1) and a
// delete-then-set moves the key to the end.
//
// Keys are hashed with SipHash-1-3 under a key drawn once per process from the system's
// random source: a program that counts words read from the network cannot be fed keys
// that all land in one chain. Covered by tests/unit/map_test.cpp and the programs under
// tests/programs/library/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vm/value.hpp"

namespace vantorel {

class MapTable {
 public:
  struct Entry {
    Value key;  // Vacuum in a hole left by a delete
    Value value;
    std::uint64_t hash = 0;
  };

  // Whether `key` may be a key: a String, a Boolean, or a Float that is not NaN.
  static bool valid_key(const Value& key) {
    return key.is_string() || key.is_boolean() ||
           (key.is_float() && key.as_float() == key.as_float());
  }

  std::size_t size() const { return live_; }
  // nullptr when absent. Only for a valid key.
  const Value* find(const Value& key) const;
  Value* find(const Value& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  // Sets the value of `key` (a new key goes to the end). Returns the bytes of memory the
  // table grew by. The key keeps its taint bit when the table holds it.
  std::size_t set(const Value& key, Value value);
  // Whether the key was there.
  bool erase(const Value& key);

  // Live entries in insertion order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) {
      if (!e.key.is_vacuum()) f(e.key, e.value);
    }
  }
  template <typename F>
  void for_each_value(F&& f) {
    for (Entry& e : entries_) {
      if (!e.key.is_vacuum()) f(e.value);
    }
  }

  std::size_t byte_size() const {
    return entries_.capacity() * sizeof(Entry) + index_.size() * sizeof(std::uint32_t);
  }

 private:
  static std::uint64_t hash_of(const Value& key);
  static bool same_key(const Value& a, const Value& b);
  // Index slot holding `key`'s position, or where it would go (kEmpty there).
  std::size_t probe(const Value& key, std::uint64_t hash) const;
  void rebuild(std::size_t index_size);  // compacts the entries, builds a fresh index

  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kTombstone = 0xFFFFFFFFu;

  // The entry that the last lookup of a String found: `m.set(k, m.get_or(k, 0) + 1)`
  // looks the same key up twice, and the second time costs a comparison, not a hash.
  // The pointer only says where to look; the key's text is compared before it is used.
  const Entry* remembered(const Value& key) const {
    if (!key.is_string() || key.string_rep() != last_rep_ || last_pos_ >= entries_.size()) {
      return nullptr;
    }
    const Entry& e = entries_[last_pos_];
    return e.key.is_string() && e.key.as_string() == key.as_string() ? &e : nullptr;
  }
  void remember(const Value& key, std::size_t pos) const {
    if (key.is_string()) {
      last_rep_ = key.string_rep();
      last_pos_ = pos;
    }
  }
  mutable const StringRep* last_rep_ = nullptr;
  mutable std::size_t last_pos_ = 0;

  std::vector<Entry> entries_;
  // Position + 1 of an entry, kEmpty or kTombstone; size a power of two (or 0).
  std::vector<std::uint32_t> index_;
  std::size_t live_ = 0;
  std::size_t tombstones_ = 0;
};

}  // namespace vantorel
