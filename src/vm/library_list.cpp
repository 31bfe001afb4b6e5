// Methods of lists. Lists change in place (push, pop, set, insert, remove_at, reverse,
// sort) or give a new list (slice, concat); an element keeps the taint bit it was stored
// with, so text from outside stays outside text when it goes through a list. The
// methods that call a function per element are rows without a function here: the VM
// runs them (library_calls.cpp).
#include <algorithm>

#include "vm/library.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

// The List held by the receiver's object. Each method below reads or changes the list in place
// through this reference.
List& self_list(MethodCall& c) { return *std::get_if<List>(&c.object->data); }

// The count is read before the move, because `items` should not be used after it has been moved
// into the new List. `alloc` is given that element count together with the list.
Result<Value> new_list(MethodCall& c, ValueArray items) {
  std::size_t n = items.size();
  return Value::object(c.vm.alloc(List{std::move(items)}, n));
}

Result<Value> list_length(MethodCall& c) {
  return Value::number(static_cast<double>(self_list(c).elements.size()));
}

Result<Value> list_push(MethodCall& c) {
  List& l = self_list(c);
  // The limit is checked before the element is added, so a list never goes past kMaxElements.
  // Whatever `push_back` returns is passed on to the heap's growth record.
  if (l.elements.size() >= kMaxElements) return size_error(c, "elements");
  c.vm.heap().note_growth(l.elements.push_back(c.args[0]));
  return Value();
}

Result<Value> list_pop(MethodCall& c) {
  List& l = self_list(c);
  // Popping an empty list is an error, not a nil result.
  if (l.elements.size() == 0) return make_error(method_prefix(c) + "the list is empty");
  return l.elements.pop_back();
}

Result<Value> list_set(MethodCall& c) {
  List& l = self_list(c);
  Result<std::size_t> i = index_arg(c, 0, l.elements.size());
  if (!i.ok()) return std::move(i).take_error();
  l.elements[*i] = c.args[1];
  return Value();
}

Result<Value> list_insert(MethodCall& c) {
  List& l = self_list(c);
  // Only `insert` passes `true` to `index_arg`. `set` and `remove_at` leave it out.
  Result<std::size_t> i = index_arg(c, 0, l.elements.size(), true);
  if (!i.ok()) return std::move(i).take_error();
  // The index is checked before the size, so a bad position is reported even on a full list.
  if (l.elements.size() >= kMaxElements) return size_error(c, "elements");
  c.vm.heap().note_growth(l.elements.insert(*i, c.args[1]));
  return Value();
}

Result<Value> list_remove_at(MethodCall& c) {
  List& l = self_list(c);
  Result<std::size_t> i = index_arg(c, 0, l.elements.size());
  if (!i.ok()) return std::move(i).take_error();
  // The value returned by `erase` is the method's result.
  return l.elements.erase(*i);
}

Result<Value> list_slice(MethodCall& c) {
  const ValueArray& from = self_list(c).elements;
  auto range = slice_args(c, 0, from.size());
  if (!range.ok()) return std::move(range).take_error();
  // The `[first, second)` range from `slice_args` sets the length of the new list. For example, a
  // range of 1 to 4 copies elements 1, 2 and 3 into a 3-element list.
  ValueArray out(range->second - range->first);
  for (std::size_t i = range->first; i < range->second; ++i) out[i - range->first] = from[i];
  return new_list(c, std::move(out));
}

Result<Value> list_concat(MethodCall& c) {
  const Value& other_value = c.args[0];
  const GcObject* obj =
      other_value.is_object() ? c.vm.heap().get(other_value.as_object()) : nullptr;
  const List* other = obj ? std::get_if<List>(&obj->data) : nullptr;
  if (other == nullptr) return kind_error(c, "a List", other_value);
  const ValueArray& mine = self_list(c).elements;
  // The combined length is checked before anything is allocated.
  if (mine.size() + other->elements.size() > kMaxElements) return size_error(c, "elements");
  ValueArray out(mine.size() + other->elements.size());
  std::size_t k = 0;
  for (const Value& v : mine) out[k++] = v;
  for (const Value& v : other->elements) out[k++] = v;
  return new_list(c, std::move(out));
}

// The language's equality (numbers within its tolerance; objects never equal).
std::ptrdiff_t position_of(MethodCall& c) {
  const ValueArray& l = self_list(c).elements;
  // The scan returns the first match, so with duplicates `index_of` gives the lowest position. -1
  // means there was no match, and `contains` tests for that.
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (values_equal(l[i], c.args[0])) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

Result<Value> list_index_of(MethodCall& c) {
  return Value::number(static_cast<double>(position_of(c)));
}

Result<Value> list_contains(MethodCall& c) { return Value::boolean(position_of(c) >= 0); }

Result<Value> list_reverse(MethodCall& c) {
  ValueArray& l = self_list(c).elements;
  std::reverse(l.begin(), l.end());
  return Value();
}

Result<Value> list_sort(MethodCall& c) {
  ValueArray& l = self_list(c).elements;
  // The list's own elements are the sort keys, and it is sorted in place. An error from
  // `sort_by_keys` is passed back unchanged.
  if (Result<void> r = sort_by_keys(c, {l.begin(), l.size()}, l); !r.ok()) {
    return std::move(r).take_error();
  }
  return Value();
}

Result<Value> list_join(MethodCall& c) {
  Result<std::string_view> sep = text_arg(c, 0, "separator");
  if (!sep.ok()) return std::move(sep).take_error();
  bool tainted = false;
  // The receiver is the list and the argument is the separator. If any element carried the taint
  // bit, the joined text is marked as outside text too.
  Result<Value> r = join_texts(c, *sep, c.self, tainted);
  if (r.ok() && tainted) r->set_taint(1);
  return r;
}

constexpr MethodRow kListMethods[] = {
    {"length", 0, 0, list_length},
    {"push", 1, 1, list_push, Callback::None, InLoop::ListPush},
    {"pop", 0, 0, list_pop},
    {"set", 2, 2, list_set},
    {"insert", 2, 2, list_insert},
    {"remove_at", 1, 1, list_remove_at},
    {"slice", 1, 2, list_slice},
    {"concat", 1, 1, list_concat},
    {"index_of", 1, 1, list_index_of},
    {"contains", 1, 1, list_contains},
    {"reverse", 0, 0, list_reverse},
    {"sort", 0, 0, list_sort},
    {"join", 1, 1, list_join},
    {"sort_by", 1, 1, nullptr, Callback::SortBy},
    {"map", 1, 1, nullptr, Callback::Map},
    {"filter", 1, 1, nullptr, Callback::Filter},
    {"each", 1, 1, nullptr, Callback::Each},
    {"reduce", 2, 2, nullptr, Callback::Reduce},
};

}  // namespace

// Hands out the table as a read-only span.
std::span<const MethodRow> list_methods() { return kListMethods; }

}  // namespace vantorel
