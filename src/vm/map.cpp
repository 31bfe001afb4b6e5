// The ordered hash table of program maps (see map.hpp).
#include "vm/map.hpp"

#include <bit>
#include <cstring>
#include <random>
#include <utility>

namespace vantorel {

namespace {

struct SipKey {
  std::uint64_t k0, k1;
};

// Drawn once per process. Were it fixed, a peer could precompute keys that collide.
const SipKey& sip_key() {
  static const SipKey key = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) ^ rd(); };
    SipKey k{word(), word()};
    return k;
  }();
  return key;
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// SipHash-1-3: one compression round per word, three finalisation rounds; the variant
// hash tables of several language runtimes use, fast on the short keys maps mostly hold.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* p, std::size_t n) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);  // little-endian on the platforms we build for
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
  for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t{p[i]} << (8 * (i - whole));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Most entries a table holds: positions are 32-bit, and kTombstone must stay free.
constexpr std::size_t kMaxEntries = std::size_t{1} << 30;

}  // namespace

std::uint64_t MapTable::hash_of(const Value& key) {
  const SipKey& k = sip_key();
  // The kind goes into the key, so 1 and "1" (or true and a one-byte text) hash apart.
  switch (key.kind()) {
    case ValueKind::String: {
      std::string_view s = key.as_string();
      return siphash13(k.k0, k.k1, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    }
    case ValueKind::Float: {
      double d = key.as_float();
      if (d == 0.0) d = 0.0;  // -0 and 0 are one key
      unsigned char bytes[8];
      std::memcpy(bytes, &d, 8);
      return siphash13(k.k0, k.k1 ^ 1, bytes, 8);
    }
    default: {
      unsigned char b = key.as_bool() ? 1 : 0;
      return siphash13(k.k0, k.k1 ^ 2, &b, 1);
    }
  }
}

bool MapTable::same_key(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::String: return a.as_string() == b.as_string();
    case ValueKind::Float: return a.as_float() == b.as_float();  // -0 == 0; NaN never gets here
    case ValueKind::Boolean: return a.as_bool() == b.as_bool();
    default: return false;
  }
}

std::size_t MapTable::probe(const Value& key, std::uint64_t hash) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  std::size_t first_free = ~std::size_t{0};
  for (;;) {
    std::uint32_t slot = index_[at];
    if (slot == kEmpty) return first_free != ~std::size_t{0} ? first_free : at;
    if (slot == kTombstone) {
      if (first_free == ~std::size_t{0}) first_free = at;
    } else {
      const Entry& e = entries_[slot - 1];
      if (e.hash == hash && same_key(e.key, key)) return at;
    }
    at = (at + 1) & mask;
  }
}

const Value* MapTable::find(const Value& key) const {
  if (live_ == 0) return nullptr;
  if (const Entry* e = remembered(key)) return &e->value;
  std::uint64_t hash = hash_of(key);
  std::uint32_t slot = index_[probe(key, hash)];
  if (slot == kEmpty || slot == kTombstone) return nullptr;
  remember(key, slot - 1);
  return &entries_[slot - 1].value;
}

std::size_t MapTable::set(const Value& key, Value value) {
  if (const Entry* seen = remembered(key)) {
    Entry& e = entries_[static_cast<std::size_t>(seen - entries_.data())];
    e.value = std::move(value);
    if (key.taint() != 0) e.key.set_taint(key.taint());
    return 0;
  }
  std::size_t before = byte_size();
  std::uint64_t hash = hash_of(key);
  if (!index_.empty()) {
    std::uint32_t slot = index_[probe(key, hash)];
    if (slot != kEmpty && slot != kTombstone) {
      Entry& e = entries_[slot - 1];
      e.value = std::move(value);
      // The same text from outside: what the table holds counts as outside text too.
      if (key.taint() != 0) e.key.set_taint(key.taint());
      return 0;
    }
  }
  if (live_ >= kMaxEntries) return 0;  // the library refuses first; nothing is lost here
  // Index at most half full, counting the tombstones that probes still walk over.
  if ((entries_.size() + 1) * 2 > index_.size()) {
    std::size_t want = std::bit_ceil(std::max<std::size_t>((live_ + 1) * 4, 8));
    rebuild(want);
  }
  std::size_t at = probe(key, hash);
  if (index_[at] == kTombstone) --tombstones_;
  entries_.push_back(Entry{key, std::move(value), hash});
  index_[at] = static_cast<std::uint32_t>(entries_.size());
  remember(key, entries_.size() - 1);
  ++live_;
  std::size_t after = byte_size();
  return after > before ? after - before : 0;
}

bool MapTable::erase(const Value& key) {
  if (live_ == 0) return false;
  std::uint64_t hash = hash_of(key);
  std::size_t at = probe(key, hash);
  std::uint32_t slot = index_[at];
  if (slot == kEmpty || slot == kTombstone) return false;
  Entry& e = entries_[slot - 1];
  e.key = Value();  // a hole: remembered() never matches it
  e.value = Value();
  index_[at] = kTombstone;
  ++tombstones_;
  --live_;
  // Holes beyond half the array: compact, so iteration and memory follow the live size.
  if (entries_.size() > 8 && entries_.size() - live_ > live_) {
    rebuild(std::bit_ceil(std::max<std::size_t>(live_ * 4, 8)));
  }
  return true;
}

void MapTable::rebuild(std::size_t index_size) {
  std::vector<Entry> kept;
  kept.reserve(index_size / 2);  // what the index takes before it grows again
  for (Entry& e : entries_) {
    if (!e.key.is_vacuum()) kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  last_rep_ = nullptr;  // positions moved
  index_.assign(index_size, kEmpty);
  tombstones_ = 0;
  const std::size_t mask = index_size - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = static_cast<std::size_t>(entries_[i].hash) & mask;
    while (index_[at] != kEmpty) at = (at + 1) & mask;
    index_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

}  // namespace vantorel
