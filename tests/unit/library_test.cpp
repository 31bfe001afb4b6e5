// The standard library inside the interpreter: what end-to-end programs cannot watch.
// Every case runs with the loop's fused forms, with plain instructions, and with a
// collection at every allocation, so a value that a method or a running iteration holds
// without a root shows up as a wrong result or a sanitizer report. The table of a map is
// tested directly for what needs many keys (compaction, order after churn).
#include <gtest/gtest.h>

#include <string>

#include "vm/map.hpp"
#include "vm_fixture.hpp"

namespace vantorel {
namespace {

using namespace test;

class LibraryTest : public VmTest {};
INSTANTIATE_TEST_SUITE_P(Modes, LibraryTest,
                         testing::Values(Mode::Fused, Mode::Plain, Mode::GcStress), mode_name);

const ProgramCase kPrograms[] = {
    // Each callback allocates, so collections run while results are held only by the
    // iteration.
    {"callbacks_keep_their_results",
     R"(l = [1, 2, 3, 4]
        m = l.map(fn(x) { return [x, x * x] })
        transmit(m.length()) transmit(m[3][1])
        f = l.filter(fn(x) { t = [x] return x > 2 })
        transmit(f)
        r = l.reduce(fn(acc, x) { acc.push([x]) return acc }, [])
        transmit(r.length()) transmit(r[2][0])
        words = ["pear", "fig", "apple", "kiwi"]
        words.sort_by(fn(w) { return w.length() })
        transmit(words))",
     "4\n16\n[Float(3.0), Float(4.0)]\n4\n3\n[String(\"fig\"), String(\"pear\"), String(\"kiwi\"), "
     "String(\"apple\")]\n",
     ""},
    {"nested_iterations",
     R"(grid = [1, 2, 3].map(fn(r) { return [10, 20].map(fn(c) { return c + 0 }) })
        transmit(grid.length())
        sums = [1, 2, 3].map(fn(r) { return [1, 2].reduce(fn(a, c) { return a + c * r }, 0) })
        transmit(sums))",
     "3\n[Float(3.0), Float(6.0), Float(9.0)]\n", ""},
    // An error in a callback unwinds to the caller's explore and abandons the iteration:
    // the next library call starts clean.
    {"error_in_callback_reaches_the_callers_explore",
     R"(explore {
          [1, 0, 2].map(fn(x) { return 1 / x })
          transmit("not reached")
        } divert (e) { transmit(e) }
        transmit([1, 2].map(fn(x) { return x + 1 }))
        n = [1, 0, 2].map(fn(x) {
          explore { return 1 / x } divert (e) { return e }
        })
        transmit(n))",
     "Division by zero\n[Float(2.0), Float(3.0)]\n[Float(1.0), String(\"Division by zero\"), "
     "Float(0.5)]\n",
     ""},
    {"callback_changes_its_own_list",
     R"(l = [1, 2, 3]
        l.each(fn(x) { l.push(x) })
        transmit(l)
        seen = []
        k = [1, 2, 3, 4]
        k.each(fn(x) { seen.push(x) k.pop() })
        transmit(seen) transmit(k))",
     "[Float(1.0), Float(2.0), Float(3.0), Float(1.0), Float(2.0), Float(3.0)]\n"
     "[Float(1.0), Float(2.0)]\n[Float(1.0), Float(2.0)]\n",
     ""},
    {"map_holds_its_values",
     R"(m = Map {}
        i = 0
        orbit i < 50 { m.set(i.text(), [i]) i = i + 1 }
        i = 0
        orbit i < 50 { if i.mod(2) == 0 { m.delete(i.text()) } i = i + 1 }
        transmit(m.size()) transmit(m.get("49")[0]) transmit(m.keys()[0])
        e = m.entries()
        transmit(e.length()) transmit(e[24][0]) transmit(e[24][1][0])
        match m { Map => { transmit("a map") } _ => { transmit("other") } })",
     "25\n49\n1\n25\n49\n49\na map\n", ""},
    // A call site that has run a method from the loop still reports every error of it
    // (the loop hands anything unusual to the general path).
    {"calls_from_the_loop_keep_their_errors",
     R"(m = Map {}
        ks = ["a", 1, true, (0 - 1).sqrt(), [1]]
        i = 0
        orbit i < 5 {
          explore { m.set(ks[i], i) transmit(m.get_or(ks[i], "none")) }
          divert (e) { transmit(e) }
          i = i + 1
        }
        transmit(m.size())
        transmit(m.get((0 - 1).sqrt())))",
     "0\n1\n2\nMap.set: NaN cannot be a key\n"
     "Map.set: expected a String, Float or Boolean key, got Object(1)\n3\nVacuum\n",
     ""},
    // Text methods that make new strings or lists, under collections, with non-ASCII text
    // long enough to be indexed.
    {"text_pieces",
     R"(s = "ä".repeat(300).concat("end")
        transmit(s.length()) transmit(s.at(300)) transmit(s.slice(299, 301))
        transmit(s.find("end"))
        parts = "a b c".split(" ")
        transmit(parts.join("-")) transmit("x".join(parts)))",
     "303\ne\näe\n300\na-b-c\naxbxc\n", ""},
    // A wrong callback is the method's error, catchable; a non-library name keeps the
    // old uncatchable error.
    {"callback_errors",
     R"(explore { [1].map(fn(a, b) { return a }) } divert (e) { transmit(e) }
        explore { [1].each("f") } divert (e) { transmit(e) }
        explore { [1, "a"].sort_by(fn(x) { return x }) } divert (e) { transmit(e) }
        explore { [1].nothing() } divert (e) { transmit("caught") })",
     "List.map: the function takes 2 arguments but is called with 1\n"
     "List.each: expected a function, got String(\"f\")\n"
     "List.sort_by: can only order all numbers or all strings, got Float(1.0) and "
     "String(\"a\")\n",
     "CallMethod 'nothing': not a capsule (List([Float(1.0)]))"},
};

TEST_P(LibraryTest, Programs) { expect_programs(kPrograms); }

// Callbacks nest through the VM's frames, not the native stack: a recursion through
// `map` ends at the call-depth limit with the interpreter's error.
TEST_P(LibraryTest, RecursionThroughCallbacksStopsAtTheDepthLimit) {
  if (GetParam() == Mode::GcStress) {
    GTEST_SKIP() << "a collection per frame is quadratic here";
  }
  run(R"(system S {
           down(n) { return [n].map(fn(x) { return down(x + 1) }) }
           launch() { down(0) }
         })");
  EXPECT_NE(error.find("Call depth limit exceeded"), std::string::npos) << error;
}

TEST(MapTableTest, OrderSurvivesChurnAndCompaction) {
  MapTable t;
  for (int i = 0; i < 1000; ++i) (void)t.set(Value::number(i), Value::number(i * 2));
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 != 0) {
      EXPECT_TRUE(t.erase(Value::number(i)));
    }
  }
  (void)t.set(Value::number(3), Value::string("moved?"));  // present: keeps its place
  EXPECT_FALSE(t.erase(Value::number(1)));
  (void)t.set(Value::number(1), Value::boolean(true));  // new again: goes last
  std::vector<double> keys;
  t.for_each([&](const Value& k, const Value&) { keys.push_back(k.as_float()); });
  ASSERT_EQ(keys.size(), 335u);
  EXPECT_EQ(keys[0], 0);
  EXPECT_EQ(keys[1], 3);
  EXPECT_EQ(keys[333], 999);
  EXPECT_EQ(keys[334], 1);
  EXPECT_EQ(t.find(Value::number(3))->as_string(), "moved?");
  EXPECT_EQ(t.size(), 335u);
}

TEST(MapTableTest, KeysByValueAndKind) {
  MapTable t;
  (void)t.set(Value::number(1), Value::string("number"));
  (void)t.set(Value::string("1"), Value::string("text"));
  (void)t.set(Value::boolean(true), Value::string("bool"));
  (void)t.set(Value::number(-0.0), Value::string("zero"));
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.find(Value::number(1))->as_string(), "number");
  EXPECT_EQ(t.find(Value::string("1"))->as_string(), "text");
  EXPECT_EQ(t.find(Value::boolean(true))->as_string(), "bool");
  EXPECT_EQ(t.find(Value::number(0.0))->as_string(), "zero");
  EXPECT_EQ(t.find(Value::boolean(false)), nullptr);
  EXPECT_FALSE(MapTable::valid_key(Value::number(NAN)));
  // Many keys, deleted and set again in rounds: the index never fills with tombstones.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 200; ++i) (void)t.set(Value::string("k" + std::to_string(i)), Value());
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(t.erase(Value::string("k" + std::to_string(i))));
  }
  EXPECT_EQ(t.size(), 4u);
}

}  // namespace
}  // namespace vantorel
