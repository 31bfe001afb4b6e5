// Interpreter tests. Compiled programs for what a program can express; hand-assembled
// chunks for what the compiler never emits (top-level Return, bad constants, stack
// underflows, hostile counts). Every behavioural case runs three ways: with the fused
// forms of the loop, with plain instructions only, and with a collection at every
// allocation; all three must agree.
#include "vm/vm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "runtime/scheduler.hpp"
#include "services/handlers.hpp"
#include "vm_fixture.hpp"

namespace vantorel {
namespace {

using namespace test;

// Every TEST_P of VmTest below runs once per Mode, named with mode_name's suffix, so each case is
// checked with fused dispatch, with plain dispatch and with a collection at every allocation.
INSTANTIATE_TEST_SUITE_P(Modes, VmTest, testing::Values(Mode::Fused, Mode::Plain, Mode::GcStress),
                         mode_name);

// ---------------------------------------------------------------------------------------
// Programs: output and the error that ends the run


const ProgramCase kPrograms[] = {
    {"printed_forms",
     R"(transmit(3) transmit(2.5) transmit("a") transmit(true) transmit(Vacuum)
        transmit(1, 2) transmit(0.1 + 0.2) transmit(0 - 0))",
     "3\n2.5\na\ntrue\nVacuum\n2\n0.30000000000000004\n0\n", ""},
    {"equality_tolerance",
     R"(transmit(0.1 + 0.2 == 0.3) transmit(100000000000000000000 == 100000000000000016384)
        transmit(1 == "1") transmit(0 == false) transmit(Vacuum == Vacuum) transmit("a" != "a"))",
     "true\nfalse\nfalse\nfalse\ntrue\nfalse\n", ""},
    {"truthiness",
     R"(if "" { transmit("empty string") } if 0 { transmit("zero") }
        if Vacuum { transmit("vacuum") } if [] { transmit("list") }
        x = 0 * (0 - 1) if x { transmit("minus zero") })",
     "empty string\nlist\n", ""},
    {"division", R"(transmit(7 / 2) x = 0 y = 1 / (x - x + 0) transmit(y))", "3.5\n",
     "Division by zero"},
    {"recursion",
     R"(system Main {
          fib(n) { if n < 2 { return n } return fib(n - 1) + fib(n - 2) }
          launch() { transmit(fib(20)) }
        })",
     "6765\n", ""},
    {"loops_and_locals",
     R"(total = 0 i = 0
        orbit i < 10 { j = 0 orbit j <= i { total = total + j * 2 j = j + 1 } i = i + 1 }
        transmit(total) transmit(i))",
     "330\n10\n", ""},
    {"missing_arguments_read_vacuum",
     R"(system Main {
          show(a, b) { transmit(a) transmit(b) }
          launch() { f = show f(1) }
        })",
     "1\nVacuum\n", ""},
    {"locals_restored_after_calls",
     R"(system Main {
          busy(a) { x = 10 y = 20 z = 30 w = x + y + z + a return w }
          launch() {
            p = 1 q = 2
            r = busy(p) + busy(q)
            transmit(p) transmit(q) transmit(r)
          }
        })",
     "1\n2\n123\n", ""},
    {"add_of_strings_fails", R"(transmit("a" + "b"))", "",
     R"(Add: expected two numbers, got String("a") and String("b"))"},
    {"strings_cannot_be_compared", R"(x = "a" if x < "b" { transmit(1) })", "",
     R"(Less: expected two numbers, got String("a") and String("b"))"},
    {"comparison_of_a_string_local_with_a_constant", R"(x = "a" orbit x >= 3 { transmit(1) })", "",
     R"(GreaterEqual: expected two numbers, got String("a") and Float(3.0))"},
    {"increment_of_a_string_local", R"(s = "x" s = s + 1)", "",
     R"(Add: expected two numbers, got String("x") and Float(1.0))"},
    {"arithmetic_with_a_vacuum_local",
     R"(system Main { f(a, b) { return a * b } launch() { g = f transmit(g(2)) } })", "",
     "Multiply: expected two numbers, got Float(2.0) and Vacuum"},
    {"lists",
     R"(l = [1, "two", [3]] transmit(l) transmit(l[0]) transmit(l[0 - 1]) transmit(l[1.9])
        transmit([]))",
     "[Float(1.0), String(\"two\"), Object(0)]\n1\n1\ntwo\n[]\n", ""},
    {"list_index_at_length", R"(l = [1, 2] transmit(l[2]))", "", "ListGet: index 2 out of bounds"},
    {"call_of_a_string", R"(system Main { launch() { f = "go" f(1) } })", "",
     R"(Call: expected address, got String("go"))"},
    {"call_of_a_list", R"(f = [1] f())", "", "Call: heap object is not a callable"},
    {"closures_capture_copies",
     R"(count = 0
        inc = fn() { count = count + 1 return count }
        transmit(inc()) transmit(inc()) transmit(count)
        other = inc transmit(other()))",
     "1\n2\n0\n3\n", ""},
    {"closure_argument_count",
     R"(add = fn(a, b) { return a + b } transmit(add(1, 2)) add(1, 2, 3))", "3\n",
     "Closure expects 2 args, got 3"},
    {"closure_called_from_a_local_in_a_function",
     R"(system Main {
          apply(f, x) { return f(x) + f(x) }
          launch() { k = 5 g = fn(v) { return v * k } transmit(apply(g, 2)) }
        })",
     "20\n", ""},
    {"captured_values_in_arithmetic",
     R"(z = 0 s = "x"
        half = fn(a) { return a / z }
        explore { half(1) } divert (e) { transmit(e) }
        scale = fn(a) { return a * s }
        scale(2))",
     "Division by zero\n", R"(Multiply: expected two numbers, got Float(2.0) and String("x"))"},
    {"results_returned_directly",
     R"(system Main {
          one() { return 1 }
          ratio(z) { return one() / z }
          glue(a) { return one() + a }
          launch() {
            transmit(ratio(4))
            explore { ratio(0) } divert (e) { transmit(e) }
            transmit(glue(2))
            glue("x")
          }
        })",
     "0.25\nDivision by zero\n3\n", R"(Add: expected two numbers, got Float(1.0) and String("x"))"},
    {"capsules",
     R"(capsule Point { y, x }
        p = Point { x: 1, y: 2 }
        transmit(p) transmit(p.x) transmit(p.z)
        p.z = 3 transmit(p)
        capsule Empty { }
        transmit(Empty { })
        capsule Keys { a, a1 }
        transmit(Keys { a: 1, a1: 2 })
        transmit([p]))",
     "Point { x: Float(1.0), y: Float(2.0) }\n1\nVacuum\n"
     "Point { x: Float(1.0), y: Float(2.0), z: Float(3.0) }\nEmpty {  }\n"
     "Keys { a1: Float(2.0), a: Float(1.0) }\n[Object(0)]\n",
     ""},
    {"methods_inheritance_and_super",
     R"(capsule Animal {
          name
          speak() { return "..." }
          describe() { return self.speak() }
        }
        capsule Dog extends Animal {
          breed
          speak() { return "woof" }
          parent_speak() { return super.speak() }
        }
        d = Dog { name: "rex", breed: "lab" }
        transmit(d.describe()) transmit(d.parent_speak()) transmit(d.name)
        transmit(d))",
     "woof\n...\nrex\nDog { breed: String(\"lab\"), name: String(\"rex\") }\n", ""},
    {"method_counter",
     R"(capsule Counter {
          n
          bump(by) { self.n = self.n + by return self.n }
        }
        c = Counter { n: 0 } i = 0
        orbit i < 5 { c.bump(i) i = i + 1 }
        transmit(c.n))",
     "10\n", ""},
    {"method_not_found", R"(capsule A { } capsule B extends A { } b = B { } b.fly())", "",
     "No method 'fly' found on 'B' or its ancestors"},
    {"super_without_parent", R"(capsule A { m() { return super.m() } } a = A { } a.m())", "",
     "CallSuper: 'A' has no parent"},
    {"missing_method_argument_reads_vacuum",
     R"(capsule A { m(x, y) { transmit(y) return self } } a = A { } transmit(a.m(1)))",
     "Vacuum\nA {  }\n", ""},
    {"property_of_a_list", R"(l = [1] transmit(l.size))", "",
     "GetProperty 'size': not a capsule (List([Float(1.0)]))"},
    {"property_assignment_on_a_list",
     R"(capsule C { v } c = C { v: 1 } i = 0 orbit i < 3 { c.v = c.v + 1 i = i + 1 }
        transmit(c.v) l = [1] l.x = 2)",
     "4\n", "SetProperty 'x': not a capsule"},
    {"method_on_a_number", R"(x = 5 x.go())", "",
     "CallMethod 'go': receiver is not an object (Float(5.0))"},
    {"references", R"(r = ref 5 transmit(r) transmit(r == r))", "Reference(Float(5.0))\nfalse\n",
     ""},
    {"explore_catches_division",
     R"(explore { x = 1 / 0 transmit("not here") } divert (e) { transmit(e) } transmit("after"))",
     "Division by zero\nafter\n", ""},
    {"explore_does_not_catch_add", R"(explore { x = 1 + "a" } divert (e) { transmit(e) })", "",
     R"(Add: expected two numbers, got Float(1.0) and String("a"))"},
    {"explore_unwinds_calls",
     R"(system Main {
          inner(a) { b = a * 2 return b / 0 }
          middle(a) { c = 7 return inner(a) + c }
          launch() {
            keep = 3
            explore { middle(1) } divert (e) { transmit(e) }
            transmit(keep)
            transmit(middle(keep) == Vacuum)
          }
        })",
     "Division by zero\n3\n", "Division by zero"},
    {"nested_handlers",
     R"(explore {
          explore { x = 1 / 0 } divert (e) { transmit("inner") }
          y = 1 / 0
        } divert (e) { transmit("outer") })",
     "inner\nouter\n", ""},
    {"jettison_values",
     R"(explore { jettison 42 } divert (e) { transmit(e + 1) }
        explore { jettison [1, 2] } divert (e) { transmit(e) }
        explore { jettison } divert (e) { transmit(e) }
        jettison 42)",
     "43\n[Float(1.0), Float(2.0)]\nProgram jettisoned.\n", "Jettisoned: Float(42.0)"},
    {"jettison_string", R"(jettison "mission abort")", "", "mission abort"},
    {"bare_jettison", R"(jettison)", "", "Program jettisoned."},
    {"service_errors_are_caught",
     R"(explore { fs.airlock("/no/such/dir/file") } divert (e) { transmit("caught") })", "caught\n",
     ""},
    {"handler_of_a_returned_call_is_gone",
     // `risky` returns from inside its explore body. Its handler must not catch the later
     // division in the caller (which would jump into risky's divert code after risky has
     // returned): the run ends with the error instead.
     R"(system Main {
          risky() { explore { return 1 } divert (e) { transmit("stale handler") } }
          launch() { risky() transmit("between") x = 1 / 0 transmit("not reached") }
        })",
     "between\n", "Division by zero"},
    {"match_by_value_and_class",
     R"(capsule A { } capsule B extends A { }
        match 0.1 + 0.2 { 0.3 => { transmit("tolerance") } _ => { transmit("no") } }
        match B { } { A => { transmit("parent") } B => { transmit("exact") } }
        match 1 { Float => { transmit("type name") } n => { transmit(n) } }
        match "s" { "s" => { transmit("string") } }
        match Vacuum { Vacuum => { transmit("vacuum") } })",
     "tolerance\nexact\n1\nstring\nvacuum\n", ""},
    {"runaway_recursion", R"(system Main { down(n) { return down(n + 1) } launch() { down(0) } })",
     "", "Call depth limit exceeded: more than 200000 nested calls"},
    {"recursion_just_below_the_depth_limit",
     R"(system Main {
          down(n) { if n == 0 { return 0 } return down(n - 1) + 1 }
          launch() { transmit(down(199999)) }
        })",
     "199999\n", ""},
    {"repeating_super_chain",
     // C extends B extends A: B's super call on a C finds B's own method again, forever.
     R"(capsule A { m() { return 1 } }
        capsule B extends A { m() { return super.m() } }
        capsule C extends B { }
        c = C { } c.m())",
     "", "Call depth limit exceeded: more than 200000 nested calls"},
};

class VmPrograms : public VmTest {};

// Each kPrograms case is compiled, prepared by make_vm as the scheduler would prepare it, run to
// its end, and compared on both its printed output and its final error text.
TEST_P(VmTest, Programs) {
  expect_programs(kPrograms);
}

// Each list literal is built by a different kind of push: reads of a local for a, constants for b,
// and a computed value followed by reads of a string local for c.
TEST_P(VmTest, StackGrowsPastItsFirstRoom) {
  // Lists of 600 elements, pushed by every kind of push, cross the 256 entries the stack
  // starts with.
  std::string src = "x = 2 s = \"s\" a = [";
  // Gives "x, x, ..., x", 600 reads of the local.
  for (int i = 0; i < 600; ++i) src += i == 0 ? "x" : ", x";
  src += "] b = [";
  // Gives the constants 0 to 599.
  for (int i = 0; i < 600; ++i) src += (i == 0 ? "" : ", ") + std::to_string(i);
  src += "] c = [";
  // Gives "x * 2" followed by 599 reads of s.
  for (int i = 0; i < 600; ++i) src += i == 0 ? "x * 2" : ", s";
  // a[599] + b[599] is 2 + 599 = 601, c[0] is 2 * 2 = 4, and c[599] is "s".
  src += "] transmit(a[599] + b[599]) transmit(c[0]) transmit(c[599])";
  run(src);
  EXPECT_EQ(error, "");
  EXPECT_EQ(output, "601\n4\ns\n");
}

// ---------------------------------------------------------------------------------------
// Hand-assembled edge cases

TEST_P(VmTest, ReturnAtTopLevelPushesBackAndContinues) {
  Asm a;
  std::uint32_t five = a.num(5);
  std::uint32_t six = a.num(6);
  // With no call frame to return to, Return leaves 5 on the stack and execution goes on to push 6
  // and add, so the run ends with 11.
  a.op(Opcode::LoadConst, five).op(Opcode::Return).op(Opcode::LoadConst, six).op(Opcode::Add);
  Result<Value> r = run_chunk(a.done());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->as_float(), 11.0);
}

TEST_P(VmTest, EmptyStackEdges) {
  Asm a;
  // On an empty stack Drop removes nothing, Dup pushes Vacuum, and a read of the never-written
  // local slot 7 pushes Vacuum too.
  a.op(Opcode::Drop).op(Opcode::Dup).op(Opcode::LoadLocal, 7);
  Result<Value> r = run_chunk(a.done());
  ASSERT_TRUE(r.ok());
  // Only the two Vacuum values from Dup and LoadLocal remain.
  ASSERT_EQ(vm->stack().size(), 2u);
  EXPECT_TRUE(vm->stack()[0].is_vacuum());
  EXPECT_TRUE(vm->stack()[1].is_vacuum());
}

TEST_P(VmTest, StackUnderflows) {
  // Each instruction finds one value fewer than it takes: it takes what there is and fails.
  const std::pair<Opcode, int> cases[] = {
      {Opcode::Add, 1},          {Opcode::Subtract, 1},     {Opcode::Less, 1},
      {Opcode::Equal, 1},        {Opcode::ListGet, 1},      {Opcode::SetProperty, 1},
      {Opcode::StoreLocal, 0},   {Opcode::Return, 0},       {Opcode::MakeRef, 0},
      {Opcode::JumpIfFalse, 0},  {Opcode::JettisonWith, 0}, {Opcode::MatchType, 0},
      {Opcode::StoreUpvalue, 0}, {Opcode::Call, 0},         {Opcode::SystemInvoke, 0},
  };
  // The string constant "f" is both the value pushed below and the instruction's first operand, so
  // instructions that read a constant index find a valid string and fail only on the missing
  // value.
  for (const auto& [op, present] : cases) {
    SCOPED_TRACE(std::string(opcode_info(op).name));
    Asm a;
    std::uint32_t name = a.str("f");
    // present is one less than the instruction pops: one for the two-operand instructions, none
    // for the rest.
    for (int i = 0; i < present; ++i) a.op(Opcode::LoadConst, name);
    a.op(op, name);
    Result<Value> r = run_chunk(a.done());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Stack underflow");
    // Whatever values were present have been popped by the time the error is reported.
    EXPECT_TRUE(vm->stack().empty());
  }
}

// Execution starts at 2: LoadConst -5 and Call go to address 0, where "jumped" is pushed and Halt
// ends the run, so the path at 4 never runs.
TEST_P(VmTest, CallOfANegativeFloatJumpsToZero) {
  Asm a;
  std::uint32_t jumped = a.str("jumped");
  std::uint32_t target = a.num(-5);
  std::uint32_t not_jumped = a.str("not jumped");
  a.op(Opcode::LoadConst, jumped).op(Opcode::Halt);
  a.op(Opcode::LoadConst, target).op(Opcode::Call, 0);  // starts at 2
  a.op(Opcode::LoadConst, not_jumped).op(Opcode::Halt);
  Result<Value> r = run_chunk(a.done(), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_string(), "jumped");
  EXPECT_EQ(vm->frames().size(), 1u);
  // The call's frame still exists, since Halt ends the run without returning; its return address
  // is 4, the instruction after the Call at 3.
  EXPECT_EQ(vm->frames()[0].return_ip, 4u);
}

// The layout is a Jump over the closure body at 1 and 2, three constants at 3 to 5, MakeClosure at
// 6 for a two-parameter closure, then a Call passing three arguments.
TEST_P(VmTest, ClosureWithWrongCountFailsBeforeTakingArguments) {
  Asm a;
  std::uint32_t one = a.num(1);
  a.op(Opcode::Jump, 3).op(Opcode::LoadConst, one).op(Opcode::Return);
  a.op(Opcode::LoadConst, one).op(Opcode::LoadConst, one).op(Opcode::LoadConst, one);
  a.op(Opcode::MakeClosure, 1, 2, 0).op(Opcode::Call, 3);
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  // The parameter count is checked before any argument is popped.
  EXPECT_EQ(r.error(), "Closure expects 2 args, got 3");
  EXPECT_EQ(vm->stack().size(), 3u);  // the callee is gone, the arguments are not
}

// A count of 1e18 with nothing beneath it fails as an ordinary underflow rather than by exhausting
// memory.
TEST_P(VmTest, HostileCountsDoNotReserve) {
  Asm a;
  std::uint32_t huge = a.num(1e18);
  a.op(Opcode::LoadConst, huge).op(Opcode::MakeList);
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Stack underflow");

  Asm b;
  std::uint32_t s = b.str("n");
  // A count that is not a number is rejected with its debug form.
  b.op(Opcode::LoadConst, s).op(Opcode::MakeList);
  r = run_chunk(b.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(MakeList: count must be Float, got String("n"))");

  // A local slot far beyond the limit: an error, not a 64 GB local area.
  Asm c;
  std::uint32_t one = c.num(1);
  // 0xFFFFFFF0 is 4294967280, far above the limit of 16777216 slots, which is 2 to the 24th.
  c.op(Opcode::LoadConst, one).op(Opcode::StoreLocal, 0xFFFFFFF0u);
  r = run_chunk(c.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Local slot 4294967280 is beyond the limit of 16777216 local slots");

  Asm d;
  one = d.num(1);
  // One value under a Call that claims 4294967295 arguments is reported as an underflow as well.
  d.op(Opcode::LoadConst, one).op(Opcode::Call, 0xFFFFFFFFu);
  r = run_chunk(d.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Stack underflow");
}

TEST_P(VmTest, ExploreBlocksPushedForeverHitTheLimit) {
  Asm a;
  // PushExplore at 0 installs a handler and Jump 0 goes straight back, so handlers pile up, one
  // per pass, with none removed.
  a.op(Opcode::PushExplore, 0).op(Opcode::Jump, 0);
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  // The limit error ends the run; it is not diverted to any of the handlers already installed.
  EXPECT_EQ(r.error(), "Explore limit exceeded: more than 1048576 active explore blocks");
  // The list holds exactly the limit; the push that would pass it is the one that fails.
  EXPECT_EQ(vm->explore_handlers().size(), kMaxExploreHandlers);
}

TEST_P(VmTest, ListGetErrors) {
  struct Case {
    double index;
    bool index_is_string;
    const char* error;
  };
  // Index -1 counts from the end and reads the last 7; 3 equals the length and is out of bounds; a
  // string index is a type error.
  const Case cases[] = {
      {-1, false, ""},
      {3, false, "ListGet: index 3 out of bounds"},
      {0, true, R"(ListGet: index must be Float, got String("i"))"},
  };
  for (const Case& c : cases) {
    Asm a;
    std::uint32_t e = a.num(7);
    std::uint32_t n = a.num(3);
    std::uint32_t idx = c.index_is_string ? a.str("i") : a.num(c.index);
    a.op(Opcode::LoadConst, e).op(Opcode::LoadConst, e).op(Opcode::LoadConst, e);
    // MakeList takes its count, 3, from the top of the stack and the three 7s beneath it.
    a.op(Opcode::LoadConst, n).op(Opcode::MakeList).op(Opcode::LoadConst, idx).op(Opcode::ListGet);
    Result<Value> r = run_chunk(a.done());
    // An empty error text marks the case that must succeed.
    if (c.error[0] == '\0') {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->as_float(), 7.0);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  Asm a;
  std::uint32_t zero = a.num(0);
  std::uint32_t s = a.str("x");
  // A string where the list belongs is reported with its debug form.
  a.op(Opcode::LoadConst, s).op(Opcode::LoadConst, zero).op(Opcode::ListGet);
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(ListGet: expected list, got String("x"))");
  Asm b;
  zero = b.num(0);
  // A heap object of the wrong kind, here a Reference, gets the shorter "not a list" message.
  b.op(Opcode::LoadConst, zero).op(Opcode::MakeRef).op(Opcode::LoadConst, zero);
  b.op(Opcode::ListGet);
  r = run_chunk(b.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ListGet: not a list");
}

TEST_P(VmTest, ConstantErrors) {
  Asm a;
  // Indexes 0 to 4 are filled with numbers so that 1.5 lands at index 5.
  for (int i = 0; i < 5; ++i) a.num(i);
  std::uint32_t five = a.num(1.5);  // index 5
  // GetProperty needs its name as a string constant; index 5 holds a number, reported as
  // Some(Float(1.5)).
  a.op(Opcode::LoadConst, 0).op(Opcode::GetProperty, five);
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Expected string constant at 5, got Some(Float(1.5))");

  Asm b;
  b.num(0);
  // Index 1000 lies beyond the one-entry pool and is reported as None.
  b.op(Opcode::LoadConst, 0).op(Opcode::MakeCapsule, 1000);
  r = run_chunk(b.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Expected string constant at 1000, got None");

  Asm c;
  // LoadConst on a chunk with no constants at all.
  c.op(Opcode::LoadConst, 3);
  r = run_chunk(c.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Bad constant index 3");

  Asm d;
  d.num(1);
  // MatchConst checks its index against the one-entry pool before comparing anything.
  d.op(Opcode::LoadConst, 0).op(Opcode::MatchConst, 9);
  r = run_chunk(d.done());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "MatchConst: bad const 9");
}

TEST_P(VmTest, DivisionEdges) {
  struct Case {
    double left, right;
    const char* error;
  };
  const Case cases[] = {
      {1, 0, "Division by zero"}, {1, -0.0, "Division by zero"}, {1, std::nan(""), ""}, {1, 4, ""}};
  for (const Case& c : cases) {
    Asm a;
    std::uint32_t l = a.num(c.left);
    std::uint32_t r = a.num(c.right);
    // Both as plain stack operands and as a local divided by a constant.
    a.op(Opcode::LoadConst, l).op(Opcode::StoreLocal, 0);
    // The left operand is read back from local 0 and divided by a constant.
    a.op(Opcode::LoadLocal, 0).op(Opcode::LoadConst, r).op(Opcode::Divide);
    Result<Value> res = run_chunk(a.done());
    if (c.error[0] != '\0') {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error(), c.error);
    } else if (std::isnan(c.right)) {
      ASSERT_TRUE(res.ok());
      // NaN never equals itself, so the quotient is checked with isnan instead.
      EXPECT_TRUE(std::isnan(res->as_float()));
    } else {
      ASSERT_TRUE(res.ok());
      EXPECT_EQ(res->as_float(), 0.25);
    }
  }
}

// No set_scheduler call is made, so each actor instruction fails with its own message, the SpawnFn
// one ending with a period.
TEST_P(VmTest, ActorInstructionsWithoutScheduler) {
  const std::pair<Opcode, const char*> cases[] = {
      {Opcode::Receive, "receive: no scheduler attached"},
      {Opcode::Send, "send: no scheduler attached"},
      {Opcode::SpawnFn, "spawn: no scheduler attached."},
  };
  for (const auto& [op, text] : cases) {
    Asm a;
    a.str("f");
    // Two copies of the string constant are pushed, enough for any of the three instructions'
    // operands.
    a.op(Opcode::LoadConst, 0).op(Opcode::LoadConst, 0).op(op, 0, 0);
    Result<Value> r = run_chunk(a.done());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

TEST_P(VmTest, ReceiveWaitsAndRunsAgain) {
  // A handle with a mailbox of its own; a send to its own pid needs nothing else.
  SchedulerHandle handle;
  // pid 1 is also the number the program below sends to, so its Send lands in this same mailbox.
  handle.pid = 1;
  handle.mailbox = std::make_shared<Mailbox>();
  // The function tables are empty; the program spawns nothing.
  handle.function_addresses = std::make_shared<const FunctionTable>();
  handle.function_arities = std::make_shared<const FunctionTable>();
  handle.ops = &scheduler_actor_ops();

  Asm a;
  std::uint32_t one = a.num(1);
  std::uint32_t hello = a.str("hello");
  // The layout is Receive at 0, the constants 1 and "hello", Send at 3, Drop at 4, a second
  // Receive at 5 and Halt at 6.
  a.op(Opcode::Receive).op(Opcode::LoadConst, one).op(Opcode::LoadConst, hello);
  // Drop discards the value Send leaves, so the final stack holds only the two received messages.
  a.op(Opcode::Send).op(Opcode::Drop).op(Opcode::Receive).op(Opcode::Halt);
  vm = std::make_unique<VM>(a.done());
  vm->install_services(&service_table());
  vm->set_debug_options(options());
  vm->set_scheduler(handle);
  Result<VMOutcome> first = vm->run_to_yield();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, VMOutcome::Yielded);
  // With the mailbox empty, Receive yields without advancing, so the next run retries it.
  EXPECT_EQ(vm->ip(), 0u);  // the same Receive runs again
  Result<MessagePayload> message = MessagePayload::from_value(Value::number(7));
  ASSERT_TRUE(message.ok());
  {
    // The queue is pushed under the mailbox's own mutex.
    std::lock_guard<std::mutex> lock(handle.mailbox->mutex);
    handle.mailbox->queue.push(std::move(*message));
  }
  // The first Receive now takes 7, Send puts "hello" into the same mailbox, and the second Receive
  // takes it before Halt.
  Result<VMOutcome> second = vm->run_to_yield();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, VMOutcome::Halted);
  // 7 came in; the program sent itself "hello" and received it.
  ASSERT_EQ(vm->stack().size(), 2u);
  EXPECT_EQ(vm->stack()[0].as_float(), 7.0);
  EXPECT_EQ(vm->stack()[1].as_string(), "hello");
}

TEST(VmServices, AVmWithoutServicesRunsNoneAndCanCatchTheError) {
  // Nothing installed: the call fails with the service's own name, inside an explore body
  // like any service error.
  Asm a;
  std::uint32_t text = a.str("x");
  // The layout is PushExplore with divert code at 4, the argument at 1, SystemInvoke for Transmit
  // at 2, Halt at 3 and the divert Halt at 4.
  a.op(Opcode::PushExplore, 4).op(Opcode::LoadConst, text);
  a.op(Opcode::SystemInvoke, static_cast<std::uint32_t>(SysCall::Transmit)).op(Opcode::Halt);
  a.op(Opcode::Halt);  // 4: divert code
  // Built without install_services or debug options; as a plain TEST it runs once, outside the
  // three modes.
  VM vm(a.done());
  std::string output;
  vm.capture_output(&output);
  Result<Value> r = vm.run_sync();
  ASSERT_TRUE(r.ok()) << r.error();
  // An ip of 5 is one past the divert code's Halt, so the failure was diverted to 4.
  EXPECT_EQ(vm.ip(), 5u);
  ASSERT_TRUE(r->is_string());
  // The divert leaves the error text on the stack, and run_sync returns it as the result.
  EXPECT_EQ(r->as_string(), "transmit: this service is not available in this build");
  EXPECT_EQ(output, "");
}

TEST_P(VmTest, EveryServiceSelectorAnswers) {
  // Inside an explore body, so that a service that fails diverts (to address 4) instead
  // of ending the run: every selector either pushes one result or fails with a message.
  for (std::uint32_t s = 0; s < kSysCallCount; ++s) {
    SCOPED_TRACE(s);
    Asm a;
    // Every selector gets the same path string as its one argument.
    std::uint32_t v = a.str("/no/such/dir/x");
    a.op(Opcode::PushExplore, 4).op(Opcode::LoadConst, v).op(Opcode::SystemInvoke, s);
    a.op(Opcode::Halt);
    a.op(Opcode::Halt);  // 4: divert code
    Result<Value> r = run_chunk(a.done());
    ASSERT_TRUE(r.ok());
    // An ip of 5 means the service failed and the run halted in the divert code; otherwise it
    // halted at 3 with the service's own result.
    if (vm->ip() == 5) {
      ASSERT_TRUE(r->is_string());
      EXPECT_FALSE(r->as_string().empty());
    }
    if (s == static_cast<std::uint32_t>(SysCall::Transmit)) {
      // run_chunk clears output for each selector, so this sees only Transmit's line.
      EXPECT_EQ(output, "/no/such/dir/x\n");
    }
  }
}

TEST_P(VmTest, UnknownServiceSelector) {
  Asm a;
  a.op(Opcode::SystemInvoke, 256);  // would wrap to Transmit in a byte
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  // The selector is checked against the full 32-bit operand and reported with it.
  EXPECT_EQ(r.error(), "SystemInvoke: unknown service selector 256");
}

TEST_P(VmTest, UnknownInstruction) {
  Asm a;
  a.op(static_cast<Opcode>(200));
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  // An opcode value outside the instruction set ends the run with its number.
  EXPECT_EQ(r.error(), "Unknown instruction 200");
}

TEST_P(VmTest, StaleHandles) {
  Asm a;
  std::uint32_t zero = a.num(0);
  a.op(Opcode::LoadConst, zero).op(Opcode::ListGet);
  vm = std::make_unique<VM>(a.done());
  vm->install_services(&service_table());
  vm->set_debug_options(options());
  // Nothing roots the new list, so the collection below frees it; its handle is 0, as the final
  // error text shows.
  std::uint64_t index = vm->alloc(List{ValueArray(2)}, 2);
  vm->gc_collect();
  EXPECT_EQ(vm->heap().get(index), nullptr);
  // A freed handle still prints in its plain Object form.
  EXPECT_EQ(printed_form(Value::object(index), vm->heap()), "Object(0)");
  // A new object goes after the freed slot, never into it.
  EXPECT_EQ(vm->alloc(Reference{Value()}, 1), index + 1);
  // The stale handle sits under the 0 that LoadConst pushes, in the place ListGet reads its list
  // from.
  vm->push(Value::object(index));
  Result<Value> r = vm->run_sync();
  ASSERT_FALSE(r.ok());
  // ListGet finds the slot empty and names the handle.
  EXPECT_EQ(r.error(), "ListGet: bad heap idx 0");
}

// ---------------------------------------------------------------------------------------
// Taint bits: through locals and Add only

TEST_P(VmTest, TaintTravelsThroughLocalsAndAddOnly) {
  // Add keeps taint with the tainted operand on either side, while Subtract, Multiply and Less
  // drop it. LoadLocal of a tainted slot is tainted but a Dup of it is not, and a store keeps the
  // taint of what it stores.
  Asm a;
  std::uint32_t two = a.num(2);
  // local 0 = tainted input; then, on the stack:
  a.op(Opcode::StoreLocal, 0);                                                   // 0
  a.op(Opcode::LoadLocal, 0).op(Opcode::LoadConst, two).op(Opcode::Add);         // [0] tainted
  a.op(Opcode::LoadLocal, 0).op(Opcode::LoadConst, two).op(Opcode::Subtract);    // [1] clean
  a.op(Opcode::LoadLocal, 0).op(Opcode::Dup);                                    // [2] t, [3] clean
  // Even two tainted operands give an untainted product.
  a.op(Opcode::LoadLocal, 0).op(Opcode::LoadLocal, 0).op(Opcode::Multiply);      // [4] clean
  a.op(Opcode::LoadConst, two).op(Opcode::LoadLocal, 0).op(Opcode::Add);         // [5] tainted
  a.op(Opcode::LoadLocal, 0).op(Opcode::LoadConst, two).op(Opcode::Add);         // local 1 =
  a.op(Opcode::StoreLocal, 1);                                                   //  tainted
  a.op(Opcode::LoadLocal, 0).op(Opcode::LoadConst, two).op(Opcode::Add);         // local 0 +=
  a.op(Opcode::StoreLocal, 0);                                                   //  tainted
  a.op(Opcode::LoadLocal, 1);                                                    // [6] tainted
  a.op(Opcode::LoadLocal, 0).op(Opcode::LoadConst, two).op(Opcode::Less);        // [7] clean
  // MatchBind copies the top value into a local without popping it, so [7] and [8] stay, and
  // locals 2 and 3 take their taint, clean and tainted.
  a.op(Opcode::MatchBind, 2).op(Opcode::LoadLocal, 0).op(Opcode::MatchBind, 3);  // [8] t
  a.op(Opcode::Halt);
  vm = std::make_unique<VM>(a.done());
  vm->install_services(&service_table());
  vm->set_debug_options(options());
  // The run starts with a tainted 1 on the stack, which the first StoreLocal puts into local 0.
  vm->push_tainted(Value::number(1), true);
  ASSERT_TRUE(vm->run_sync().ok());
  std::vector<int> taints;
  for (const Value& v : vm->stack()) taints.push_back(v.taint());
  // Nine stack entries, [0] through [8], in push order.
  EXPECT_EQ(taints, (std::vector<int>{1, 0, 1, 0, 0, 1, 1, 0, 1}));
  std::vector<int> local_taints;
  for (const Value& v : vm->locals()) local_taints.push_back(v.taint());
  EXPECT_EQ(local_taints, (std::vector<int>{1, 1, 0, 1}));
  // Local 0 was replaced by its old value plus 2: 1 + 2 = 3.
  EXPECT_EQ(vm->locals()[0].as_float(), 3.0);
}

TEST_P(VmTest, CallArgumentsAndReturnedValuesLoseTaint) {
  Asm a;
  std::uint32_t fn = a.num(4);
  // The caller pushes local 0 and the address 4, calls with one argument and halts at 3; the
  // callee at 4 copies its argument through its local 1 and returns it.
  a.op(Opcode::LoadLocal, 0).op(Opcode::LoadConst, fn).op(Opcode::Call, 1).op(Opcode::Halt);
  a.op(Opcode::LoadLocal, 0).op(Opcode::StoreLocal, 1).op(Opcode::LoadLocal, 1);  // at 4
  a.op(Opcode::Return);
  vm = std::make_unique<VM>(a.done());
  vm->install_services(&service_table());
  vm->set_debug_options(options());
  // Local 0 of the top level holds a tainted 1 before the run.
  ASSERT_TRUE(vm->store_local_tainted(0, Value::number(1), true).ok());
  ASSERT_TRUE(vm->run_sync().ok());
  ASSERT_EQ(vm->stack().size(), 1u);
  // The returned value reaches the caller's stack without taint.
  EXPECT_EQ(vm->stack()[0].taint(), 0);
  // After the return the top-level locals are back in view, with local 0 still tainted.
  EXPECT_EQ(vm->locals()[0].taint(), 1);
  // The returned Float is still on the stack; pop_string rejects it with its debug form.
  Result<VM::PoppedString> wrong = vm->pop_string();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Expected string, got Float(1.0)");
  vm->push_external_string(Value::string("outside"));
  Result<VM::PoppedString> s = vm->pop_string();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->text, "outside");
  // A string pushed from outside comes back flagged as tainted.
  EXPECT_TRUE(s->tainted);
}

// ---------------------------------------------------------------------------------------
// Classes

TEST_P(VmTest, ClassRegistration) {
  Asm a;
  std::uint32_t b_name = a.str("B");
  std::uint32_t a_name = a.str("A");
  // A Vacuum parent operand registers a class without a parent.
  std::uint32_t no_parent = a.k(Value());
  std::uint32_t b_fields = a.str("z");
  std::uint32_t a_fields = a.str("x,y");
  std::uint32_t none = a.str("");
  // Entries read as name:address:parameters; the table ends up with three entries, where "odd" has
  // an unreadable address recorded as 0 and the four-part "m2" records 0 parameters.
  std::uint32_t methods = a.str("m:7:2,broken:1,odd:x:y,m2:9:1:extra");
  // B names A as parent before A exists: B gets only its own field.
  a.op(Opcode::RegisterClass, b_name, a_name, b_fields, none);
  a.op(Opcode::RegisterClass, a_name, no_parent, a_fields, methods);
  Result<Value> r = run_chunk(a.done());
  ASSERT_TRUE(r.ok()) << r.error();
  FieldNameMap fields = vm->capsule_field_names();
  EXPECT_EQ(fields["B"], (std::vector<std::string>{"z"}));
  EXPECT_EQ(fields["A"], (std::vector<std::string>{"x", "y"}));
  const ClassDesc& desc = vm->class_registry().at("A");
  EXPECT_FALSE(desc.parent.has_value());
  EXPECT_EQ(desc.methods.size(), 3u);
  EXPECT_EQ(desc.methods.at("m"), 7u);
  EXPECT_EQ(desc.method_params.at("m"), 2u);
  EXPECT_EQ(desc.methods.at("odd"), 0u);  // an address that does not read is 0
  EXPECT_EQ(desc.method_params.at("m2"), 0u);
  // B's parent name is kept even though A did not exist yet when B was registered.
  EXPECT_EQ(vm->class_registry().at("B").parent, std::optional<std::string>("A"));

  // Registering again replaces; a subclass registered now inherits the new list.
  Asm c;
  std::uint32_t n = c.str("A");
  std::uint32_t p = c.k(Value());
  std::uint32_t f1 = c.str("x");
  std::uint32_t f2 = c.str("q,q");
  std::uint32_t e = c.str("");
  std::uint32_t sub = c.str("S");
  std::uint32_t s_fields = c.str("w");
  // The second registration of A replaces the first; its list "q,q" keeps the duplicate name.
  c.op(Opcode::RegisterClass, n, p, f1, e).op(Opcode::RegisterClass, n, p, f2, e);
  c.op(Opcode::RegisterClass, sub, n, s_fields, e);
  r = run_chunk(c.done());
  ASSERT_TRUE(r.ok());
  fields = vm->capsule_field_names();
  EXPECT_EQ(fields["A"], (std::vector<std::string>{"q", "q"}));
  // S, registered after the replacement, gets A's current fields followed by its own.
  EXPECT_EQ(fields["S"], (std::vector<std::string>{"q", "q", "w"}));
}

TEST_P(VmTest, CapsuleConstruction) {
  Asm a;
  std::uint32_t name = a.str("P");
  std::uint32_t parent = a.k(Value());
  std::uint32_t fields = a.str("a,b,a");
  std::uint32_t none = a.str("");
  std::uint32_t one = a.num(1), two = a.num(2), three = a.num(3);
  std::uint32_t ghost = a.str("Ghost");
  // P's field list names a twice: a, b, a.
  a.op(Opcode::RegisterClass, name, parent, fields, none);
  a.op(Opcode::LoadConst, one).op(Opcode::LoadConst, two).op(Opcode::LoadConst, three);
  // MakeCapsule pops one value per listed name, giving 1 to a, 2 to b and 3 to a again;
  // SystemInvoke 0 prints the capsule and leaves Vacuum on the stack.
  a.op(Opcode::MakeCapsule, name).op(Opcode::SystemInvoke, 0);
  // An unregistered class pops nothing and has no fields.
  a.op(Opcode::LoadConst, one).op(Opcode::MakeCapsule, ghost).op(Opcode::SystemInvoke, 0);
  Result<Value> r = run_chunk(a.done());
  ASSERT_TRUE(r.ok()) << r.error();
  // A name listed twice keeps the later value; the weight counts all three.
  EXPECT_EQ(output, "P { a: Float(3.0), b: Float(2.0) }\nGhost {  }\n");
  EXPECT_EQ(vm->stack().size(), 3u);  // Vacuum, the 1 under Ghost, Vacuum
  if (GetParam() != Mode::GcStress) {
    EXPECT_EQ(vm->bytes_allocated(), 3u);  // three names, then none
  }
}

TEST_P(VmTest, WideCapsuleBuildsItsFieldTableInLinearTime) {
  // 100,000 fields, the last of the parent's named again by the child: the field table
  // once compared every name with every earlier one and took tens of seconds here.
  constexpr int kFields = 100000;
  std::string src = "capsule Wide { ";
  // Builds the field list "f0, f1, ..., f99999".
  for (int i = 0; i < kFields; ++i) src += (i ? ", f" : "f") + std::to_string(i);
  // Wider names f99999 again and adds g.
  src += " }\ncapsule Wider extends Wide { f" + std::to_string(kFields - 1) + ", g }\n";
  src += "w = Wider { ";
  // Field fi is given the value i.
  for (int i = 0; i < kFields; ++i)
    src += "f" + std::to_string(i) + ": " + std::to_string(i) + ", ";
  src += "g: \"g\" }\ntransmit(w.f0) transmit(w.f77777) transmit(w.f" +
         std::to_string(kFields - 1) + ") transmit(w.g)";
  run(src);
  EXPECT_EQ(error, "");
  // f99999, listed by both classes, still reads the single value 99999.
  EXPECT_EQ(output, "0\n77777\n99999\ng\n");
}

TEST_P(VmTest, ClassPrePassStepsOverLoopsAndEnds) {
  Asm a;
  std::uint32_t n1 = a.str("First");
  std::uint32_t n2 = a.str("Second");
  std::uint32_t p = a.k(Value());
  std::uint32_t e = a.str("");
  a.op(Opcode::RegisterClass, n1, p, e, e);  // 0
  a.op(Opcode::Jump, 3);                     // 1: over a body
  a.op(Opcode::Halt);                        // 2
  a.op(Opcode::Jump, 0);                     // 3: a loop back to the start
  a.op(Opcode::Jump, 4);                     // 4: a jump to itself
  a.op(Opcode::RegisterClass, n2, p, e, e);  // 5
  a.op(Opcode::Halt);
  VM boot(a.done());
  // The pre-pass registers both classes, so neither the jump back to 0 nor the jump to itself at 4
  // keeps it from reaching the class at 5.
  Result<void> r = boot.run_class_prelude();
  ASSERT_TRUE(r.ok());
  // The pre-pass leaves ip at 0, so a real run would still start at the beginning.
  EXPECT_EQ(boot.ip(), 0u);
  EXPECT_EQ(boot.class_registry().size(), 2u);
}

TEST_P(VmTest, CyclicParentChainEndsTheMethodWalk) {
  Asm a;
  std::uint32_t an = a.str("A");
  std::uint32_t bn = a.str("B");
  std::uint32_t e = a.str("");
  std::uint32_t m = a.str("missing");
  // A's parent is B and B's parent is A, a cycle.
  a.op(Opcode::RegisterClass, an, bn, e, e).op(Opcode::RegisterClass, bn, an, e, e);
  // MakeCapsule of A, whose field list is empty, pops nothing; CallMethod then searches for
  // "missing".
  a.op(Opcode::MakeCapsule, an).op(Opcode::CallMethod, m, 0);
  Result<Value> r = run_chunk(a.done());
  ASSERT_FALSE(r.ok());
  // The search over the cycle ends and reports the method as not found.
  EXPECT_EQ(r.error(), "No method 'missing' found on 'A' or its ancestors");
}

TEST_P(VmTest, SnapshotsCarryClassesAndCopiedHeaps) {
  run(R"(capsule Box { v } b = Box { v: 1 } transmit(b))");
  ASSERT_EQ(error, "");
  // The snapshot holds the registered classes, their field names and a heap; other shares the
  // chunk but gets these only through the install calls.
  ClassDataSnapshot snap = vm->snapshot_class_data();
  VM other(vm->chunk_arc());
  other.install_class_data(snap.classes, snap.field_names);
  other.install_heap(std::move(snap.heap));
  EXPECT_EQ(other.class_registry().count("Box"), 1u);
  // The installed heap carries the same allocation count.
  EXPECT_EQ(other.bytes_allocated(), vm->bytes_allocated());
  // The copy is independent: changing it leaves the original alone.
  auto& capsule = std::get<Capsule>(other.heap().get(0)->data);
  // set_field replaces an existing field and adds an unknown one.
  capsule.set_field(Value::string("v"), Value::number(2));
  capsule.set_field(Value::string("extra"), Value::number(3));
  // The original VM's Box at handle 0 still has only v = 1.
  EXPECT_EQ(printed_form(Value::object(0), vm->heap()), "Box { v: Float(1.0) }");
  EXPECT_EQ(printed_form(Value::object(0), other.heap()),
            "Box { extra: Float(3.0), v: Float(2.0) }");
}

// ---------------------------------------------------------------------------------------
// Limits for untrusted runs (the fuzzers)

TEST_P(VmTest, LimitsEndRunsThatWouldNotEnd) {
  // Each endless case must be stopped by the limit it runs into, and "finishes" must complete
  // inside the same limits.
  struct Case {
    const char* name;
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"endless_loop", "orbit true { }", "Step budget spent"},
      {"endless_recursion", "system S { f() { return f() } } f()", "Step budget spent"},
      {"branching_recursion", "system S { f(n) { f(n) return f(n) } } f(1)", "Step budget spent"},
      {"endless_method", "capsule C { m() { return self.m() } } C { }.m()", "Step budget spent"},
      {"endless_closure", "w = fn(h) { return h(h) } w(w)", "Step budget spent"},
      {"growing_heap",
       "keep = [] orbit true { keep = [keep, keep, keep, keep, keep, keep, keep, keep] }",
       "Heap limit exceeded"},
      {"endless_output", "orbit true { transmit(\"line\") }", "Output limit exceeded"},
      {"finishes", "i = 0 orbit i < 100 { i = i + 1 } transmit(i)", ""},
  };
  // The limits are built on options(), so the mode's dispatch and collection settings still apply
  // when they replace the options make_vm set.
  VM::DebugOptions limits = options();
  limits.step_budget = 5000;
  limits.heap_limit = 2000;
  limits.output_limit = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output.clear();
    vm = make_vm(compile_source(c.source));
    vm->set_debug_options(limits);
    // run_to_yield returns the limit's message as its error; a finished run returns ok and
    // compares as "".
    Result<VMOutcome> r = vm->run_to_yield();
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
  }
  // Each case clears output, so only the last case, "finishes", is left, having counted to 100.
  EXPECT_EQ(output, "100\n");

  // Loops the compiler never writes but a damaged blob can hold: a conditional jump
  // back (also where it would be fused with the comparison before it), and an error
  // handler placed before the `PushExplore` that installs it.
  const std::function<void(Asm&)> loops[] = {
      [](Asm& a) {
        // After the leading zero at 0, false is loaded at 1 and JumpIfFalse always jumps back to
        // 0.
        std::uint32_t no = a.k(Value::boolean(false));
        a.op(Opcode::LoadConst, no).op(Opcode::JumpIfFalse, 0);
      },
      [](Asm& a) {
        std::uint32_t zero = a.num(0), one = a.num(1);
        a.op(Opcode::LoadConst, zero).op(Opcode::LoadConst, one);
        // Loaded at 1 and 2, 0 > 1 is false, so JumpIfFalse returns to 1, the comparison's first
        // load.
        a.op(Opcode::Greater).op(Opcode::JumpIfFalse, 1);
      },
      [](Asm& a) {
        std::uint32_t text = a.str("again");
        // PushExplore names address 0 as its divert code; JettisonWith then diverts there, before
        // the PushExplore, which runs again.
        a.op(Opcode::PushExplore, 0).op(Opcode::LoadConst, text).op(Opcode::JettisonWith);
      },
  };
  for (std::size_t i = 0; i < std::size(loops); ++i) {
    SCOPED_TRACE("hand-written loop " + std::to_string(i));
    Asm a;
    std::uint32_t zero = a.num(0);
    // Each loop is placed after a zero at address 0, which fixes the jump targets written above.
    a.op(Opcode::LoadConst, zero);
    loops[i](a);
    // Never reached; only the step budget ends these runs.
    a.op(Opcode::Halt);
    vm = make_vm(a.done());
    vm->set_debug_options(limits);
    Result<VMOutcome> r = vm->run_to_yield();
    EXPECT_EQ(r.ok() ? "" : r.error(), "Step budget spent");
  }
}

// ---------------------------------------------------------------------------------------
// Collection

TEST_P(VmTest, RunningClosureAndReceiverSurviveCollections) {
  // Neither the closure nor the capsule is held by anything but the running call: the
  // closure by its frame, the capsule by slot 0 of its method. Both allocate enough to
  // collect several times before reading their captured value and their field.
  run(R"(capsule Box {
          v
          churn() {
            i = 0 orbit i < 120000 { junk = [i, i, i, i, i, i, i, i, i, i] i = i + 1 }
            return self.v
          }
        }
        k = [7]
        transmit(fn() {
          i = 0 orbit i < 120000 { junk = [i, i, i, i, i, i, i, i, i, i] i = i + 1 }
          return k
        }())
        transmit(Box { v: [8] }.churn()))");
  EXPECT_EQ(error, "");
  // The closure's captured list prints first, after its loop has allocated enough to collect.
  EXPECT_EQ(output.substr(0, 12), "[Float(7.0)]");
  // The capsule's field, read through self after its own loop, still holds its list.
  EXPECT_NE(output.find("[Float(8.0)]"), std::string::npos);
  if (GetParam() != Mode::GcStress) {
    // Outside GcStress the junk lists must force at least one ordinary collection while the
    // closure and the capsule are live.
    EXPECT_GT(vm->collections(), 0u);
  }
}

}  // namespace
}  // namespace vantorel
