// What the proc programs under tests/programs/proc cannot show: the graph copy between
// heaps at the level of handles (sharing, cycles, handles that name nothing, the layouts
// of copied capsules), and a parallel map over 100,000 elements (a literal list that long
// is generated here rather than kept in the repository).
#include "services/proc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "driver/pipeline.hpp"
#include "runtime/heap_copy.hpp"
#include "vm/vm.hpp"

namespace vantorel {
namespace {

std::uint64_t alloc_list(VM& vm, std::vector<Value> items) {
  ValueArray elements(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) elements[i] = std::move(items[i]);
  return vm.alloc(List{std::move(elements)}, items.size());
}

const List& list_at(const VM& vm, const Value& v) {
  EXPECT_TRUE(v.is_object());
  const GcObject* obj = vm.heap().get(v.as_object());
  EXPECT_NE(obj, nullptr);
  return std::get<List>(obj->data);
}

TEST(ProcGraph, SharingCyclesAndDanglingHandlesSurviveTheCopy) {
  VM from(Chunk{});
  // A capsule that names itself, a list holding it twice, and a handle to nothing.
  auto layout = LayoutRef::make(Value::string("Node"), {Value::string("self")});
  std::uint64_t node = from.alloc(Capsule{layout, ValueArray(1)}, 1);
  std::get<Capsule>(from.heap().get(node)->data).fields[0] = Value::object(node);
  std::uint64_t outer = alloc_list(
      from, {Value::object(node), Value::object(node), Value::object(424242), Value::string("s")});

  // The receiving heap already holds objects: the copy's handles are renumbered.
  VM to(Chunk{});
  alloc_list(to, {Value::number(1)});
  alloc_list(to, {});
  Value root = Value::object(outer);
  root.set_taint(1);
  std::vector<Value> roots =
      adopt(to, copy_out(from.heap(), std::span<const Value>(&root, 1), nullptr));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].taint(), 0) << "a result arrives untainted";

  const List& copy = list_at(to, roots[0]);
  ASSERT_EQ(copy.elements.size(), 4u);
  EXPECT_EQ(copy.elements[0].as_object(), copy.elements[1].as_object()) << "sharing kept";
  const GcObject* copied_node = to.heap().get(copy.elements[0].as_object());
  ASSERT_NE(copied_node, nullptr);
  const Capsule& cap = std::get<Capsule>(copied_node->data);
  EXPECT_EQ(cap.fields[0].as_object(), copy.elements[0].as_object()) << "cycle kept";
  EXPECT_EQ(cap.class_name(), "Node");
  EXPECT_NE(cap.layout.get(), layout.get()) << "layouts belong to one heap";
  EXPECT_EQ(to.heap().get(copy.elements[2].as_object()), nullptr) << "still names nothing";
  EXPECT_EQ(copy.elements[3].as_string(), "s");
  EXPECT_EQ(to.heap().live_objects(), 4u);
  EXPECT_EQ(to.bytes_allocated(), 1u + 0u + 4u + 1u);

  // The copy is the receiver's own: changing it leaves the source alone.
  std::get<Capsule>(to.heap().get(copy.elements[0].as_object())->data).fields[0] = Value();
  EXPECT_TRUE(std::get<Capsule>(from.heap().get(node)->data).fields[0].is_object());
}

TEST(ProcGraph, ScalarsNeedNoObjects) {
  VM from(Chunk{});
  std::vector<Value> roots = {Value::number(2.5), Value::string("t"), Value::boolean(true),
                              Value()};
  PortableGraph g = copy_out(from.heap(), roots, nullptr);
  EXPECT_TRUE(g.objects.empty());
  VM to(Chunk{});
  std::vector<Value> back = adopt(to, std::move(g));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].as_float(), 2.5);
  EXPECT_EQ(back[1].as_string(), "t");
  EXPECT_TRUE(back[2].as_bool());
  EXPECT_TRUE(back[3].is_vacuum());
  EXPECT_EQ(to.heap().size(), 0u);
}

// Far more elements than threads: every element still runs and lands in its place.
TEST(ProcLoops, ParallelMapOverAHundredThousandElements) {
  constexpr int kElements = 100000;
  std::string source = "system Main {\n  inc(x) {\n    return x + 1\n  }\n  launch() {\n    l = [";
  for (int i = 0; i < kElements; ++i) {
    if (i > 0) source += ',';
    source += std::to_string(i);
  }
  source +=
      "]\n    r = proc.parallel_map(l, \"inc\")\n"
      "    transmit(r[0])\n    transmit(r[54321])\n    transmit(r[99999])\n"
      "    c = proc.atomic_new(0)\n"
      "    proc.parallel_for(100000, \"tick\")\n"
      "  }\n  tick(i) {\n    return i\n  }\n}\n";
  testing::internal::CaptureStdout();
  RunOutcome outcome = run_source(source);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome.ok) << outcome.error.message;
  EXPECT_FALSE(outcome.program_failed);
  EXPECT_EQ(out, "1\n54322\n100000\n");
}

}  // namespace
}  // namespace vantorel
