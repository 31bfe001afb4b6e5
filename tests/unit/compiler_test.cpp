// Code generation: the layout of the emitted instructions (systems, launch bodies,
// capsules, control flow, closures, service calls), function-address resolution, the
// prelude, and every compile error. Programs are parsed from source so the cases read
// like the programs users write; expectations are instruction listings in which a
// constant operand is shown as the constant itself.
#include "front/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "services/handlers.hpp"
#include "support/text.hpp"
#include "vm/service_catalogue.hpp"
#include "vm/vm.hpp"

namespace vantorel {
namespace {

// Lexing and parsing failures are recorded as test failures, and an empty Program is returned so
// the caller can go on and report its own mismatch.
Program parse_source(const std::string& source) {
  auto lexed = tokenize(source);
  EXPECT_TRUE(std::holds_alternative<std::vector<Token>>(lexed)) << source;
  if (!std::holds_alternative<std::vector<Token>>(lexed)) return Program{};
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto parsed = parser.parse();
  EXPECT_TRUE(parsed.ok()) << source << "\n" << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? std::move(parsed).value() : Program{};
}

// Besides compiling, checks that no constant still holds kUnresolvedAddress, the value a function
// address keeps until it is resolved.
CompiledProgram compile_ok(const std::string& source, MergedChamber prelude = {}) {
  Program program = parse_source(source);
  auto compiled = Compiler().with_prelude(std::move(prelude)).compile(program);
  EXPECT_TRUE(compiled.ok()) << source << "\n" << (compiled.ok() ? "" : compiled.error());
  if (!compiled.ok()) return CompiledProgram{};
  for (const Value& v : compiled->chunk.constants) {
    EXPECT_FALSE(v.is_float() && v.as_float() == kUnresolvedAddress) << source;
  }
  return std::move(compiled).value();
}

// Returns "<compiled>" on success, so a case expecting an error shows the unexpected success in
// its mismatch message.
std::string compile_error(const std::string& source, MergedChamber prelude = {}) {
  Program program = parse_source(source);
  auto compiled = Compiler().with_prelude(std::move(prelude)).compile(program);
  return compiled.ok() ? "<compiled>" : compiled.error();
}

std::string constant_text(const Chunk& chunk, std::uint32_t index) {
  if (index >= chunk.constants.size()) return "<none>";
  const Value& v = chunk.constants[index];
  switch (v.kind()) {
    case ValueKind::Float: return float_debug_text(v.as_float());
    case ValueKind::String: return string_debug_text(v.as_string());
    case ValueKind::Boolean: return v.as_bool() ? "true" : "false";
    case ValueKind::Vacuum: return "Vacuum";
    case ValueKind::Object: return "Object";
  }
  // Reached only for a kind the switch does not list.
  return "?";
}

// Each operand is printed by the kind the opcode table gives it: a constant as its value, a
// selector as the service name, anything else as its number. So "MakeClosure 11 1 2" shows a raw
// address.
std::string instr_text(const Chunk& chunk, const Instr& instr) {
  const OpcodeInfo& info = opcode_info(instr.op);
  std::string out(info.name);
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    out += ' ';
    switch (info.operands[i]) {
      case OperandKind::Constant: out += constant_text(chunk, instr.operand(i)); break;
      case OperandKind::Selector:
        out += sys_call_name(static_cast<SysCall>(instr.operand(i)));
        break;
      default: out += std::to_string(instr.operand(i)); break;
    }
  }
  return out;
}

// One line per instruction, so a line's index is its code address and tests can index a listing by
// address.
std::vector<std::string> listing(const Chunk& chunk) {
  std::vector<std::string> out;
  for (const Instr& instr : chunk.code) out.push_back(instr_text(chunk, instr));
  return out;
}

std::vector<std::string> listing_of(const std::string& source) {
  return listing(compile_ok(source).chunk);
}

// Counts the instructions in chunk that use opcode op.
std::size_t count_op(const Chunk& chunk, Opcode op) {
  return static_cast<std::size_t>(std::count_if(chunk.code.begin(), chunk.code.end(),
                                                [op](const Instr& i) { return i.op == op; }));
}

using Lines = std::vector<std::string>;

// ---- Program layout ----

TEST(CompilerLayout, EmptyProgramIsOneHalt) {
  // An empty program is just Halt and has no functions.
  CompiledProgram p = compile_ok("");
  EXPECT_EQ(listing(p.chunk), Lines{"Halt"});
  EXPECT_TRUE(p.function_addresses.empty());
  EXPECT_TRUE(p.function_arities.empty());
  EXPECT_TRUE(p.function_address_constants.empty());
}

TEST(CompilerLayout, LoneLaunchFunction) {
  // The system's Jump lands on the launch function's address, and a body with no return still ends
  // in LoadConst Vacuum then Return.
  CompiledProgram p = compile_ok("system S { launch() { } }");
  EXPECT_EQ(listing(p.chunk), (Lines{"Jump 1", "LoadConst Vacuum", "Return", "Halt"}));
  EXPECT_EQ(p.function_addresses.at("launch"), 1u);
  EXPECT_EQ(p.function_arities.at("launch"), 0u);
}

TEST(CompilerLayout, SystemJumpsOverOrdinaryFunctionsToLaunchBlock) {
  // f occupies 1..4, with its explicit return followed by the implicit Vacuum return. The Jump
  // skips f to launch at 5. permit emits no code.
  CompiledProgram p = compile_ok(R"(system S {
    launch() { transmit(1) }
    f(a) { return a }
    permit fs.read("data/")
  })");
  EXPECT_EQ(listing(p.chunk),
            (Lines{"Jump 5", "LoadLocal 0", "Return", "LoadConst Vacuum", "Return", "LoadConst 1.0",
                   "SystemInvoke Transmit", "Drop", "LoadConst Vacuum", "Return", "Halt"}));
  EXPECT_EQ(p.function_addresses.at("f"), 1u);
  EXPECT_EQ(p.function_addresses.at("launch"), 5u);
  EXPECT_EQ(p.function_arities.at("f"), 1u);
}

TEST(CompilerLayout, AssignmentStatement) {
  // An assignment used as a statement yields Vacuum, which is dropped. The first local gets slot
  // 0.
  EXPECT_EQ(listing_of("x = 5"),
            (Lines{"LoadConst 5.0", "StoreLocal 0", "LoadConst Vacuum", "Drop", "Halt"}));
}

TEST(CompilerLayout, ListLiterals) {
  // Elements are pushed in order, then their count as a float constant, then MakeList. An empty
  // list pushes 0.0.
  EXPECT_EQ(listing_of("[1, \"a\", true]"),
            (Lines{"LoadConst 1.0", "LoadConst \"a\"", "LoadConst true", "LoadConst 3.0",
                   "MakeList", "Drop", "Halt"}));
  EXPECT_EQ(listing_of("[]"), (Lines{"LoadConst 0.0", "MakeList", "Drop", "Halt"}));
}

TEST(CompilerLayout, ConstantPoolIsNeverDeduplicated) {
  // x = 1 adds constants 0 (1) and 1 (the statement's Vacuum), and y = 1 adds 2 and 3, so the
  // second LoadConst at code[4] uses 2.
  CompiledProgram p = compile_ok("x = 1 y = 1");
  EXPECT_EQ(p.chunk.code[0].a, 0u);
  EXPECT_EQ(p.chunk.code[4].a, 2u);  // its own copy of 1, after x's Vacuum
  EXPECT_EQ(p.chunk.constants.size(), 4u);
}

TEST(CompilerLayout, ExpressionForms) {
  // Slots follow first assignment (a 0, b 1, c 2, d 3). A property set's result is dropped without
  // an added Vacuum, and the index 0 is a float constant. ref wraps ListGet's result, and * binds
  // before +, which binds before !=.
  EXPECT_EQ(listing_of("a = 1 b = a.x a.y = 2 c = ref a[0] d = 1 + 2 * 3 != 4"),
            (Lines{"LoadConst 1.0",
                   "StoreLocal 0",
                   "LoadConst Vacuum",
                   "Drop",  // a
                   "LoadLocal 0",
                   "GetProperty \"x\"",
                   "StoreLocal 1",
                   "LoadConst Vacuum",  // b
                   "Drop",
                   "LoadLocal 0",
                   "LoadConst 2.0",
                   "SetProperty \"y\"",
                   "Drop",  // a.y = 2
                   "LoadLocal 0",
                   "LoadConst 0.0",
                   "ListGet",
                   "MakeRef",
                   "StoreLocal 2",  // c
                   "LoadConst Vacuum",
                   "Drop",
                   "LoadConst 1.0",
                   "LoadConst 2.0",
                   "LoadConst 3.0",
                   "Multiply",
                   "Add",  // d
                   "LoadConst 4.0",
                   "NotEqual",
                   "StoreLocal 3",
                   "LoadConst Vacuum",
                   "Drop",
                   "Halt"}));
}

TEST(CompilerLayout, StatementsOfTheActorRuntime) {
  // spawn pushes the arguments and then names the function and its argument count. send pushes the
  // target before the message, and receive pushes the received value.
  EXPECT_EQ(listing_of(R"(system S { w(a) { } }
    spawn w(1)
    send "hi" to 2
    x = receive)"),
            (Lines{"Jump 3", "LoadConst Vacuum", "Return",  // w
                   "LoadConst 1.0", "SpawnFn \"w\" 1", "Drop", "LoadConst 2.0", "LoadConst \"hi\"",
                   "Send", "Drop",  // target first
                   "Receive", "StoreLocal 0", "LoadConst Vacuum", "Drop", "Halt"}));
}

TEST(CompilerLayout, JettisonAndReturn) {
  // Each function takes four instructions, so f, g, h and k start at 1, 5, 9 and 13 and Halt sits
  // at 17. A bare jettison pushes a fixed message before JettisonWith.
  EXPECT_EQ(listing_of("system S { f() { return } g() { return 3 } h() { jettison } "
                       "k() { jettison 42 } }"),
            (Lines{"Jump 17", "LoadConst Vacuum", "Return", "LoadConst Vacuum", "Return",  // f
                   "LoadConst 3.0", "Return", "LoadConst Vacuum", "Return",                // g
                   "LoadConst \"Program jettisoned.\"", "JettisonWith", "LoadConst Vacuum",
                   "Return",                                                        // h
                   "LoadConst 42.0", "JettisonWith", "LoadConst Vacuum", "Return",  // k
                   "Halt"}));
}

TEST(CompilerLayout, DockMakesTheLastPathComponentVacuum) {
  // dock binds only the last path component, to Vacuum. The leading components stay undefined, and
  // chamber emits nothing.
  EXPECT_EQ(listing_of("dock net.http x = http"),
            (Lines{"LoadConst Vacuum", "StoreLocal 0", "LoadConst Vacuum", "Drop", "Halt"}));
  EXPECT_EQ(listing_of("dock fs x = fs"),
            (Lines{"LoadConst Vacuum", "StoreLocal 0", "LoadConst Vacuum", "Drop", "Halt"}));
  EXPECT_EQ(compile_error("dock net.http x = net"), "Undefined identifier: 'net'");
  EXPECT_EQ(listing_of("chamber util"), Lines{"Halt"});
}

// ---- Control flow ----

TEST(CompilerControlFlow, IfWithoutElseHasNoJump) {
  // JumpIfFalse targets the instruction right after the then-block, which here is Halt at 5.
  EXPECT_EQ(listing_of("if true { transmit(1) }"),
            (Lines{"LoadConst true", "JumpIfFalse 5", "LoadConst 1.0", "SystemInvoke Transmit",
                   "Drop", "Halt"}));
}

TEST(CompilerControlFlow, IfWithElseHasOneJump) {
  // JumpIfFalse 7 enters the else-block, and the then-block ends with Jump 11 past it.
  EXPECT_EQ(listing_of("if true { x = 1 } else { x = 2 }"),
            (Lines{"LoadConst true", "JumpIfFalse 7", "LoadConst 1.0", "StoreLocal 0",
                   "LoadConst Vacuum", "Drop", "Jump 11", "LoadConst 2.0", "StoreLocal 0",
                   "LoadConst Vacuum", "Drop", "Halt"}));
}

TEST(CompilerControlFlow, OrbitWithTwoClips) {
  // The condition is at 0, and the loop exits to 5. Each clip is a Jump to the exit, and the final
  // Jump 0 is the back edge.
  EXPECT_EQ(listing_of("orbit true { clip clip }"),
            (Lines{"LoadConst true", "JumpIfFalse 5", "Jump 5", "Jump 5", "Jump 0", "Halt"}));
}

TEST(CompilerControlFlow, NestedOrbitClipsLeaveOnlyTheInnerLoop) {
  // The inner loop spans 2..5 and exits to 6, so its clip jumps to 6 and its back edge goes to 2.
  // The outer clip jumps to the outer exit at 8.
  CompiledProgram p = compile_ok("orbit true { orbit false { clip } clip }");
  EXPECT_EQ(listing(p.chunk),
            (Lines{"LoadConst true", "JumpIfFalse 8", "LoadConst false", "JumpIfFalse 6", "Jump 6",
                   "Jump 2", "Jump 8", "Jump 0", "Halt"}));
}

TEST(CompilerControlFlow, ExploreDivert) {
  // PushExplore names the divert code's address, 9. A normal end pops the handler and jumps past
  // the divert code to 15. The divert code first stores the error into e, slot 1 after x.
  EXPECT_EQ(listing_of("explore { x = 1 / 0 } divert (e) { transmit(e) }"),
            (Lines{"PushExplore 9", "LoadConst 1.0", "LoadConst 0.0", "Divide", "StoreLocal 0",
                   "LoadConst Vacuum", "Drop", "PopExplore", "Jump 15", "StoreLocal 1",
                   "LoadConst Vacuum", "Drop",  // divert: bind e
                   "LoadLocal 1", "SystemInvoke Transmit", "Drop", "Halt"}));
}

// Mended fault: a `clip` out of an explore body used to leave that body's handler
// registered, so a later error anywhere would jump back into the loop's divert code.
TEST(CompilerControlFlow, ClipClosesTheExploreBlocksItLeaves) {
  // The outer handler's divert code is at 14 and the inner one's at 9. The clip pops both handlers
  // before jumping to the loop exit at 19. Each body's normal end pops its own handler and jumps
  // over its divert code (to 12, then to 18).
  EXPECT_EQ(listing_of("orbit true { explore { explore { clip } divert (a) { } } "
                       "divert (b) { clip } }"),
            (Lines{"LoadConst true",
                   "JumpIfFalse 19",
                   "PushExplore 14",
                   "PushExplore 9",
                   "PopExplore",
                   "PopExplore",
                   "Jump 19",  // the clip leaves both blocks
                   "PopExplore",
                   "Jump 12",
                   "StoreLocal 0",
                   "LoadConst Vacuum",
                   "Drop",
                   "PopExplore",
                   "Jump 18",
                   "StoreLocal 1",
                   "LoadConst Vacuum",
                   "Drop",
                   "Jump 19",  // in divert code the handler is already gone
                   "Jump 0",
                   "Halt"}));
  // A loop inside the explore body: its clip stays inside the block and closes nothing.
  EXPECT_EQ(listing_of("explore { orbit true { clip } } divert (e) { }"),
            (Lines{"PushExplore 7", "LoadConst true", "JumpIfFalse 5", "Jump 5", "Jump 1",
                   "PopExplore", "Jump 10", "StoreLocal 0", "LoadConst Vacuum", "Drop", "Halt"}));
}

TEST(CompilerControlFlow, MatchArmsAndEndJumps) {
  // Each arm duplicates the subject, tests it, and on failure jumps to the next arm. On a match it
  // drops the subject, runs the body, and jumps to 14. The wildcard arm has no test, and the Drop
  // at 13 discards the subject when no arm matched.
  CompiledProgram p = compile_ok("match 5 { 1 => { } \"s\" => { } _ => { } }");
  // Every end jump lands after the final Drop.
  EXPECT_EQ(listing(p.chunk), (Lines{"LoadConst 5.0", "Dup", "MatchConst 1.0", "JumpIfFalse 6",
                                     "Drop", "Jump 14", "Dup", "MatchConst \"s\"", "JumpIfFalse 11",
                                     "Drop", "Jump 14", "Drop", "Jump 14", "Drop", "Halt"}));
  EXPECT_EQ(count_op(p.chunk, Opcode::Jump), 3u);
}

TEST(CompilerControlFlow, MatchPatternKinds) {
  // Vacuum is matched as a constant and Point by class name. v is a binding: the duplicate is
  // stored in slot 0, the subject is dropped, and the body then reads v from the local.
  EXPECT_EQ(listing_of("match 1 { Vacuum => { } Point => { } v => { transmit(v) } }"),
            (Lines{"LoadConst 1.0",
                   "Dup",
                   "MatchConst Vacuum",
                   "JumpIfFalse 6",
                   "Drop",
                   "Jump 19",
                   "Dup",
                   "MatchType \"Point\"",
                   "JumpIfFalse 11",
                   "Drop",
                   "Jump 19",
                   "Dup",
                   "StoreLocal 0",
                   "Drop",  // binding
                   "LoadLocal 0",
                   "SystemInvoke Transmit",
                   "Drop",
                   "Jump 19",
                   "Drop",
                   "Halt"}));
  // A match with no arms only evaluates and drops the subject.
  EXPECT_EQ(listing_of("match 1 { }"), (Lines{"LoadConst 1.0", "Drop", "Halt"}));
}

// ---- Closures ----

TEST(CompilerClosures, CaptureEnclosingLocalsByCopy) {
  // Captures are loaded in slot order (x, then y) before the Jump over the body. MakeClosure's
  // operands are the body address 11, the arity 1 and the capture count 2. In the body a is slot
  // 0, x is upvalue 0 and y is upvalue 1.
  EXPECT_EQ(listing_of("x = 1 y = 2 f = fn(a) { return a + y + x }"),
            (Lines{"LoadConst 1.0",
                   "StoreLocal 0",
                   "LoadConst Vacuum",
                   "Drop",
                   "LoadConst 2.0",
                   "StoreLocal 1",
                   "LoadConst Vacuum",
                   "Drop",
                   "LoadLocal 0",
                   "LoadLocal 1",
                   "Jump 19",  // captures in slot order, skip
                   "LoadLocal 0",
                   "LoadUpvalue 1",
                   "Add",
                   "LoadUpvalue 0",
                   "Add",
                   "Return",
                   "LoadConst Vacuum",
                   "Return",  // body at 11
                   "MakeClosure 11 1 2",
                   "StoreLocal 2",
                   "LoadConst Vacuum",
                   "Drop",
                   "Halt"}));
  // With no parameters and no captures, MakeClosure's last two operands are 0.
  EXPECT_EQ(listing_of("fn() { }"),
            (Lines{"Jump 3", "LoadConst Vacuum", "Return", "MakeClosure 1 0 0", "Drop", "Halt"}));
}

// Decision: a closure captures the enclosing locals its body names, not every local in
// scope; otherwise each closure would copy the whole body's variables and code size would
// grow with the square of the program.
TEST(CompilerClosures, LocalsTheBodyNeverNamesAreNotCaptured) {
  // Slots are a 0, b 1, c 2, f 3. The body names only b and c, so code 12..14 loads slots 1 and 2
  // before the Jump. The body starts at 15, and MakeClosure follows it at 21.
  Lines code = listing_of("a = 1 b = 2 c = 3 f = fn() { c = b }");
  EXPECT_EQ(Lines(code.begin() + 12, code.begin() + 15),
            (Lines{"LoadLocal 1", "LoadLocal 2", "Jump 21"}));
  EXPECT_EQ(code[21], "MakeClosure 15 0 2");
  // A name the body only assigns is captured too: the assignment writes the copy.
  EXPECT_EQ(code[16], "StoreUpvalue 1");
}

TEST(CompilerClosures, ReadsPreferParametersWritesPreferCapturedValues) {
  // x is captured (upvalue 0) and is also the parameter (slot 0).
  Lines body = listing_of("x = 1 f = fn(x) { y = x x = 2 }");
  EXPECT_EQ(Lines(body.begin() + 6, body.begin() + 14),
            (Lines{"LoadLocal 0", "StoreLocal 1", "LoadConst Vacuum", "Drop",  // y = x
                   "LoadConst 2.0", "StoreUpvalue 0", "LoadConst Vacuum", "Drop"}));
  // Without a parameter of that name, the read goes to the captured copy.
  Lines read_captured = listing_of("x = 1 f = fn() { return x }");
  EXPECT_EQ(read_captured[6], "LoadUpvalue 0");
}

TEST(CompilerClosures, NestedClosureSeesOnlyTheLocalsDirectlyAroundIt) {
  // The outer body never names x itself, so x is not in scope for the inner closure.
  EXPECT_EQ(compile_error("x = 1 f = fn() { g = fn() { return x } }"), "Undefined identifier: 'x'");
  // The inner closure captures the outer body's own locals.
  CompiledProgram p = compile_ok("x = 1 f = fn(a) { b = 2 g = fn() { return a + b } }");
  EXPECT_EQ(count_op(p.chunk, Opcode::MakeClosure), 2u);
  // The inner closure's MakeClosure is emitted inside the outer body, before the outer's own
  // MakeClosure, so the first match found is the inner one.
  auto inner = std::find_if(p.chunk.code.begin(), p.chunk.code.end(),
                            [](const Instr& i) { return i.op == Opcode::MakeClosure; });
  EXPECT_EQ(inner->c, 2u);  // a and b; the outer closure's capture of x is not passed on
}

// Decision: `clip` in a closure belongs to the closure's own loops only.
TEST(CompilerClosures, ClipInClosureInsideEnclosingLoopIsRejected) {
  // Neither the closure's top level nor its code after its own loop counts as inside a loop.
  EXPECT_EQ(compile_error("orbit true { f = fn() { clip } }"),
            "'clip' used outside of an orbit loop.");
  EXPECT_EQ(compile_error("orbit true { f = fn() { orbit true { clip } clip } }"),
            "'clip' used outside of an orbit loop.");
  // A clip inside the closure's own loop, and a clip after the closure in the enclosing loop, both
  // compile.
  compile_ok("orbit true { f = fn() { orbit true { clip } } clip }");
}

// ---- Calls ----

TEST(CompilerCalls, DirectIndirectAndMethodCalls) {
  // A direct call pushes the arguments, then f's address as a constant (1.0), then Call with the
  // argument count.
  EXPECT_EQ(listing_of("system S { f(a, b) { } } f(1, 2)"),
            (Lines{"Jump 3", "LoadConst Vacuum", "Return", "LoadConst 1.0", "LoadConst 2.0",
                   "LoadConst 1.0", "Call 2", "Drop", "Halt"}));
  // Arguments first, then the callee.
  EXPECT_EQ(listing_of("g = 0 g(1)"),
            (Lines{"LoadConst 0.0", "StoreLocal 0", "LoadConst Vacuum", "Drop", "LoadConst 1.0",
                   "LoadLocal 0", "Call 1", "Drop", "Halt"}));
  // A method call pushes the receiver, then the arguments, then CallMethod with the name and the
  // argument count.
  EXPECT_EQ(listing_of("o = 0 o.m(1, 2)"),
            (Lines{"LoadConst 0.0", "StoreLocal 0", "LoadConst Vacuum", "Drop", "LoadLocal 0",
                   "LoadConst 1.0", "LoadConst 2.0", "CallMethod \"m\" 2", "Drop", "Halt"}));
  // For f()(3) the outer argument 3 is pushed before the inner call f() is evaluated.
  EXPECT_EQ(listing_of("f = fn() { } f()(3)"),
            (Lines{"Jump 3", "LoadConst Vacuum", "Return", "MakeClosure 1 0 0", "StoreLocal 0",
                   "LoadConst Vacuum", "Drop", "LoadConst 3.0", "LoadLocal 0", "Call 0", "Call 1",
                   "Drop", "Halt"}));
}

TEST(CompilerCalls, NameThatIsFunctionAndLocal) {
  // Calling the name reaches the function; reading it gives the local.
  Lines code = listing_of("system S { f() { } } f = 7 f() x = f");
  // From code 7 on, the call f() resolves to the function's address 1.0, while x = f reads slot 0,
  // which holds 7.
  EXPECT_EQ(Lines(code.begin() + 7, code.end()),
            (Lines{"LoadConst 1.0", "Call 0", "Drop", "LoadLocal 0", "StoreLocal 1",
                   "LoadConst Vacuum", "Drop", "Halt"}));
}

TEST(CompilerCalls, SuperCallAndSelf) {
  // In B.m the super call pushes self and then k, which is slot 1 because slot 0 holds the
  // receiver.
  Lines code = listing_of(
      "capsule A { m(k) { return self } } "
      "capsule B extends A { m(k) { return super.m(k) } }");
  EXPECT_EQ(Lines(code.begin() + 1, code.begin() + 3), (Lines{"LoadSelf", "Return"}));
  EXPECT_NE(std::find(code.begin(), code.end(), "CallSuper \"m\" 1"), code.end());
  // The first "LoadLocal 1" in the listing is the super call's argument, so the instruction before
  // it must be the receiver.
  auto super_at = std::find(code.begin(), code.end(), "LoadLocal 1");  // k: the receiver is 0
  ASSERT_NE(super_at, code.end());
  EXPECT_EQ(*(super_at - 1), "LoadSelf");
}

TEST(CompilerCalls, FunctionNameAsValueIsItsAddress) {
  // code[3] loads f's address (1.0) for g. Only that constant's index is listed, not the literal 1
  // stored into n.
  CompiledProgram p = compile_ok("system S { f() { } } g = f n = 1");
  EXPECT_EQ(listing(p.chunk)[3], "LoadConst 1.0");
  // The address constant is listed; the literal 1 of equal value is not.
  EXPECT_EQ(p.function_address_constants, std::vector<std::uint32_t>{p.chunk.code[3].a});
}

TEST(CompilerCalls, ForwardAndSelfReferencesResolve) {
  // Each body is five instructions (address, Call 0, Return, then Vacuum and Return), so a, b and
  // r start at 1, 6 and 11. a's call of b is resolved even though b comes later.
  CompiledProgram p = compile_ok(R"(system S {
    a() { return b() }
    b() { return a() }
    r(n) { return r(n) }
  })");
  EXPECT_EQ(p.function_addresses.at("a"), 1u);
  EXPECT_EQ(p.function_addresses.at("b"), 6u);
  EXPECT_EQ(p.function_addresses.at("r"), 11u);
  Lines code = listing(p.chunk);
  EXPECT_EQ(code[1], "LoadConst 6.0");    // a calls b, placed after it
  EXPECT_EQ(code[6], "LoadConst 1.0");    // b calls a
  EXPECT_EQ(code[12], "LoadConst 11.0");  // r calls itself
  EXPECT_EQ(p.function_address_constants.size(), 3u);
}

TEST(CompilerCalls, LaterSystemRedefinitionIsReachedFromItsOwnSystem) {
  // g's first instruction loads the address of S2's own f, not that of S1's f at 1.
  CompiledProgram p = compile_ok(R"(system S1 { f() { } }
    system S2 { g() { return f() } f() { } }
    x = f())");
  std::size_t new_f = p.function_addresses.at("f");
  EXPECT_GT(new_f, 3u);
  const Instr& in_g = p.chunk.code[p.function_addresses.at("g")];
  EXPECT_EQ(p.chunk.constants[in_g.a].as_float(), static_cast<double>(new_f));
}

TEST(CompilerCalls, FunctionsOfLaterSystemsAreUnknown) {
  // A function is unknown before its system is compiled, both to a call and to spawn.
  EXPECT_EQ(compile_error("system A { g() { return h() } } system B { h() { } }"),
            "Undefined identifier: 'h'");
  EXPECT_EQ(compile_error("spawn h() system B { h() { } }"), "spawn: unknown function 'h'");
}

// ---- System services ----

TEST(CompilerServices, EveryOperationLowersToItsSelector) {
  // One case per service; the static_assert fails to compile if a selector is added without a case
  // here.
  const std::pair<const char*, SysCall> cases[] = {
      {"transmit", SysCall::Transmit},
      {"fs.airlock", SysCall::AirlockRead},
      {"fs.write", SysCall::FileWrite},
      {"fs.exists", SysCall::FileExists},
      {"fs.delete", SysCall::FileDelete},
      {"net.fetch", SysCall::NetFetch},
      {"net.post", SysCall::NetPost},
      {"net.listen", SysCall::NetListen},
      {"net.accept", SysCall::NetAccept},
      {"net.recv", SysCall::NetRecv},
      {"net.send", SysCall::NetSend},
      {"net.close", SysCall::NetClose},
      {"time.now", SysCall::TimeNow},
      {"time.format", SysCall::TimeFormat},
      {"time.diff", SysCall::TimeDiff},
      {"time.sleep", SysCall::TimeSleep},
      {"time.parse", SysCall::TimeParse},
      {"time.components", SysCall::TimeComponents},
      {"proc.cpu_count", SysCall::ProcCpuCount},
      {"proc.thread", SysCall::ProcThread},
      {"proc.thread_join", SysCall::ProcThreadJoin},
      {"proc.thread_pool", SysCall::ProcThreadPool},
      {"proc.pool_submit", SysCall::ProcPoolSubmit},
      {"proc.pool_await", SysCall::ProcPoolAwait},
      {"proc.pool_shutdown", SysCall::ProcPoolShutdown},
      {"proc.parallel_map", SysCall::ProcParallelMap},
      {"proc.parallel_for", SysCall::ProcParallelFor},
      {"proc.mutex_new", SysCall::ProcMutexNew},
      {"proc.mutex_lock", SysCall::ProcMutexLock},
      {"proc.mutex_unlock", SysCall::ProcMutexUnlock},
      {"proc.atomic_new", SysCall::ProcAtomicNew},
      {"proc.atomic_get", SysCall::ProcAtomicGet},
      {"proc.atomic_set", SysCall::ProcAtomicSet},
      {"proc.atomic_add", SysCall::ProcAtomicAdd},
      {"proc.barrier_new", SysCall::ProcBarrierNew},
      {"proc.barrier_wait", SysCall::ProcBarrierWait},
      {"net.handoff", SysCall::NetHandoff},
      {"actor.self", SysCall::ActorSelf},
      {"actor.alive", SysCall::ActorAlive},
      {"actor.receive_for", SysCall::ActorReceiveFor},
      {"cluster.register", SysCall::ClusterRegister},
      {"cluster.send", SysCall::ClusterSend},
      {"cluster.request", SysCall::ClusterRequest},
      {"cluster.reply", SysCall::ClusterReply},
  };
  static_assert(std::size(cases) == kSysCallCount);
  for (const auto& [call, selector] : cases) {
    const std::string_view name(call);
    // The parallel services take exactly two arguments. proc.thread's count of 1 is followed by
    // one extra argument, and proc.pool_submit's count of 0 by none.
    const bool two = name.find("parallel") != std::string_view::npos;
    // The argument count of proc.thread and proc.pool_submit must match what follows it.
    const char* args = two                          ? "(1, 2)"
                       : name == "proc.thread"      ? "(1, 1, 3)"
                       : name == "proc.pool_submit" ? "(1, 2, 0)"
                                                    : "(1, 2, 3)";
    CompiledProgram p = compile_ok(std::string(call) + args);
    ASSERT_GE(p.chunk.code.size(), 3u);
    // SystemInvoke sits just before the statement's Drop and the final Halt.
    const Instr& invoke = p.chunk.code[p.chunk.code.size() - 3];
    EXPECT_EQ(invoke.op, Opcode::SystemInvoke) << call;
    EXPECT_EQ(invoke.a, static_cast<std::uint32_t>(selector)) << call;
  }
}

TEST(CompilerServices, ArgumentLayouts) {
  // Each of the five assignments emits four instructions, so the call's code starts at 20.
  const std::string vars = "p = 0 w = 1 n = 2 x = 3 y = 4 ";  // slots 0..4
  auto tail = [&](const std::string& call) {
    Lines code = listing_of(vars + call);
    return Lines(code.begin() + 20, code.end());
  };
  // transmit pushes its arguments in order, and no count is pushed.
  EXPECT_EQ(tail("transmit()"), (Lines{"SystemInvoke Transmit", "Drop", "Halt"}));
  EXPECT_EQ(tail("transmit(x, y)"),
            (Lines{"LoadLocal 3", "LoadLocal 4", "SystemInvoke Transmit", "Drop", "Halt"}));
  EXPECT_EQ(tail("time.now()"), (Lines{"SystemInvoke TimeNow", "Drop", "Halt"}));
  EXPECT_EQ(tail("net.post(x, y)"),
            (Lines{"LoadLocal 3", "LoadLocal 4", "SystemInvoke NetPost", "Drop", "Halt"}));
  // proc.thread pushes the extra arguments, then the count, then the function. For (w, 0) that is
  // just 0.0, then w.
  EXPECT_EQ(tail("proc.thread(w, 0)"),
            (Lines{"LoadConst 0.0", "LoadLocal 1", "SystemInvoke ProcThread", "Drop", "Halt"}));
  EXPECT_EQ(tail("proc.thread(w, 2, x, y)"),
            (Lines{"LoadLocal 3", "LoadLocal 4", "LoadConst 2.0", "LoadLocal 1",
                   "SystemInvoke ProcThread", "Drop", "Halt"}));
  // proc.pool_submit pushes the extra arguments, the count, the pool, then the function.
  EXPECT_EQ(tail("proc.pool_submit(p, w, 2, x, y)"),
            (Lines{"LoadLocal 3", "LoadLocal 4", "LoadConst 2.0", "LoadLocal 0", "LoadLocal 1",
                   "SystemInvoke ProcPoolSubmit", "Drop", "Halt"}));
  EXPECT_EQ(tail("proc.pool_submit(p, w, 0)"),
            (Lines{"LoadConst 0.0", "LoadLocal 0", "LoadLocal 1", "SystemInvoke ProcPoolSubmit",
                   "Drop", "Halt"}));
  // A count known only at run time is checked against the arguments given before the
  // service runs: a count that is no number is left to the service (the division fails
  // inside the guard), a count above the arguments jettisons with the service's text.
  EXPECT_EQ(
      tail("proc.thread(w, n, x)"),
      (Lines{"LoadLocal 3", "LoadLocal 2", "PushExplore 32", "Dup", "LoadConst 1.0", "Divide",
             "LoadConst 2.0", "GreaterEqual", "PopExplore", "JumpIfFalse 33",
             "LoadConst \"proc.thread: arg_count exceeds the 1 argument given\"", "JettisonWith",
             "Drop", "LoadLocal 1", "SystemInvoke ProcThread", "Drop", "Halt"}));
  // The parallel services push their two arguments in order, with no count and no guard.
  EXPECT_EQ(tail("proc.parallel_map(x, w)"),
            (Lines{"LoadLocal 3", "LoadLocal 1", "SystemInvoke ProcParallelMap", "Drop", "Halt"}));
  EXPECT_EQ(tail("proc.parallel_for(n, w)"),
            (Lines{"LoadLocal 2", "LoadLocal 1", "SystemInvoke ProcParallelFor", "Drop", "Halt"}));
}

TEST(CompilerServices, ModuleNameIsRecognisedAsWritten) {
  // A local named like a service module does not turn its services into method calls.
  EXPECT_EQ(listing_of("fs = 1 fs.exists(2)")[4], "LoadConst 2.0");
  EXPECT_EQ(listing_of("fs = 1 fs.exists(2)")[5], "SystemInvoke FileExists");
  // An operation outside the table is a method call on the name.
  EXPECT_EQ(compile_error("fs.reed(\"a\")"), "Undefined identifier: 'fs'");
  EXPECT_EQ(listing_of("dock fs fs.reed(1)"),
            (Lines{"LoadConst Vacuum", "LoadConst 1.0", "CallMethod \"reed\" 1", "Drop", "Halt"}));
}

// ---- Capsules ----

TEST(CompilerCapsules, LayoutAndMethodTable) {
  // The Jump skips the methods to RegisterClass. Its operands are the name, the parent (Vacuum
  // when there is none), the comma-joined fields and the method table of name:address:arity (a at
  // 1 with arity 0, b at 6 with arity 1).
  CompiledProgram p = compile_ok("capsule P { x y a() { return self.x } b(k) { } }");
  EXPECT_EQ(listing(p.chunk),
            (Lines{"Jump 8", "LoadSelf", "GetProperty \"x\"", "Return", "LoadConst Vacuum",
                   "Return", "LoadConst Vacuum", "Return",
                   "RegisterClass \"P\" Vacuum \"x,y\" \"a:1:0,b:6:1\"", "Halt"}));
}

TEST(CompilerCapsules, EmptyClassWithParent) {
  // An empty capsule still emits its Jump, here to the very next instruction.
  EXPECT_EQ(listing_of("capsule A { } capsule B extends A { }"),
            (Lines{"Jump 1", "RegisterClass \"A\" Vacuum \"\" \"\"", "Jump 3",
                   "RegisterClass \"B\" \"A\" \"\" \"\"", "Halt"}));
}

TEST(CompilerCapsules, ConstructionUsesInheritedFieldOrder) {
  // Code 0..3 holds the two Jump/RegisterClass pairs. The construction pushes the inherited field
  // a (not given, so Vacuum) before b. The undeclared field c is never compiled, so undefined_name
  // raises no error.
  Lines code = listing_of(
      "capsule A { a } capsule B extends A { b } "
      "x = B { b: 2, c: undefined_name }");
  EXPECT_EQ(Lines(code.begin() + 4, code.begin() + 7),
            (Lines{"LoadConst Vacuum", "LoadConst 2.0", "MakeCapsule \"B\""}));
  // A field declared twice along the chain is initialised once per declaration.
  Lines twice = listing_of("capsule A { a } capsule B extends A { a } x = B { a: 5 }");
  // The given value is pushed once for each declaration of a.
  EXPECT_EQ(Lines(twice.begin() + 4, twice.begin() + 7),
            (Lines{"LoadConst 5.0", "LoadConst 5.0", "MakeCapsule \"B\""}));
}

TEST(CompilerCapsules, MethodsCanConstructTheirOwnClass) {
  // The class name already resolves inside its own methods, which are compiled before its
  // RegisterClass.
  compile_ok("capsule P { v clone() { return P { v: self.v } } }");
}

TEST(CompilerCapsules, CyclicParentsDoNotHang) {
  // Declaring a cycle compiles; constructing a class of it is refused (its field list
  // grows with every registration, so no construction could match it).
  CompiledProgram p = compile_ok(
      "capsule A extends B { a } capsule B extends A { b } "
      "capsule C extends C { c } x = 1");
  // Each capsule is still registered once, even though the cycle would make a construction fail.
  EXPECT_EQ(count_op(p.chunk, Opcode::RegisterClass), 3u);
  struct Case {
    const char* src;
    const char* error;
  };
  const Case cases[] = {
      {"capsule C extends C { c } z = C { c: 3 }",
       "Capsule class 'C' cannot be constructed: 'C' is its own ancestor"},
      {"capsule A extends B { a } capsule B extends A { b } x = A { a: 1 }",
       "Capsule class 'A' cannot be constructed: 'A' is its own ancestor"},
      {"capsule A extends B { a } capsule B extends A { b } capsule D extends A { } y = D { }",
       "Capsule class 'D' cannot be constructed: 'A' is its own ancestor"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.src), c.error) << c.src;
}

// ---- Launch bodies and the prelude ----

// Mended fault: launch bodies run inline in the top-level local area but counted their
// slots from 0, so `i = 5` in a launch body overwrote the top-level `count`.
TEST(CompilerLaunch, LaunchLocalsDoNotShareTopLevelSlots) {
  // Slots follow first assignment across the top level and both launch bodies: count 0, i 1, f 2,
  // k 3, j 4.
  CompiledProgram p = compile_ok(R"(count = 1
    system S { launch() { i = 5 f = fn() { return i } } }
    system T { launch() { k = 6 } }
    transmit(count)
    j = 2)");
  std::vector<std::uint32_t> stores;
  for (const Instr& in : p.chunk.code) {
    if (in.op == Opcode::StoreLocal) stores.push_back(in.a);
  }
  EXPECT_EQ(stores, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));  // count, i, f, k, j
  Lines code = listing(p.chunk);
  EXPECT_NE(std::find(code.begin(), code.end(), "LoadLocal 1"), code.end());  // captures i
  EXPECT_NE(std::find(code.begin(), code.end(), "LoadLocal 0"), code.end());  // transmit(count)
}

CompiledProgram compile_module(const std::string& source) { return compile_ok(source); }

// Moves a compiled module's code, addresses, arities and address-constant list into a prelude; its
// other parts are not carried over.
MergedChamber as_prelude(CompiledProgram module) {
  MergedChamber m;
  m.chunk = std::move(module.chunk);
  m.function_addresses = std::move(module.function_addresses);
  m.function_arities = std::move(module.function_arities);
  m.function_address_constants = std::move(module.function_address_constants);
  return m;
}

TEST(CompilerPrelude, ModuleCodeRunsThenFallsIntoTheProgram) {
  const std::string module_source = R"(
    system U { area(r) { return sq(r) } sq(r) { return r * r } launch() { t = 1 } }
    capsule M { v get() { return self.v } }
    z = 3)";
  CompiledProgram module = compile_module(module_source);
  // prelude_len counts the module's own Halt.
  const std::size_t prelude_len = module.chunk.code.size();
  const std::size_t area = module.function_addresses.at("area");
  const Lines module_code = listing(module.chunk);
  ASSERT_EQ(module_code.back(), "Halt");

  // x = area(3) calls the prelude function, while y = area reads it as a value.
  CompiledProgram p = compile_ok("x = area(3) y = area", as_prelude(module));
  Lines code = listing(p.chunk);
  // The module's Halt became a jump to the next instruction: one Halt, at the end.
  EXPECT_EQ(code[prelude_len - 1], "Jump " + std::to_string(prelude_len));
  EXPECT_EQ(count_op(p.chunk, Opcode::Halt), 1u);
  EXPECT_EQ(code.back(), "Halt");
  // Nothing else of the prelude changed (it sits at address 0), method tables included.
  EXPECT_EQ(Lines(code.begin(), code.begin() + prelude_len - 1),
            Lines(module_code.begin(), module_code.end() - 1));
  EXPECT_EQ(p.function_addresses.at("area"), area);
  EXPECT_EQ(p.function_arities.at("area"), 1u);
  // code[prelude_len] pushes 3.0, and the next instruction loads area's address unchanged, since
  // the prelude stays at address 0.
  EXPECT_EQ(code[prelude_len + 1], "LoadConst " + float_debug_text(static_cast<double>(area)));
  // A prelude function read as a value is Vacuum.
  EXPECT_EQ(code[prelude_len + 6], "LoadConst Vacuum");
  // The program's variables stay clear of the module's top-level slots (t and z).
  std::uint32_t prelude_max = 0;
  // Scans only the prelude's code for its highest stored slot.
  for (std::size_t i = 0; i < prelude_len; ++i) {
    if (p.chunk.code[i].op == Opcode::StoreLocal) {
      prelude_max = std::max(prelude_max, p.chunk.code[i].a);
    }
  }
  // After LoadConst 3.0, the address and Call 1, the fourth instruction stores x.
  ASSERT_EQ(p.chunk.code[prelude_len + 3].op, Opcode::StoreLocal);
  EXPECT_GT(p.chunk.code[prelude_len + 3].a, prelude_max);
  // The module's address constant (area calls sq) and the program's (the call of area).
  EXPECT_EQ(p.function_address_constants.size(), 2u);

  // A fresh module is compiled, since the earlier one was moved into the prelude. The prelude's
  // arities are checked at call sites.
  EXPECT_EQ(compile_error("area(1, 2)", as_prelude(compile_module(module_source))),
            "Arg count mismatch for 'area': expected 1, got 2");
}

TEST(CompilerPrelude, EmptyPreludeChangesNothing) {
  // Compiling with an empty MergedChamber must match compiling with no prelude at all, instruction
  // for instruction.
  EXPECT_EQ(listing(compile_ok("x = 1", MergedChamber{}).chunk),
            listing(Compiler().compile(parse_source("x = 1"))->chunk));
}

// ---- Errors ----

TEST(CompilerErrors, Messages) {
  // Each source must fail with exactly this message.
  const std::pair<const char*, const char*> cases[] = {
      {"clip", "'clip' used outside of an orbit loop."},
      {"system S { f() { clip } }", "'clip' used outside of an orbit loop."},
      {"orbit true { } clip", "'clip' used outside of an orbit loop."},
      {"spawn nothing()", "spawn: unknown function 'nothing'"},
      {"system S { w(a, b) { } } spawn w(1)", "spawn: 'w' expects 2 args, got 1"},
      {"x = y", "Undefined identifier: 'y'"},
      {"y()", "Undefined identifier: 'y'"},
      {"system S { f(a) { } } f()", "Arg count mismatch for 'f': expected 1, got 0"},
      {"x = P { }", "Unknown capsule class 'P'"},
      {"capsule B extends A { } x = B { }", "Unknown capsule class 'A'"},
      {"w = 1 proc.thread(w)", "proc.thread: needs at least (fn_name, arg_count)"},
      {"proc.pool_submit(1, 2)", "proc.pool_submit: needs at least (pool, fn_name, arg_count)"},
      {"proc.parallel_map(1, 2, 3)", "proc.parallel_map: expects (list, fn_name)"},
      {"proc.parallel_for(10)", "proc.parallel_for: expects (n, fn_name)"},
      // Errors come in the order code is generated: arguments before the callee.
      {"f(a)", "Undefined identifier: 'a'"},
      // The first error ends the compilation.
      {"x = a y = b", "Undefined identifier: 'a'"},
      // A checked service call still checks before it compiles its arguments.
      {"proc.parallel_for(undefined_name)", "proc.parallel_for: expects (n, fn_name)"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_EQ(compile_error(source), message) << source;
  }
}

// ---- Depth ----

// The largest n for which make(n) still parses; the parser's depth bound decides.
template <typename Make>
std::string deepest_accepted(Make make) {
  // Starts a little above the parser's depth bound and counts down. The first n that parses is
  // returned, or "" if none does.
  for (std::size_t n = ast::kMaxSyntaxDepth + 8; n > 0; --n) {
    std::string source = make(n);
    auto lexed = tokenize(source);
    Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
    if (parser.parse().ok()) return source;
  }
  return "";
}

TEST(CompilerDepth, DeepestProgramsTheParserAcceptsCompile) {
  // Nesting through blocks, closures, binary operators and call arguments, each driven to the
  // parser's limit.
  auto nested_ifs = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "if true { ";
    s += "x = 1";
    for (std::size_t i = 0; i < n; ++i) s += " }";
    return s;
  };
  auto nested_closures = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "f = fn(a) { ";
    s += "x = a";
    for (std::size_t i = 0; i < n; ++i) s += " }";
    return s;
  };
  auto long_sum = [](std::size_t n) {
    std::string s = "x = 1";
    for (std::size_t i = 0; i < n; ++i) s += " + 1";
    return s;
  };
  auto nested_calls = [](std::size_t n) {
    std::string s = "system S { f(a) { return a } } x = ";
    for (std::size_t i = 0; i < n; ++i) s += "f(";
    s += "1";
    for (std::size_t i = 0; i < n; ++i) s += ")";
    return s;
  };
  for (auto source : {deepest_accepted(nested_ifs), deepest_accepted(nested_closures),
                      deepest_accepted(long_sum), deepest_accepted(nested_calls)}) {
    // An empty source here would mean not even one level parsed.
    ASSERT_FALSE(source.empty());
    compile_ok(source);
  }
}

// ---- Running the emitted code ----
// A few programs run on one VM (no scheduler), to show that the layout does what it is
// meant to at run time: the transmitted text, or the error the run ended with.

struct RunResult {
  std::string output;
  std::string error;  // empty when the run halted
};

// Runs on one VM with the service table and captured output. Classes are registered by the class
// prelude before the main run, and the first error from either step ends the run.
RunResult run(const CompiledProgram& program) {
  RunResult out;
  VM vm(program.chunk);
  vm.install_services(&service_table());
  vm.capture_output(&out.output);
  if (auto classes = vm.run_class_prelude(); !classes) {
    out.error = classes.error();
    return out;
  }
  if (auto done = vm.run_sync(); !done) out.error = done.error();
  return out;
}

TEST(CompilerRuns, LaunchBodyKeepsTopLevelVariables) {
  // S's launch body transmits 5 before the top-level statements run, and count keeps 1 even though
  // the launch body assigned i. T's launch prints nothing.
  RunResult r = run(compile_ok(R"(count = 1
    system S { launch() { i = 5 transmit(i) } }
    transmit(count)
    j = 7
    system T { launch() { k = 9 } }
    transmit(j))"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "5\n1\n7\n");
}

TEST(CompilerRuns, ClipOutOfExploreLeavesNoHandlerBehind) {
  // Were the handler left registered, the division would land in the divert code.
  RunResult r =
      run(compile_ok(R"(orbit true { explore { clip } divert (e) { transmit("stale") clip } }
    x = 1 / 0)"));
  // The division's error ends the run uncaught, and no "stale" is printed.
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, "Division by zero");
  // The loop is bounded so that a stale handler shows as extra output, not a hang.
  RunResult inner = run(compile_ok(R"(n = 0
    explore {
      orbit n < 3 { n = n + 1 explore { clip } divert (e) { transmit("inner") } }
      x = 1 / 0
    } divert (e) { transmit(e) })"));
  // Each inner clip pops its handler, so the later division reaches only the outer divert code,
  // which transmits the error text once.
  EXPECT_EQ(inner.error, "");
  EXPECT_EQ(inner.output, "Division by zero\n");
}

TEST(CompilerRuns, CallsByNameReachTheirFunctions) {
  // fact(5) gives 120 by self-recursion, and even(10) gives true through the even/odd mutual
  // recursion. f = fact holds an address that f(3) calls, giving 6.
  RunResult r = run(compile_ok(R"(system Math {
      launch() {
        transmit(fact(5))
        transmit(even(10))
      }
      fact(n) { if n < 2 { return 1 } return n * fact(n - 1) }
      even(n) { if n == 0 { return true } return odd(n - 1) }
      odd(n) { if n == 0 { return false } return even(n - 1) }
    }
    f = fact
    transmit(f(3)))"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "120\ntrue\n6\n");
}

TEST(CompilerRuns, ClosuresCaptureCopies) {
  // The closure increments its own copy of n, printing 11 and then 12, while the top-level n still
  // prints 10.
  RunResult r = run(compile_ok(R"(n = 10 unused = 0
    counter = fn() { n = n + 1 return n }
    transmit(counter()) transmit(counter()) transmit(n))"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "11\n12\n10\n");
}

TEST(CompilerRuns, CapsulesWithInheritedFields) {
  RunResult r = run(compile_ok(R"(capsule Craft { mass  describe() { return self.mass } }
    capsule Lander extends Craft { legs  describe() { return super.describe() + self.legs } }
    l = Lander { legs: 4, mass: 100 }
    match l { Craft => { transmit("craft") } Lander => { transmit(l.describe()) } })"));
  // 104 is 100 + 4 from the super call. The Craft arm does not catch the Lander, so the type
  // pattern compares the class itself, not its ancestors.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "104\n");
}

TEST(CompilerRuns, PreludeModulesRunAndFallThroughIntoTheProgram) {
  CompiledProgram module = compile_module(R"(
    capsule Vec { x  len() { return self.x } }
    system Geo { launch() { transmit("geo loaded") } area(r) { return sq(r) } sq(r) { return r * r } make(x) { return Vec { x: x } } }
    z = 3)");
  CompiledProgram p =
      compile_ok("a = 2 transmit(area(a)) transmit(make(6).len()) transmit(a)", as_prelude(module));
  RunResult r = run(p);
  EXPECT_EQ(r.error, "");
  // The module's launch transmits first, then area(2) gives 4 and make(6).len() gives 6. a stays 2
  // despite the module's top-level z.
  EXPECT_EQ(r.output, "geo loaded\n4\n6\n2\n");
}

}  // namespace
}  // namespace vantorel
