// The method tables and their lookup, the helpers every method file shares, and the
// methods of numbers and of every value (`text`, `type`).
#include "vm/library.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "support/text.hpp"
#include "vm/gc.hpp"
#include "vm/vm.hpp"

namespace vantorel {

// Gives the names that `type()` returns and that begin every method's error text; "?" is returned
// only for a value outside the enumerators.
std::string_view receiver_name(ReceiverKind r) {
  switch (r) {
    case ReceiverKind::String: return "String";
    case ReceiverKind::Float: return "Float";
    case ReceiverKind::Boolean: return "Boolean";
    case ReceiverKind::Vacuum: return "Vacuum";
    case ReceiverKind::List: return "List";
    case ReceiverKind::Map: return "Map";
    case ReceiverKind::Closure: return "Closure";
    case ReceiverKind::Reference: return "Reference";
    case ReceiverKind::CapsuleClass: return "CapsuleClass";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------
// Helpers

std::string method_prefix(const MethodCall& call) {
  // Builds the "Receiver.name: " start shared by every library error, for example "Float.mod: ".
  std::string out(receiver_name(call.receiver));
  out += '.';
  out += call.name;
  out += ": ";
  return out;
}

Error kind_error(const MethodCall& call, std::string_view expected, const Value& got) {
  std::string m = method_prefix(call);
  m += "expected ";
  m += expected;
  m += ", got ";
  // After the expected kind, the received value is written in its debug form, so the message shows
  // both what was wanted and what came.
  append_debug_form(m, got);
  return make_error(std::move(m));
}

Error range_error(const MethodCall& call, double index, std::size_t length) {
  // The index is shown in its display form, and the length is the one that was checked against.
  return make_error(method_prefix(call) + "index " + float_display_text(index) +
                    " out of range for length " + std::to_string(length));
}

Error size_error(const MethodCall& call, std::string_view what) {
  // The word "bytes" selects the text limit; any other word selects the element limit.
  return make_error(method_prefix(call) + "the result would be longer than " +
                    std::to_string(what == "bytes" ? kMaxTextBytes : kMaxElements) + " " +
                    std::string(what));
}

Result<std::string_view> text_arg(const MethodCall& call, std::size_t k, std::string_view what) {
  // `k` must be below `call.args.size()`, since it is not checked here; the method's minimum
  // argument count is what ensures it.
  const Value& v = call.args[k];
  if (!v.is_string()) return kind_error(call, "a String " + std::string(what), v);
  return v.as_string();
}

Result<double> number_arg(const MethodCall& call, std::size_t k, std::string_view what) {
  const Value& v = call.args[k];
  if (!v.is_float()) return kind_error(call, "a Float " + std::string(what), v);
  return v.as_float();
}

namespace {

// A whole number as a position, when it is one (beyond ±2^53 nothing is a position).
bool whole(double d) { return std::isfinite(d) && std::floor(d) == d; }

Error not_whole(const MethodCall& call, double index, std::size_t length) {
  return make_error(method_prefix(call) + "index " + float_display_text(index) +
                    " is not a whole number (length " + std::to_string(length) + ")");
}

}  // namespace

Result<std::size_t> index_arg(const MethodCall& call, std::size_t k, std::size_t length,
                              bool allow_end) {
  // A NaN or infinite index fails the whole-number test, so it gets the not-whole error rather
  // than the range error.
  Result<double> d = number_arg(call, k, "index");
  if (!d.ok()) return std::move(d).take_error();
  if (!whole(*d)) return not_whole(call, *d, length);
  // With `allow_end` the limit is one past the last position: for length 3, index 3 is accepted
  // only when `allow_end` is set, because it names the end, as an insertion point does.
  const double limit = static_cast<double>(length) + (allow_end ? 1.0 : 0.0);
  // -0.0 passes this test and converts to position 0.
  if (*d < 0 || *d >= limit) return range_error(call, *d, length);
  return static_cast<std::size_t>(*d);
}

Result<std::pair<std::size_t, std::size_t>> slice_args(const MethodCall& call, std::size_t k,
                                                       std::size_t length) {
  const double n = static_cast<double>(length);
  double bounds[2] = {0, n};
  // Arguments that are not given keep their defaults of 0 and the length, so even the first bound
  // is optional.
  for (std::size_t i = 0; i < 2 && k + i < call.args.size(); ++i) {
    Result<double> d = number_arg(call, k + i, "index");
    if (!d.ok()) return std::move(d).take_error();
    // Infinities are accepted as bounds: -inf plus n stays -inf and clamps to 0, and +inf clamps
    // to n.
    if (!whole(*d) && !std::isinf(*d)) return not_whole(call, *d, length);
    // Negative bounds count from the end: for length 5, -2 gives 3, and -7 gives -2, which then
    // clamps to 0.
    double b = *d < 0 ? *d + n : *d;
    bounds[i] = std::clamp(b, 0.0, n);
  }
  auto begin = static_cast<std::size_t>(bounds[0]);
  auto end = static_cast<std::size_t>(bounds[1]);
  // An end before the begin gives an empty slice at the begin: (4, 1) on length 5 gives [4, 4).
  return std::pair<std::size_t, std::size_t>{begin, std::max(begin, end)};
}

void append_display_text(std::string& out, const Value& v, const Heap& heap) {
  switch (v.kind()) {
    case ValueKind::String: out += v.as_string(); return;
    case ValueKind::Float: append_float_display_text(out, v.as_float()); return;
    // Every kind other than String and Float is written in its printed form, which needs the heap
    // to read objects.
    default: out += printed_form(v, heap); return;
  }
}

Result<void> sort_by_keys(const MethodCall& call, std::span<const Value> keys,
                          ValueArray& elements) {
  // With no keys, the call succeeds and the elements are left as they are.
  if (keys.empty()) return {};
  std::vector<std::uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  // The first key decides whether all keys are compared as numbers or as strings.
  const bool numbers = keys[0].is_float();
  if (!numbers && !keys[0].is_string()) {
    std::string m = method_prefix(call);
    m += "can only order numbers or strings, got ";
    append_debug_form(m, keys[0]);
    return make_error(std::move(m));
  }
  // Every key is checked before any element moves, so a mixed list fails with the elements
  // unchanged.
  for (const Value& k : keys) {
    if ((numbers && !k.is_float()) || (!numbers && !k.is_string())) {
      std::string m = method_prefix(call);
      m += "can only order all numbers or all strings, got ";
      // The message names both the first key and the first key of the other kind.
      append_debug_form(m, keys[0]);
      m += " and ";
      append_debug_form(m, k);
      return make_error(std::move(m));
    }
  }
  if (numbers) {
    // NaN orders after every number, so the order is total and the sort well defined.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      double x = keys[a].as_float(), y = keys[b].as_float();
      // Two NaNs compare as equal here, so the stable sort keeps them in their input order at the
      // end.
      if (std::isnan(x)) return false;
      if (std::isnan(y)) return true;
      return x < y;
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      // The string_view comparison orders by bytes.
      return keys[a].as_string() < keys[b].as_string();
    });
  }
  // Keys read, the elements move into their places (for `sort` the keys are the elements).
  ValueArray sorted(elements.size());
  // `order[i]` is the original position of the element that belongs at position i: keys [3, 1, 2]
  // give order [1, 2, 0]. The elements move into a new array because for `sort` the keys are the
  // elements, and moving them in place would change keys still being read. Keys and elements must
  // be equally many.
  for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = std::move(elements[order[i]]);
  elements = std::move(sorted);
  return {};
}

// ---------------------------------------------------------------------------------------
// Every value, and numbers

namespace {

Result<Value> method_text(MethodCall& call) {
  std::string out;
  // A String's text is the string itself, not a quoted form.
  append_display_text(out, call.self, call.vm.heap());
  return Value::string(out);
}

// The receiver's kind, not the value, decides the answer: `1.type()` gives "Float".
Result<Value> method_type(MethodCall& call) { return Value::string(receiver_name(call.receiver)); }

// Only Float methods call this, so `self` always holds a Float.
double self_number(const MethodCall& call) { return call.self.as_float(); }

Result<Value> float_floor(MethodCall& c) { return Value::number(std::floor(self_number(c))); }
Result<Value> float_ceil(MethodCall& c) { return Value::number(std::ceil(self_number(c))); }
// Half away from zero: 2.5 gives 3 and -2.5 gives -3.
Result<Value> float_round(MethodCall& c) { return Value::number(std::round(self_number(c))); }
// -0.0 gives 0.0.
Result<Value> float_abs(MethodCall& c) { return Value::number(std::fabs(self_number(c))); }
// The square root of a negative number is NaN, as IEEE arithmetic gives it.
Result<Value> float_sqrt(MethodCall& c) { return Value::number(std::sqrt(self_number(c))); }

// Floored: the result has the divisor's sign, so -7.mod(3) is 2 and 7.mod(-3) is -2.
Result<Value> float_mod(MethodCall& c) {
  Result<double> d = number_arg(c, 0, "divisor");
  if (!d.ok()) return std::move(d).take_error();
  // -0.0 compares equal to 0.0, so it gives the same error.
  if (*d == 0.0) return make_error(method_prefix(c) + "division by zero");
  double r = std::fmod(self_number(c), *d);
  // -7 mod 3: fmod gives -1, whose sign differs from the divisor's, so 3 is added to give 2. 7 mod
  // -3: fmod gives 1, and -3 is added to give -2.
  if (r != 0.0 && ((r < 0) != (*d < 0))) r += *d;
  // 6 mod -3 gives -0.0.
  if (r == 0.0) r = std::copysign(0.0, *d);  // a zero, too, takes the divisor's sign
  return Value::number(r);
}

Result<Value> float_pow(MethodCall& c) {
  Result<double> e = number_arg(c, 0, "exponent");
  if (!e.ok()) return std::move(e).take_error();
  // No checks are made, so IEEE results pass through: 0.pow(-1) is infinity.
  return Value::number(std::pow(self_number(c), *e));
}

// NaN on either side gives NaN: an unordered value must not look like a bound.
Result<Value> float_min(MethodCall& c) {
  Result<double> x = number_arg(c, 0, "number");
  if (!x.ok()) return std::move(x).take_error();
  double a = self_number(c);
  if (std::isnan(a) || std::isnan(*x)) return Value::number(NAN);
  // When the two are equal, the receiver is returned, so 0.0.min(-0.0) gives 0.0.
  return Value::number(*x < a ? *x : a);
}

Result<Value> float_max(MethodCall& c) {
  Result<double> x = number_arg(c, 0, "number");
  if (!x.ok()) return std::move(x).take_error();
  double a = self_number(c);
  if (std::isnan(a) || std::isnan(*x)) return Value::number(NAN);
  return Value::number(*x > a ? *x : a);
}

Result<Value> float_is_integer(MethodCall& c) {
  double a = self_number(c);
  // Uses the same test as positions use: infinities and NaN are not integers.
  return Value::boolean(std::isfinite(a) && std::floor(a) == a);
}

// Each row gives a name, its minimum and maximum argument counts, and its function.
constexpr MethodRow kEveryValue[] = {
    {"text", 0, 0, method_text},
    {"type", 0, 0, method_type},
};

constexpr MethodRow kFloatMethods[] = {
    {"floor", 0, 0, float_floor}, {"ceil", 0, 0, float_ceil},
    {"round", 0, 0, float_round}, {"abs", 0, 0, float_abs},
    {"sqrt", 0, 0, float_sqrt},   {"mod", 1, 1, float_mod},
    {"pow", 1, 1, float_pow},     {"min", 1, 1, float_min},
    {"max", 1, 1, float_max},     {"is_integer", 0, 0, float_is_integer},
};

// Maps each method name to one slot per receiver kind; a slot that no table fills is null, because
// `operator[]` value-initializes the array.
struct Tables {
  std::unordered_map<std::string_view, std::array<const MethodRow*, kReceiverCount>> by_name;

  void add(ReceiverKind r, std::span<const MethodRow> rows) {
    for (const MethodRow& row : rows) {
      // The table keeps the names and the row pointers, so every span it adds must view storage
      // that lasts as long as the program.
      auto& slot = by_name[row.name];
      // A later row for the same name and kind replaces an earlier one.
      slot[static_cast<std::size_t>(r)] = &row;
    }
  }
  Tables() {
    // The methods every value has are added first, so a receiver's own table could replace `text`
    // or `type` for that kind.
    for (std::size_t r = 0; r < kReceiverCount; ++r) add(static_cast<ReceiverKind>(r), kEveryValue);
    add(ReceiverKind::Float, kFloatMethods);
    add(ReceiverKind::String, text_methods());
    add(ReceiverKind::List, list_methods());
    add(ReceiverKind::Map, map_methods());
  }
};

}  // namespace

std::span<const MethodRow> every_value_methods() { return kEveryValue; }
std::span<const MethodRow> float_methods() { return kFloatMethods; }

const MethodRow* find_method(ReceiverKind r, std::string_view name) {
  // Built once, on the first lookup; C++ makes this initialization thread-safe.
  static const Tables tables;
  auto it = tables.by_name.find(name);
  if (it == tables.by_name.end()) return nullptr;
  // A name that is known but has no row for this kind gives its null slot, so both misses return
  // nullptr.
  return it->second[static_cast<std::size_t>(r)];
}

}  // namespace vantorel
