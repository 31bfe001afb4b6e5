// Methods of maps (`Map {}`): keys are Strings, Floats or Booleans by value, listed in
// insertion order. Values keep the taint bit they were stored with.
#include "vm/library.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

MapTable& self_table(MethodCall& c) { return *std::get_if<Map>(&c.object->data)->table; }

// Argument 0 as a key. NaN equals nothing, so it can never be found: a lookup of it
// simply misses, and only `set` refuses it.
Result<const Value*> key_arg(MethodCall& c, bool storing) {
  const Value& k = c.args[0];
  if (!k.is_string() && !k.is_float() && !k.is_boolean()) {
    return kind_error(c, "a String, Float or Boolean key", k);
  }
  if (storing && !MapTable::valid_key(k))
    return make_error(method_prefix(c) + "NaN cannot be a key");
  return &k;
}

Result<Value> map_get(MethodCall& c) {
  Result<const Value*> k = key_arg(c, false);
  if (!k.ok()) return std::move(k).take_error();
  if (!MapTable::valid_key(**k)) return Value();
  const Value* v = self_table(c).find(**k);
  return v ? *v : Value();
}

Result<Value> map_get_or(MethodCall& c) {
  Result<const Value*> k = key_arg(c, false);
  if (!k.ok()) return std::move(k).take_error();
  const Value* v = MapTable::valid_key(**k) ? self_table(c).find(**k) : nullptr;
  return v ? *v : c.args[1];
}

Result<Value> map_set(MethodCall& c) {
  Result<const Value*> k = key_arg(c, true);
  if (!k.ok()) return std::move(k).take_error();
  MapTable& t = self_table(c);
  if (t.size() >= kMaxElements && t.find(**k) == nullptr) return size_error(c, "elements");
  c.vm.heap().note_growth(t.set(**k, c.args[1]));
  return Value();
}

Result<Value> map_has(MethodCall& c) {
  Result<const Value*> k = key_arg(c, false);
  if (!k.ok()) return std::move(k).take_error();
  return Value::boolean(MapTable::valid_key(**k) && self_table(c).find(**k) != nullptr);
}

Result<Value> map_delete(MethodCall& c) {
  Result<const Value*> k = key_arg(c, false);
  if (!k.ok()) return std::move(k).take_error();
  return Value::boolean(MapTable::valid_key(**k) && self_table(c).erase(**k));
}

Result<Value> map_size(MethodCall& c) {
  return Value::number(static_cast<double>(self_table(c).size()));
}

Result<Value> listed(MethodCall& c, bool keys) {
  const MapTable& t = self_table(c);
  ValueArray out;
  t.for_each([&](const Value& k, const Value& v) { (void)out.push_back(keys ? k : v); });
  std::size_t n = out.size();
  return Value::object(c.vm.alloc(List{std::move(out)}, n));
}
Result<Value> map_keys(MethodCall& c) { return listed(c, true); }
Result<Value> map_values(MethodCall& c) { return listed(c, false); }

// A list of [key, value] lists. The pairs are placed without starting a collection (no
// root holds them yet); the outer list that holds them is allocated last, as usual, and
// a collection it starts keeps everything it reaches.
Result<Value> map_entries(MethodCall& c) {
  const MapTable& t = self_table(c);
  ValueArray out;
  t.for_each([&](const Value& k, const Value& v) {
    ValueArray pair(2);
    pair[0] = k;
    pair[1] = v;
    (void)out.push_back(Value::object(c.vm.adopt_object(List{std::move(pair)}, 2)));
  });
  std::size_t n = out.size();
  return Value::object(c.vm.alloc(List{std::move(out)}, n));
}

constexpr MethodRow kMapMethods[] = {
    {"get", 1, 1, map_get, Callback::None, InLoop::MapGet},
    {"get_or", 2, 2, map_get_or, Callback::None, InLoop::MapGetOr},
    {"set", 2, 2, map_set, Callback::None, InLoop::MapSet},
    {"has", 1, 1, map_has, Callback::None, InLoop::MapHas},
    {"delete", 1, 1, map_delete},
    {"size", 0, 0, map_size},
    {"keys", 0, 0, map_keys},
    {"values", 0, 0, map_values},
    {"entries", 0, 0, map_entries},
};

}  // namespace

std::span<const MethodRow> map_methods() { return kMapMethods; }

}  // namespace vantorel
