// The standard library: methods on values that are not capsules (text, numbers, lists,
// maps), called with the same `CallMethod` instruction as a capsule's methods.
//
// One table per receiver kind names each method with its argument counts and its
// function (library_text.cpp, library_list.cpp, library_map.cpp, and library.cpp for
// numbers and the methods every value has). A name missing from the receiver's table
// keeps the instruction's old error, unrouted; an error a method reports is routed to
// `explore` like a service error. Methods that call back into the program (`map`,
// `filter`, `each`, `reduce`, `sort_by`) are run by the VM itself (library_calls.cpp),
// which calls the function once per element in its own loop, never by native recursion.
// Covered by tests/programs/library/ and tests/unit/library_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "vm/value.hpp"

namespace vantorel {

class VM;
class Heap;
class ValueArray;

// Largest text (in bytes) and list or map (in elements) a method makes: beyond, a clear
// error instead of an allocation that fails or takes the machine's memory.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 30;
inline constexpr std::size_t kMaxElements = std::size_t{1} << 30;

// Receivers as the library tells them apart; their names are what `type()` gives.
enum class ReceiverKind : std::uint8_t {
  String,
  Float,
  Boolean,
  Vacuum,
  List,
  Map,
  Closure,
  Reference,
  CapsuleClass,
};
inline constexpr std::size_t kReceiverCount = 9;
std::string_view receiver_name(ReceiverKind r);

// Which library methods call back into the program.
enum class Callback : std::uint8_t { None, Map, Filter, Each, Reduce, SortBy };

// One call: the receiver and arguments still sit on the VM's stack (so a collection that
// a method's allocation starts sees them), and `tainted` says whether the receiver or
// any argument came from outside the program. A String or Float result is marked as
// outside text when `tainted` is set.
struct GcObject;
struct MethodCall {
  VM& vm;
  ReceiverKind receiver;
  std::string_view name;
  Value& self;
  // The receiver's heap object, when it is one; valid until the method first allocates
  // (a collection may move objects between the heap's pages).
  GcObject* object;
  std::span<Value> args;
  bool tainted;
};

using MethodFn = Result<Value> (*)(MethodCall&);

enum class InLoop : std::uint8_t { None, ListPush, MapGet, MapGetOr, MapSet, MapHas };

struct MethodRow {
  std::string_view name;
  std::uint8_t min_args;
  std::uint8_t max_args;  // kAnyCount: no upper bound
  MethodFn fn;            // nullptr for a callback method
  Callback callback = Callback::None;
  // The calls programs make most (building a list element by element, counting by key)
  // run inside the interpreter's loop when their arguments are what they expect; any
  // other case, errors included, goes through `fn`.
  InLoop in_loop = InLoop::None;
};
inline constexpr std::uint8_t kAnyCount = 0xFF;

// The method `name` of a receiver kind, or nullptr.
const MethodRow* find_method(ReceiverKind r, std::string_view name);

// The per-VM table of character positions of long texts (library_text.cpp).
struct TextPositions;
TextPositions* new_text_positions();
void release_text_positions(TextPositions* positions);

// The tables, one per file.
std::span<const MethodRow> text_methods();
std::span<const MethodRow> list_methods();
std::span<const MethodRow> map_methods();
// The methods every value has (`text`, `type`) and those of numbers, for tools that list
// what a program may call.
std::span<const MethodRow> every_value_methods();
std::span<const MethodRow> float_methods();

// ----- helpers shared by the method files ---------------------------------------------

// "List.set: " — the start of every error text of a method.
std::string method_prefix(const MethodCall& call);
// "String.split: expected a String separator, got Float(1.0)".
Error kind_error(const MethodCall& call, std::string_view expected, const Value& got);
// "List.set: index 7 out of range for length 3" (index in display form).
Error range_error(const MethodCall& call, double index, std::size_t length);
// "String.repeat: the result would be longer than 1073741824 bytes".
Error size_error(const MethodCall& call, std::string_view what);

// Argument `k` as text / as a number, or the kind error naming `what`.
Result<std::string_view> text_arg(const MethodCall& call, std::size_t k, std::string_view what);
Result<double> number_arg(const MethodCall& call, std::size_t k, std::string_view what);
// Argument `k` as a position in [0, length) (or [0, length] with `allow_end`): a whole
// Float in range, else the error naming the method, the index and the length.
Result<std::size_t> index_arg(const MethodCall& call, std::size_t k, std::size_t length,
                              bool allow_end = false);
// Arguments k and k+1 (the second optional, the end by default) as a slice of a
// sequence of `length`: whole numbers, negative ones counted from the end, clamped to
// the bounds as Python does. Gives [begin, end) with begin <= end.
Result<std::pair<std::size_t, std::size_t>> slice_args(const MethodCall& call, std::size_t k,
                                                       std::size_t length);

// The display texts of a list's elements with `separator` between them (String.join and
// List.join); `tainted` is set when an element came from outside the program.
Result<Value> join_texts(MethodCall& call, std::string_view separator, const Value& list,
                         bool& tainted);

// What `transmit` writes for a value (the printed form), appended.
void append_display_text(std::string& out, const Value& v, const Heap& heap);

// `sort` and `sort_by`: puts `elements` in the stable order of their `keys` (one per
// element; the elements themselves for `sort`), all Floats (NaN last) or all Strings (by
// code point, which UTF-8's byte order gives); an error when the keys mix kinds or hold
// anything else, and the elements are left as they were.
Result<void> sort_by_keys(const MethodCall& call, std::span<const Value> keys,
                          ValueArray& elements);

}  // namespace vantorel
