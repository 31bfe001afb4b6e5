// Run-time values of Vantorel: Float, String, Boolean, Vacuum and Object handles.
// A Value is 16 bytes and copies in O(1): strings are immutable shared buffers whose
// reference count is skipped for immortal strings (constants of the shared program,
// which many threads read at once). The taint bits of the interpreter ride in a spare
// byte of the value itself, so stack and locals carry them at no extra memory traffic.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel {

enum class ValueKind : std::uint8_t { Float, String, Boolean, Vacuum, Object };

// Immutable UTF-8 text with an intrusive count. `refs == kImmortal` means never counted
// and never freed by a Value (its owner frees it, see `StringRep::make_immortal`).
struct StringRep {
  static constexpr std::uint32_t kImmortal = 0xFFFFFFFFu;
  std::atomic<std::uint32_t> refs;
  // What the library learnt about the text, filled on first need (0: nothing yet): see
  // shape_of() in library_text.cpp. Any thread may fill it, always with the same value.
  std::atomic<std::uint32_t> info;
  std::size_t len;
  char data[1];  // len bytes follow, then a NUL for convenience

  static StringRep* create(std::string_view text, std::uint32_t initial_refs = 1) {
    void* mem = allocate(offsetof(StringRep, data) + text.size() + 1);
    auto* rep = static_cast<StringRep*>(mem);
    new (&rep->refs) std::atomic<std::uint32_t>(initial_refs);
    new (&rep->info) std::atomic<std::uint32_t>(0);
    rep->len = text.size();
    if (!text.empty()) std::memcpy(rep->data, text.data(), text.size());
    rep->data[text.size()] = '\0';
    return rep;
  }
  static void destroy(StringRep* rep) {
    std::size_t bytes = offsetof(StringRep, data) + rep->len + 1;
    rep->refs.~atomic();
    rep->info.~atomic();
    release(rep, bytes);
  }
  // Storage of a rep: small ones come from per-thread free lists (value.cpp), because a
  // program that splits a text into words makes and drops millions of them.
  static void* allocate(std::size_t bytes);
  static void release(void* block, std::size_t bytes);
  std::string_view view() const { return {data, len}; }
  bool immortal() const { return refs.load(std::memory_order_relaxed) == kImmortal; }
};

class Value {
 public:
  Value() : tag_(tag_of(ValueKind::Vacuum)) { u_.bits = 0; }
  static Value number(double d) {
    Value v(ValueKind::Float);
    v.u_.num = d;
    return v;
  }
  static Value number(double d, std::uint8_t taint) {
    Value v(ValueKind::Float, taint);
    v.u_.num = d;
    return v;
  }
  static Value boolean(bool b) {
    Value v(ValueKind::Boolean);
    v.u_.bits = b ? 1 : 0;
    return v;
  }
  static Value vacuum() { return Value(); }
  static Value object(std::uint64_t index) {
    Value v(ValueKind::Object);
    v.u_.bits = index;
    return v;
  }
  // A new counted string (copies the text).
  static Value string(std::string_view text) {
    Value v(ValueKind::String);
    v.u_.str = StringRep::create(text);
    return v;
  }
  // A string that is never counted or freed through values; for constants of the shared
  // program, which outlive every VM that reads them. The program frees it with
  // `release_immortal`.
  static Value immortal_string(std::string_view text) {
    Value v(ValueKind::String);
    v.u_.str = StringRep::create(text, StringRep::kImmortal);
    return v;
  }
  static void release_immortal(Value& v) {
    if (v.kind() == ValueKind::String && v.u_.str->immortal()) {
      StringRep::destroy(v.u_.str);
      v.tag_ = tag_of(ValueKind::Vacuum);
      v.u_.bits = 0;
    }
  }

  Value(const Value& o) : u_(o.u_), tag_(o.tag_) { retain(); }
  Value(Value&& o) noexcept : u_(o.u_), tag_(o.tag_) {
    o.tag_ = tag_of(ValueKind::Vacuum);
    o.u_.bits = 0;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      o.retain();
      release();
      u_ = o.u_;
      tag_ = o.tag_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      u_ = o.u_;
      tag_ = o.tag_;
      o.tag_ = tag_of(ValueKind::Vacuum);
      o.u_.bits = 0;
    }
    return *this;
  }
  ~Value() { release(); }

  // The same value, with an immortal string replaced by a counted copy: for a value that
  // leaves the run (a result handed to the caller), which may outlive the program whose
  // constants the immortal strings belong to.
  Value detached() const {
    if (kind() == ValueKind::String && u_.str->immortal()) {
      Value v = string(as_string());
      v.set_taint(taint());
      return v;
    }
    return *this;
  }

  ValueKind kind() const { return static_cast<ValueKind>(tag_ & 0xFF); }
  bool is_float() const { return kind() == ValueKind::Float; }
  bool is_string() const { return kind() == ValueKind::String; }
  bool is_boolean() const { return kind() == ValueKind::Boolean; }
  bool is_vacuum() const { return kind() == ValueKind::Vacuum; }
  bool is_object() const { return kind() == ValueKind::Object; }

  double as_float() const { return u_.num; }
  bool as_bool() const { return u_.bits != 0; }
  std::uint64_t as_object() const { return u_.bits; }
  std::string_view as_string() const { return u_.str->view(); }
  const StringRep* string_rep() const { return u_.str; }

  // In-place updates for the interpreter's fast paths. Only for a value that owns nothing
  // (any kind but String): nothing is released.
  void assign_float(double d, std::uint8_t taint) {
    u_.num = d;
    tag_ = tag_of(ValueKind::Float, taint);
  }
  void assign_bool(bool b) {
    u_.bits = b ? 1 : 0;
    tag_ = tag_of(ValueKind::Boolean);
  }

  // Moves `n` values into raw storage by their words, leaving the source as raw storage,
  // with the taint bits cleared on the way (call arguments start untainted).
  static void relocate_untainted(Value* to, Value* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) new (to + i) Value(from[i].u_, from[i].tag_ & 0xFF);
  }

  // Taint bits travel with the value where the interpreter says so; they are not part
  // of the value's identity.
  std::uint8_t taint() const { return static_cast<std::uint8_t>(tag_ >> 8); }
  void set_taint(std::uint8_t t) { tag_ = (tag_ & 0xFF) | (std::uint64_t{t} << 8); }

  // Both Floats, in one test (Float is kind 0): the interpreter's arithmetic fast path.
  friend bool both_floats(const Value& a, const Value& b) {
    return ((a.tag_ | b.tag_) & 0xFF) == 0;
  }

  // Same variant and equal payload: IEEE equality for floats, bytes for strings, index
  // for objects. Not the language's equality.
  friend bool structurally_equal(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case ValueKind::Float: return a.u_.num == b.u_.num;
      case ValueKind::String: return a.as_string() == b.as_string();
      case ValueKind::Boolean:
      case ValueKind::Object: return a.u_.bits == b.u_.bits;
      case ValueKind::Vacuum: return true;
    }
    return false;
  }

 private:
  // Kind in the low byte, taint bit in the next: one word, so that a value is always
  // written and read as two whole words (byte-wise writes read back as a word stall the
  // processor's store forwarding in the interpreter loop).
  static constexpr std::uint64_t tag_of(ValueKind k, std::uint8_t taint = 0) {
    return static_cast<std::uint64_t>(k) | (std::uint64_t{taint} << 8);
  }
  explicit Value(ValueKind k, std::uint8_t taint = 0) : tag_(tag_of(k, taint)) { u_.bits = 0; }
  union Payload;
  Value(const Payload& u, std::uint64_t tag) : u_(u), tag_(tag) {}

  void retain() const {
    if (kind() == ValueKind::String) {
      StringRep* s = u_.str;
      if (s->refs.load(std::memory_order_relaxed) != StringRep::kImmortal)
        s->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void release() {
    if (kind() == ValueKind::String) {
      StringRep* s = u_.str;
      if (s->refs.load(std::memory_order_relaxed) != StringRep::kImmortal &&
          s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        StringRep::destroy(s);
    }
  }

  union Payload {
    double num;
    StringRep* str;
    std::uint64_t bits;
  };
  Payload u_;
  std::uint64_t tag_;
};

static_assert(sizeof(Value) == 16);
static_assert(static_cast<int>(ValueKind::Float) == 0, "both_floats relies on Float being 0");

// A Float used as an address, count, index, handle, port or pid: truncated toward zero;
// NaN and negatives give 0, values at or beyond 2^64 the largest index.
inline std::uint64_t index_from_float(double d) {
  if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  return d >= 18446744073709551616.0 ? ~std::uint64_t{0} : 0;
}

// Two floats closer than this are equal, whatever their magnitude (2^-52).
inline constexpr double kFloatEqualityTolerance = 2.220446049250313e-16;

// The language's equality: floats within an absolute tolerance, strings by bytes,
// booleans and Vacuum by themselves; values of different kinds and any object handle
// (even the same handle twice) are unequal.
inline bool values_equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Float: return std::fabs(a.as_float() - b.as_float()) < kFloatEqualityTolerance;
    case ValueKind::String: return a.as_string() == b.as_string();
    case ValueKind::Boolean: return a.as_bool() == b.as_bool();
    case ValueKind::Vacuum: return true;
    case ValueKind::Object: return false;
  }
  return false;
}

// 0.0, -0.0, false and Vacuum are falsy; NaN, every string and every object are truthy.
inline bool is_falsy(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float: return v.as_float() == 0.0;
    case ValueKind::Boolean: return !v.as_bool();
    case ValueKind::Vacuum: return true;
    case ValueKind::String:
    case ValueKind::Object: return false;
  }
  return false;
}

// The debug form used inside messages: Float(1.0), String("a"), Boolean(true), Vacuum,
// Object(7).
std::string debug_form(const Value& v);
void append_debug_form(std::string& out, const Value& v);

}  // namespace vantorel
