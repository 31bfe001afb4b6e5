// Collector and heap tests: the threshold arithmetic, what survives a collection, cycles,
// deep nesting, handles that are never reused, pages that give their storage back, and
// heap copies.
#include "vm/gc.hpp"

#include <gtest/gtest.h>

#include "vm/vm.hpp"

namespace vantorel {
namespace {

// A VM with no program: the tests drive its heap directly.
VM empty_vm() { return VM(Chunk{}); }

// The same, paced by the weights alone: the weights' arithmetic, with lists of any size.
VM weights_only_vm() {
  VM vm(Chunk{});
  vm.set_debug_options({.weights_only = true});
  return vm;
}

// A list of `weight` Vacuum elements, weighing `weight`.
std::uint64_t alloc_list(VM& vm, std::uint64_t weight) {
  return vm.alloc(List{ValueArray(static_cast<std::size_t>(weight))}, weight);
}

TEST(Collector, ThresholdArithmetic) {
  VM vm = weights_only_vm();
  // Up to the threshold exactly: no collection, the threshold stays.
  alloc_list(vm, 1048576);
  EXPECT_EQ(vm.collections(), 0u);
  EXPECT_EQ(vm.next_gc(), 1048576u);

  // One more collects; the garbage goes, the new object stays: live weight 700000.
  VM a = weights_only_vm();
  alloc_list(a, 348577);
  std::uint64_t kept = alloc_list(a, 700000);
  EXPECT_EQ(a.collections(), 1u);
  EXPECT_NE(a.heap().get(kept), nullptr);
  EXPECT_EQ(a.bytes_allocated(), 700000u);
  EXPECT_EQ(a.next_gc(), 1400000u);

  // A collection that leaves little keeps the threshold at its floor.
  VM b = weights_only_vm();
  alloc_list(b, 1048000);
  alloc_list(b, 1000);
  EXPECT_EQ(b.collections(), 1u);
  EXPECT_EQ(b.bytes_allocated(), 1000u);
  EXPECT_EQ(b.next_gc(), 1048576u);

  // install_heap counts the installed weight and keeps the threshold: a heavy heap
  // collects at the next allocation.
  VM c = weights_only_vm();
  Heap heavy;
  heavy.append(List{ValueArray(3)}, 2000000);
  c.install_heap(std::move(heavy));
  EXPECT_EQ(c.bytes_allocated(), 2000000u);
  alloc_list(c, 1);
  EXPECT_EQ(c.collections(), 1u);
  EXPECT_EQ(c.bytes_allocated(), 1u);
}

TEST(Collector, WeightlessObjectsStillCollect) {
  // Empty lists weigh nothing: they have a trigger of their own, so a loop making them
  // does not grow the heap without bound.
  VM vm = empty_vm();
  for (int i = 0; i < 3 * 1048576; ++i) vm.alloc(List{}, 0);
  EXPECT_GE(vm.collections(), 2u);
  EXPECT_LE(vm.heap().live_objects(), 1048577u);
  EXPECT_EQ(vm.next_gc(), 1048576u);
}

TEST(Collector, MemoryPacesCollectionsBesideWeights) {
  // References weigh 1 each, however large the string they hold: by weight, 200 of them
  // holding 64 KB each never collect; by memory they must, and the heap stays small.
  VM vm = empty_vm();
  const std::string text(64 * 1024, 'x');
  for (int i = 0; i < 200; ++i) vm.alloc(Reference{Value::string(text)}, 1);
  EXPECT_GE(vm.collections(), 5u);
  EXPECT_LE(vm.heap().live_objects(), 20u);
  EXPECT_EQ(vm.next_gc(), 1048576u);  // the weights' arithmetic is untouched
  EXPECT_EQ(vm.bytes_allocated(), vm.heap().live_objects());

  // The byte budget grows with what survives: with 4 MB of live list, 2 MB of garbage in
  // small objects does not collect again (a collection per megabyte would make building
  // a large heap quadratic).
  VM big = empty_vm();
  std::uint64_t kept = alloc_list(big, 262144);  // 4 MB of values
  big.push(Value::object(kept));
  big.gc_collect();
  const std::uint64_t before = big.collections();
  for (int i = 0; i < 2 * 1024 * 1024 / 64; ++i) big.alloc(List{ValueArray(1)}, 1);
  EXPECT_EQ(big.collections(), before);
  EXPECT_NE(big.heap().get(kept), nullptr);
}

TEST(Collector, NewObjectSurvivesWithWhatItHolds) {
  VM vm = weights_only_vm();
  std::uint64_t inner = vm.alloc(Reference{Value::number(1)}, 1);  // referenced by nothing
  alloc_list(vm, 1048570);                                         // garbage
  ValueArray holder(1);
  holder[0] = Value::object(inner);
  // This allocation collects; the new list and the reference inside it survive.
  std::uint64_t outer = vm.alloc(List{std::move(holder)}, 10);
  EXPECT_EQ(vm.collections(), 1u);
  EXPECT_NE(vm.heap().get(outer), nullptr);
  EXPECT_NE(vm.heap().get(inner), nullptr);
  EXPECT_EQ(vm.bytes_allocated(), 11u);
}

TEST(Collector, RootsAndCycles) {
  VM vm = empty_vm();
  // Two capsules that refer to each other, reachable from nothing.
  std::uint64_t a = vm.alloc(Capsule{LayoutRef::make(Value::string("Pair"), {}), {}}, 0);
  std::uint64_t b = vm.alloc(Capsule{LayoutRef::make(Value::string("Pair"), {}), {}}, 0);
  std::get<Capsule>(vm.heap().get(a)->data).set_field(Value::string("other"), Value::object(b));
  std::get<Capsule>(vm.heap().get(b)->data).set_field(Value::string("other"), Value::object(a));
  // A list reachable from the stack, holding a reference reachable only through it, and
  // one reachable from a local.
  std::uint64_t ref = vm.alloc(Reference{Value::number(2)}, 1);
  ValueArray items(1);
  items[0] = Value::object(ref);
  std::uint64_t list = vm.alloc(List{std::move(items)}, 1);
  std::uint64_t local = vm.alloc(Reference{Value()}, 1);
  vm.push(Value::object(list));
  ASSERT_TRUE(vm.store_local_tainted(3, Value::object(local), false).ok());
  vm.gc_collect();
  EXPECT_EQ(vm.heap().get(a), nullptr);
  EXPECT_EQ(vm.heap().get(b), nullptr);
  EXPECT_NE(vm.heap().get(ref), nullptr);
  EXPECT_NE(vm.heap().get(list), nullptr);
  EXPECT_NE(vm.heap().get(local), nullptr);
  EXPECT_EQ(vm.bytes_allocated(), 3u);
  // Marks are clear again after a collection.
  vm.heap().for_each([](std::uint64_t, const GcObject& o) { EXPECT_FALSE(o.is_marked); });
  // The freed capsule prints as its bare handle.
  EXPECT_EQ(printed_form(Value::object(a), vm.heap()), "Object(0)");
}

TEST(Collector, DeepNestingUsesNoNativeRecursion) {
  VM vm = empty_vm();
  constexpr int kDepth = 1000000;
  std::uint64_t previous = vm.alloc(List{}, 0);
  for (int i = 1; i < kDepth; ++i) {
    ValueArray holder(1);
    holder[0] = Value::object(previous);
    previous = vm.alloc(List{std::move(holder)}, 1);
  }
  vm.push(Value::object(previous));
  vm.gc_collect();
  EXPECT_EQ(vm.heap().live_objects(), static_cast<std::uint64_t>(kDepth));
  ASSERT_TRUE(vm.pop().ok());
  vm.gc_collect();
  EXPECT_EQ(vm.heap().live_objects(), 0u);
}

TEST(Heap, HandlesAreNeverReusedAndEmptyPagesAreReleased) {
  Heap heap;
  constexpr std::uint64_t kObjects = 10 * Heap::kPageSlots + 7;
  for (std::uint64_t i = 0; i < kObjects; ++i) heap.append(Reference{Value::number(1)}, 1);
  EXPECT_EQ(heap.pages_with_storage(), 11u);
  // Keep one object on page 3, free everything else.
  heap.mark_object(3 * Heap::kPageSlots + 5);
  Heap::SweepResult freed = heap.sweep();
  EXPECT_EQ(freed.count, kObjects - 1);
  EXPECT_EQ(freed.weight, kObjects - 1);
  // The last page is still being filled; page 3's one object moves to a small table; the
  // rest is released.
  EXPECT_EQ(heap.pages_with_storage(), 1u);
  EXPECT_EQ(heap.sparse_pages(), 1u);
  EXPECT_EQ(heap.size(), kObjects);
  EXPECT_EQ(heap.append(List{}, 0), kObjects);
  EXPECT_EQ(heap.get(0), nullptr);
  EXPECT_EQ(heap.get(kObjects + 100), nullptr);
  EXPECT_NE(heap.get(3 * Heap::kPageSlots + 5), nullptr);
}

TEST(Heap, FewSurvivorsPerPageMoveToSmallTables) {
  // Keep one object in a hundred: full pages turn into sparse tables, whose objects stay
  // reachable by their handles, in order, through later collections and copies.
  Heap heap;
  constexpr std::uint64_t kObjects = 20 * Heap::kPageSlots;
  for (std::uint64_t i = 0; i < kObjects; ++i) {
    heap.append(Reference{Value::number(static_cast<double>(i))}, 1);
  }
  for (std::uint64_t i = 0; i < kObjects; i += 100) heap.mark_object(i);
  heap.sweep();
  EXPECT_EQ(heap.pages_with_storage(), 0u);
  EXPECT_EQ(heap.sparse_pages(), 20u);
  EXPECT_EQ(heap.live_objects(), (kObjects + 99) / 100);
  for (std::uint64_t i = 0; i < kObjects; ++i) {
    const GcObject* obj = heap.get(i);
    ASSERT_EQ(obj != nullptr, i % 100 == 0) << i;
    if (obj != nullptr) {
      EXPECT_EQ(std::get<Reference>(obj->data).value.as_float(), static_cast<double>(i));
    }
  }
  std::uint64_t previous = 0;
  std::uint64_t visited = 0;
  heap.for_each([&](std::uint64_t i, const GcObject&) {
    EXPECT_TRUE(visited == 0 || i > previous);
    previous = i;
    ++visited;
  });
  EXPECT_EQ(visited, heap.live_objects());
  Heap copy = heap.clone();
  EXPECT_EQ(copy.get(500)->size, 1u);
  // Another collection keeps only some of them; freeing the last of a table drops it.
  heap.mark_object(0);
  heap.mark_object(1000);
  Heap::SweepResult freed = heap.sweep();
  EXPECT_EQ(freed.count, (kObjects + 99) / 100 - 2);
  EXPECT_EQ(heap.sparse_pages(), 1u);  // 0 and 1000 share the first page
  EXPECT_NE(heap.get(1000), nullptr);
  EXPECT_EQ(heap.free_slot(1000), 1u);
  EXPECT_EQ(heap.free_slot(0), 1u);
  EXPECT_EQ(heap.sparse_pages(), 0u);
  EXPECT_EQ(heap.live_objects(), 0u);
  EXPECT_EQ(copy.live_objects(), (kObjects + 99) / 100);
}

TEST(Heap, CloneIsDeepAndKeepsHandles) {
  Heap heap;
  LayoutRef layout = LayoutRef::make(Value::string("P"), {Value::string("x")});
  ValueArray fields(1);
  fields[0] = Value::string("text");
  std::uint64_t p = heap.append(Capsule{layout, std::move(fields)}, 1);
  std::uint64_t gone = heap.append(Reference{Value()}, 1);
  std::uint64_t q = heap.append(Capsule{layout, ValueArray(1)}, 1);
  heap.free_slot(gone);
  Heap copy = heap.clone();
  EXPECT_EQ(copy.size(), heap.size());
  EXPECT_EQ(copy.get(gone), nullptr);
  auto& cp = std::get<Capsule>(copy.get(p)->data);
  auto& cq = std::get<Capsule>(copy.get(q)->data);
  // The copies share one copied layout, not the original's.
  EXPECT_EQ(cp.layout.get(), cq.layout.get());
  EXPECT_NE(cp.layout.get(), layout.get());
  cp.set_field(Value::string("x"), Value::number(5));
  EXPECT_EQ(printed_form(Value::object(p), heap), "P { x: String(\"text\") }");
  EXPECT_EQ(printed_form(Value::object(p), copy), "P { x: Float(5.0) }");
}

}  // namespace
}  // namespace vantorel
