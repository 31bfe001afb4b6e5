// Value rules: the language's equality, falsiness, and the debug forms of values and
// heap objects.
#include "vm/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vm/gc.hpp"

namespace vantorel {
namespace {

// values_equal treats numbers within an absolute tolerance as equal, so 0.1 + 0.2 matches 0.3,
// while 1e20 and 1e20 + 16384, two distinct doubles 16384 apart, do not. NaN and infinity are
// unequal even to themselves, values of different kinds never match, and two object values never
// match, not even with the same handle.
TEST(Values, LanguageEquality) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {Value::number(0.1 + 0.2), Value::number(0.3), true},
      {Value::number(1e20), Value::number(1e20 + 16384), false},  // the tolerance is absolute
      {Value::number(nan), Value::number(nan), false},
      {Value::number(inf), Value::number(inf), false},
      {Value::number(0.0), Value::number(-0.0), true},
      {Value::number(0), Value::boolean(false), false},
      {Value::string("1"), Value::number(1), false},
      {Value::string("ab"), Value::string("ab"), true},
      {Value::string("ab"), Value::string("aB"), false},
      {Value::boolean(true), Value::boolean(true), true},
      {Value::vacuum(), Value::vacuum(), true},
      {Value::object(3), Value::object(3), false},  // even the same handle
  };
  for (const Case& c : cases) {
    // Both values' debug forms name the failing case in the message.
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << debug_form(c.a) << " vs " << debug_form(c.b);
  }
  // Structural equality is a different thing: IEEE for floats, the index for objects.
  EXPECT_TRUE(structurally_equal(Value::object(3), Value::object(3)));
  // Under structural equality the same handle compares equal, and 0.1 + 0.2 no longer equals 0.3.
  EXPECT_FALSE(structurally_equal(Value::number(0.1 + 0.2), Value::number(0.3)));
}

// Only zero of either sign, false and Vacuum are falsy; NaN, the empty string and an object handle
// count as true.
TEST(Values, Falsiness) {
  EXPECT_TRUE(is_falsy(Value::number(0.0)));
  EXPECT_TRUE(is_falsy(Value::number(-0.0)));
  EXPECT_TRUE(is_falsy(Value::boolean(false)));
  EXPECT_TRUE(is_falsy(Value::vacuum()));
  EXPECT_FALSE(is_falsy(Value::number(std::nan(""))));
  EXPECT_FALSE(is_falsy(Value::string("")));
  EXPECT_FALSE(is_falsy(Value::object(99)));  // whether or not the slot is occupied
}

// Each form wraps the value in its kind's name; the float and string parts follow float_debug_text
// and string_debug_text, hence "3.0", "1e16" and the escaped quote and newline.
TEST(Values, DebugForms) {
  EXPECT_EQ(debug_form(Value::number(3)), "Float(3.0)");
  EXPECT_EQ(debug_form(Value::number(1e16)), "Float(1e16)");
  EXPECT_EQ(debug_form(Value::string("a\"b\n")), "String(\"a\\\"b\\n\")");
  EXPECT_EQ(debug_form(Value::boolean(false)), "Boolean(false)");
  EXPECT_EQ(debug_form(Value::vacuum()), "Vacuum");
  EXPECT_EQ(debug_form(Value::object(7)), "Object(7)");
}

TEST(Values, ObjectDebugForms) {
  ValueArray two(2);
  two[0] = Value::number(1);
  two[1] = Value::object(4);
  // A nested handle prints as Object(4), not as the object it names, since no heap is given to
  // look it up in.
  EXPECT_EQ(object_debug_form(List{two}), "List([Float(1.0), Object(4)])");
  EXPECT_EQ(object_debug_form(List{}), "List([])");
  EXPECT_EQ(object_debug_form(Reference{Value::string("r")}), "Reference(String(\"r\"))");
  // The three constructor arguments appear as ip, param_count and upvalues, in that order.
  EXPECT_EQ(object_debug_form(Closure{12, 2, two}),
            "Closure { ip: 12, param_count: 2, upvalues: [Float(1.0), Object(4)] }");
  ValueArray field(1);
  field[0] = Value::boolean(true);
  EXPECT_EQ(
      object_debug_form(Capsule{LayoutRef::make(Value::string("P"), {Value::string("on")}), field}),
      "Capsule { class_name: \"P\", fields: {\"on\": Boolean(true)} }");
  auto cls = std::make_shared<CapsuleClass>();
  cls->name = "C";
  cls->field_names = {"a"};
  cls->methods = {{"m", 3}};
  cls->method_params = {{"m", 1}};
  // A class with no parent set prints its parent as None.
  EXPECT_EQ(object_debug_form(CapsuleClassObject{cls}),
            "CapsuleClass { name: \"C\", field_names: [\"a\"], methods: {\"m\": 3}, parent: None, "
            "method_params: {\"m\": 1} }");
  // printed_form looks handle i up in the heap and prints the object it finds there, here the
  // class with its parent now printed as Some("B").
  cls->parent = "B";
  Heap heap;
  std::uint64_t i = heap.append(CapsuleClassObject{cls}, 0);
  EXPECT_EQ(printed_form(Value::object(i), heap),
            "CapsuleClass { name: \"C\", field_names: [\"a\"], methods: {\"m\": 3}, "
            "parent: Some(\"B\"), method_params: {\"m\": 1} }");
}

TEST(Values, CopiesShareStringsAndKeepTaint) {
  Value s = Value::string("shared");
  s.set_taint(1);
  Value copy = s;
  // The copy points at the same string representation and carries the taint bit along.
  EXPECT_EQ(copy.string_rep(), s.string_rep());
  EXPECT_EQ(copy.taint(), 1);
  EXPECT_EQ(copy.kind(), ValueKind::String);
  // A value leaving its program gets its own counted copy of an immortal constant.
  Value constant = Value::immortal_string("constant");
  // detached gives the value a representation of its own holding the same text, as the two checks
  // below show.
  Value out = constant.detached();
  EXPECT_NE(out.string_rep(), constant.string_rep());
  EXPECT_EQ(out.as_string(), "constant");
  // The immortal constant is released by hand once nothing reads it any more.
  Value::release_immortal(constant);
}

}  // namespace
}  // namespace vantorel
