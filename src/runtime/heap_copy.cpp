// Copying object graphs out of one heap and into another. Copying out walks the objects
// breadth first with a work list: each object reached for the first time gets the next
// number, and the objects are written in numbering order, so objects[k] is the k-th one
// found. Adopting appends them in that order, so a graph number k becomes base + k.
#include "runtime/heap_copy.hpp"

#include <unordered_map>
#include <utility>
#include <variant>

#include "vm/vm.hpp"

namespace vantorel {

namespace {

// Rewrites the handles inside one value with `map_handle`.
template <typename F>
Value remap(const Value& v, F&& map_handle) {
  if (!v.is_object()) return v;
  Value out = Value::object(map_handle(v.as_object()));
  out.set_taint(v.taint());
  return out;
}

template <typename F>
ValueArray remap_all(const ValueArray& values, F&& map_handle) {
  ValueArray out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = remap(values[i], map_handle);
  return out;
}

}  // namespace

PortableGraph copy_out(const Heap& heap, std::span<const Value> roots,
                       std::shared_ptr<const Chunk> program) {
  PortableGraph graph;
  graph.program = std::move(program);
  std::unordered_map<std::uint64_t, std::uint64_t> number_of;  // source handle -> number
  std::vector<const GcObject*> found;                          // by number
  // Layouts are counted without atomics and belong to one heap: each copied capsule gets
  // a fresh one (one per source layout), never a share of the source's.
  std::unordered_map<const CapsuleLayout*, LayoutRef> layouts;

  auto number = [&](std::uint64_t handle) -> std::uint64_t {
    auto it = number_of.find(handle);
    if (it != number_of.end()) return it->second;
    const GcObject* obj = heap.get(handle);
    if (obj == nullptr) return kDanglingHandle;
    const std::uint64_t k = found.size();
    found.push_back(obj);
    number_of.emplace(handle, k);
    return k;
  };

  graph.roots.reserve(roots.size());
  for (const Value& root : roots) graph.roots.push_back(remap(root, number));

  // `found` grows while it is walked: that is the work list.
  for (std::size_t k = 0; k < found.size(); ++k) {
    const GcObject& obj = *found[k];
    VantorelObject copy = std::visit(
        [&](const auto& o) -> VantorelObject {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Capsule>) {
            auto it = layouts.find(o.layout.get());
            if (it == layouts.end()) {
              it = layouts
                       .emplace(o.layout.get(),
                                LayoutRef::make(o.layout->class_name, o.layout->field_names))
                       .first;
            }
            return Capsule{it->second, remap_all(o.fields, number)};
          } else if constexpr (std::is_same_v<T, CapsuleClassObject>) {
            return o;  // immutable and shared by an atomic count
          } else if constexpr (std::is_same_v<T, Closure>) {
            return Closure{o.ip, o.param_count, remap_all(o.upvalues, number)};
          } else if constexpr (std::is_same_v<T, List>) {
            return List{remap_all(o.elements, number)};
          } else if constexpr (std::is_same_v<T, Map>) {
            Map copy(o);
            copy.table->for_each_value([&](Value& v) { v = remap(v, number); });
            return copy;
          } else {
            return Reference{remap(o.value, number)};
          }
        },
        obj.data);
    graph.objects.push_back(GcObject{std::move(copy), obj.size, false});
  }
  return graph;
}

std::vector<Value> adopt(VM& vm, PortableGraph graph) {
  const std::uint64_t base = vm.heap().size();
  const std::uint64_t n = graph.objects.size();
  auto shift = [&](std::uint64_t k) { return k < n ? base + k : kDanglingHandle; };
  auto shift_all = [&](ValueArray& values) {
    for (Value& v : values) v = remap(v, shift);
  };
  for (GcObject& obj : graph.objects) {
    std::visit(
        [&](auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Capsule>) {
            shift_all(o.fields);
          } else if constexpr (std::is_same_v<T, Closure>) {
            shift_all(o.upvalues);
          } else if constexpr (std::is_same_v<T, List>) {
            shift_all(o.elements);
          } else if constexpr (std::is_same_v<T, Reference>) {
            o.value = remap(o.value, shift);
          } else if constexpr (std::is_same_v<T, Map>) {
            o.table->for_each_value([&](Value& v) { v = remap(v, shift); });
          }
        },
        obj.data);
    vm.adopt_object(std::move(obj.data), obj.size);
  }
  std::vector<Value> roots;
  roots.reserve(graph.roots.size());
  for (const Value& root : graph.roots) {
    Value v = remap(root, shift);
    v.set_taint(0);
    roots.push_back(std::move(v));
  }
  return roots;
}

}  // namespace vantorel
