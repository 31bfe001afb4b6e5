// Capsule classes, capsules, properties, method and super calls, closures, references,
// the match instructions, the class pre-pass and class snapshots.
//
// A class registration keeps two things: the class description (methods, parent) and
// its full field list with the layout its capsules get. Method lookups walk the parent
// chain by name; a per-instruction cache remembers the result until a class changes.
#include <algorithm>
#include <bit>
#include <charconv>

#include "vm/vm.hpp"

namespace vantorel {

namespace {

// A whole text of decimal digits (an optional leading '+'), or 0 when it does not read.
std::uint64_t read_unsigned(std::string_view text) {
  // Reads only when the digits run to the end of the text, after at most one leading '+' is
  // dropped: "+12" gives 12, while "12a", "", "+" and a number too large for 64 bits all give 0.
  // So 0 is both a real result and the failure value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Returns at most max_parts pieces, and the last piece keeps the rest of the text, separators
// included: split("a:b:c:d", ':', 3) gives "a", "b", "c:d". Empty text still yields one empty
// piece. A limit of 0 or 1 returns the whole text as one piece.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Classes

VM::ClassFields VM::make_class_fields(std::string_view class_name, std::vector<std::string> names) {
  // Maps each mention in `names` to a slot in a layout of distinct names. Names that repeat share
  // the slot of their first mention, and slots are numbered in order of first mention. For
  // example, [x, y, x] gives the layout [x, y] and slot_of [0, 1, 0].
  ClassFields cf;
  std::vector<Value> distinct;
  // A class may list hundreds of thousands of fields, so a name's slot is found by hash
  // (a scan of the slots so far made this quadratic). The table is open-addressed, at most
  // half full, and holds the position in `names` of each distinct name's first mention
  // plus one (0: empty): one contiguous array, where a node-based map spent most of its
  // time allocating nodes and chasing them through memory.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * names.size(), 8));
  // The capacity is a power of two and at least twice the name count, so the mask below works and
  // each linear probe ends at an empty slot. For 5 names it is bit_ceil(10) = 16.
  std::vector<std::uint32_t> first_mention(capacity, 0);
  // Only entries for first mentions are written. A repeat reads the slot stored at its first
  // mention's position.
  std::vector<std::uint32_t> slot_of_mention(names.size(), 0);
  cf.slot_of.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t at = std::hash<std::string_view>{}(names[i]) & (capacity - 1);
    while (first_mention[at] != 0 && names[first_mention[at] - 1] != names[i]) {
      at = (at + 1) & (capacity - 1);
    }
    if (first_mention[at] == 0) {
      first_mention[at] = static_cast<std::uint32_t>(i + 1);
      slot_of_mention[i] = static_cast<std::uint32_t>(distinct.size());
      distinct.push_back(Value::string(names[i]));
    }
    // For a first mention, first_mention[at] - 1 == i. For a repeat, it points back to the earlier
    // position and so to the slot that position got.
    cf.slot_of.push_back(slot_of_mention[first_mention[at] - 1]);
  }
  cf.names = std::move(names);
  cf.layout = LayoutRef::make(Value::string(class_name), std::move(distinct));
  return cf;
}

// One layout with no fields is created per unknown class name and reused by every capsule of that
// name, so capsules of the same unknown class share a layout.
const LayoutRef& VM::layout_for_unregistered(std::string_view class_name) {
  auto it = unregistered_layouts_.find(class_name);
  if (it == unregistered_layouts_.end()) {
    it = unregistered_layouts_
             .emplace(std::string(class_name), LayoutRef::make(Value::string(class_name), {}))
             .first;
  }
  return it->second;
}

// Operands: a is the class name, b an optional parent name, c the comma-separated own fields, and
// d the comma-separated method entries "name:address:params". Registering a name again replaces
// its description and its field list.
Result<void> VM::register_class(const Instr& in) {
  Result<std::string> name = const_string(in.a);
  if (!name.ok()) return std::move(name).take_error();
  std::optional<std::string> parent;
  const auto& pool = chunk_arc_->constants;
  // Unlike the other operands, an index out of range or a constant that is not a string is not an
  // error here. It just means the class has no parent.
  if (in.b < pool.size() && pool[in.b].is_string()) parent = std::string(pool[in.b].as_string());
  Result<std::string> own_fields = const_string(in.c);
  if (!own_fields.ok()) return std::move(own_fields).take_error();
  Result<std::string> method_text = const_string(in.d);
  if (!method_text.ok()) return std::move(method_text).take_error();

  ClassDesc desc;
  desc.parent = parent;
  if (!method_text->empty()) {
    for (std::string_view entry : split(*method_text, ',', ~std::size_t{0})) {
      // With the limit of 3, any further colons stay in the third part. read_unsigned then rejects
      // that part, so the parameter count becomes 0.
      std::vector<std::string_view> parts = split(entry, ':', 3);
      if (parts.size() != 3) continue;  // an entry lacking a part is ignored
      std::string method(parts[0]);
      // A method listed twice keeps its last entry. An address or count that does not read becomes
      // 0.
      desc.methods.insert_or_assign(method, read_unsigned(parts[1]));
      desc.method_params.insert_or_assign(method, read_unsigned(parts[2]));
    }
  }

  std::vector<std::string> full;
  if (parent) {
    auto it = capsule_field_names_.find(*parent);
    // The parent's list already holds its own ancestors' fields, so the child's list is ancestors
    // first, then its own. A parent not registered yet contributes nothing.
    if (it != capsule_field_names_.end()) full = it->second.names;
  }
  if (!own_fields->empty()) {
    for (std::string_view f : split(*own_fields, ',', ~std::size_t{0})) full.emplace_back(f);
  }

  // A field the child lists again is deduplicated onto the parent's slot, because
  // make_class_fields keeps first mentions.
  capsule_field_names_.insert_or_assign(*name, make_class_fields(*name, std::move(full)));
  class_registry_.insert_or_assign(*name, std::move(desc));
  // The capsule and method caches compare this epoch, so every entry they hold stops matching.
  ++class_epoch_;
  return {};
}

// Registers classes ahead of execution by walking the top-level code up to the last RegisterClass.
// The walk jumps over forward-jumped bodies, so a RegisterClass inside a skipped body is not
// registered here. On success ip_ is back at 0; on an error it is left where the walk stopped.
Result<void> VM::run_class_prelude() {
  const auto& code = chunk_arc_->code;
  std::size_t last = code.size();
  // Scans backward for the last RegisterClass. Without one there is nothing to do, and ip_ is
  // untouched.
  for (std::size_t i = code.size(); i-- > 0;) {
    if (code[i].op == Opcode::RegisterClass) {
      last = i;
      break;
    }
  }
  if (last == code.size()) return {};
  // The walk follows only forward jumps (over function and method bodies). A backward
  // jump is a loop of the top-level code: following it would walk the loop forever, so
  // the walk steps past it and goes on to the declarations after the loop. Every address
  // is visited at most once.
  ip_ = 0;
  while (ip_ <= last && ip_ < code.size()) {
    const Instr& in = code[ip_];
    ++ip_;
    if (in.op == Opcode::Jump) {
      // ip_ has already moved past the jump. At address 10, a Jump to 20 moves on to 20 (20 >=
      // 11), while a Jump to 5 or to 10 itself continues at 11.
      if (in.a >= ip_) ip_ = in.a;
    } else if (in.op == Opcode::RegisterClass) {
      Result<void> r = register_class(in);
      if (!r.ok()) return r;
    }
  }
  ip_ = 0;
  return {};
}

ClassDataSnapshot VM::snapshot_class_data() const {
  // The field lists are copied as plain names, without slot maps or layouts. install_class_data
  // rebuilds those.
  return ClassDataSnapshot{class_registry_, capsule_field_names(), heap_.clone()};
}

FieldNameMap VM::capsule_field_names() const {
  FieldNameMap out;
  for (const auto& [name, cf] : capsule_field_names_) out.emplace(name, cf.names);
  return out;
}

// The class descriptions are merged, so classes absent from the snapshot are kept. The field lists
// are replaced outright. Each class gets a newly made layout, and the epoch bump stops cached
// entries from matching.
void VM::install_class_data(const ClassMap& classes, const FieldNameMap& field_names) {
  for (const auto& [name, desc] : classes) class_registry_.insert_or_assign(name, desc);
  capsule_field_names_.clear();
  for (const auto& [name, names] : field_names) {
    capsule_field_names_.emplace(name, make_class_fields(name, names));
  }
  ++class_epoch_;
}

Result<std::uint64_t> VM::resolve_method(std::string_view class_name,
                                         std::string_view method_name) const {
  std::string_view current = class_name;
  // A chain of parents that leads back to a class already passed would walk forever when
  // the method is missing; no chain without a cycle is longer than the registry.
  for (std::size_t steps = 0; steps <= class_registry_.size(); ++steps) {
    auto it = class_registry_.find(current);
    if (it == class_registry_.end()) break;
    auto m = it->second.methods.find(method_name);
    if (m != it->second.methods.end()) return m->second;
    if (!it->second.parent) break;
    current = *it->second.parent;
  }
  return make_error("No method '" + std::string(method_name) + "' found on '" +
                    std::string(class_name) + "' or its ancestors");
}

// ---------------------------------------------------------------------------------------
// Capsules and properties

Result<void> VM::op_make_capsule(const Instr& in, std::uint64_t site) {
  const auto& pool = chunk_arc_->constants;
  if (in.a >= pool.size() || !pool[in.a].is_string()) {
    return std::move(const_string(in.a)).take_error();
  }
  std::string_view class_name = pool[in.a].as_string();
  // This name builds an empty Map and consumes no stack values, whatever class data is registered.
  if (class_name == kMapConstructorName) {
    push(Value::object(alloc(Map{}, 0)));
    return {};
  }

  Caches::Capsule& entry = caches().capsules[site % Caches::kEntries];
  const ClassFields* cf = nullptr;
  // The entry stores its full site, because sites that are equal modulo kEntries share a slot. An
  // unknown class is cached too, as nullptr.
  if (entry.site == site && entry.epoch == class_epoch_) {
    cf = entry.fields;
  } else {
    auto it = capsule_field_names_.find(class_name);
    cf = it == capsule_field_names_.end() ? nullptr : &it->second;
    entry = Caches::Capsule{site, class_epoch_, cf};
  }

  std::size_t n = cf ? cf->names.size() : 0;
  // On underflow the whole stack is cleared, not just the missing operands.
  if (stack_len_ < n) {
    truncate_stack(0);
    return make_error(kStackUnderflow);
  }
  // The values sit in full-list order, the parent's fields first, one per mention. The field array
  // is sized by distinct names, so a repeated name gets written twice.
  std::size_t first = stack_len_ - n;
  Capsule capsule;
  if (cf != nullptr) {
    capsule.layout = cf->layout;
    capsule.fields = ValueArray(cf->layout->field_names.size());
    // A name listed twice keeps the later value.
    for (std::size_t k = 0; k < n; ++k) {
      Value& v = stack_[first + k];
      v.set_taint(0);
      capsule.fields[cf->slot_of[k]] = std::move(v);
    }
  } else {
    // An unknown class consumes no values (n is 0) and gets the shared empty layout.
    capsule.layout = layout_for_unregistered(class_name);
  }
  truncate_stack(first);
  std::uint64_t index = alloc(std::move(capsule), n);
  push(Value::object(index));
  return {};
}

Result<void> VM::op_get_property(const Instr& in, std::uint64_t site) {
  Result<std::string> name = const_string(in.a);
  if (!name.ok()) return std::move(name).take_error();
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  // The target is popped before it is checked, so on every error below it is already gone from the
  // stack.
  Value target(std::move(stack_[--stack_len_]));
  if (!target.is_object()) {
    return make_error("GetProperty '" + *name + "': expected object, got " + debug_form(target));
  }
  const GcObject* obj = heap_.get(target.as_object());
  if (obj == nullptr) {
    return make_error("GetProperty: bad heap idx " + std::to_string(target.as_object()));
  }
  const auto* capsule = std::get_if<Capsule>(&obj->data);
  if (capsule == nullptr) {
    return make_error("GetProperty '" + *name + "': not a capsule (" +
                      object_debug_form(obj->data) + ")");
  }
  std::ptrdiff_t slot = capsule->layout->find(*name);
  if (slot < 0) {
    // A name the layout lacks yields an empty Value rather than an error, and no cache entry is
    // written.
    push(Value());
    return {};
  }
  caches().properties[site % Caches::kEntries] =
      Caches::Property{site, capsule->layout, static_cast<std::uint32_t>(slot)};
  push(capsule->fields[static_cast<std::size_t>(slot)]);
  return {};
}

Result<void> VM::op_set_property(const Instr& in, std::uint64_t site) {
  Result<std::string> name = const_string(in.a);
  if (!name.ok()) return std::move(name).take_error();
  if (stack_len_ < 2) {
    truncate_stack(0);
    return make_error(kStackUnderflow);
  }
  // The value is on top and the target below it. Both are popped before any check.
  Value value(std::move(stack_[--stack_len_]));
  Value target(std::move(stack_[--stack_len_]));
  if (!target.is_object()) {
    return make_error("SetProperty '" + *name + "': expected object, got " + debug_form(target));
  }
  GcObject* obj = heap_.get(target.as_object());
  if (obj == nullptr) {
    return make_error("SetProperty: bad heap idx " + std::to_string(target.as_object()));
  }
  auto* capsule = std::get_if<Capsule>(&obj->data);
  if (capsule == nullptr) return make_error("SetProperty '" + *name + "': not a capsule");
  // The name outlives this instruction in the capsule's layout: a counted copy, not a
  // reference to the program's constant.
  capsule->set_field(chunk_arc_->constants[in.a].detached(), std::move(value));
  std::ptrdiff_t slot = capsule->layout->find(*name);
  caches().properties[site % Caches::kEntries] =
      Caches::Property{site, capsule->layout, static_cast<std::uint32_t>(slot)};
  target.set_taint(0);
  // The capsule goes back onto the stack with its taint cleared.
  push(std::move(target));
  return {};
}

// ---------------------------------------------------------------------------------------
// Methods

Result<std::uint64_t> VM::method_target(const Instr& in, std::uint64_t site, bool is_super,
                                        std::uint64_t receiver_index) {
  // Callers have checked that the receiver is a capsule. A cache hit needs the same site, epoch
  // and layout pointer, so receivers of different classes at one site resolve separately.
  const auto& capsule = std::get<Capsule>(heap_.get(receiver_index)->data);
  Caches::Method& entry = caches().methods[site % Caches::kEntries];
  if (entry.site == site && entry.epoch == class_epoch_ &&
      entry.layout.get() == capsule.layout.get()) {
    return entry.target;
  }
  std::string_view name = chunk_arc_->constants[in.a].as_string();
  std::string_view class_name = capsule.class_name();
  // This placeholder is always replaced, either in one of the branches below or by an early
  // return.
  Result<std::uint64_t> target = make_error("");
  if (is_super) {
    auto it = class_registry_.find(class_name);
    if (it == class_registry_.end() || !it->second.parent) {
      return make_error("CallSuper: '" + std::string(class_name) + "' has no parent");
    }
    // Super resolution starts from the parent of the receiver's own class.
    target = resolve_method(*it->second.parent, name);
  } else {
    target = resolve_method(class_name, name);
  }
  // Only successful lookups are cached, so a failing call looks the method up again each time.
  if (target.ok()) entry = Caches::Method{site, class_epoch_, capsule.layout, *target};
  return target;
}

Result<void> VM::op_call_method(const Instr& in, std::uint64_t site, bool is_super) {
  const auto& pool = chunk_arc_->constants;
  if (in.a >= pool.size() || !pool[in.a].is_string()) {
    return std::move(const_string(in.a)).take_error();
  }
  const char* op = is_super ? "CallSuper" : "CallMethod";
  std::size_t argc = in.b;
  if (stack_len_ < argc + 1) {
    truncate_stack(0);
    return make_error(kStackUnderflow);
  }
  // Every failure from here on removes the receiver and the arguments through `fail`.
  std::size_t first = stack_len_ - argc - 1;  // the receiver, then the arguments
  const Value& receiver = stack_[first];
  auto fail = [&](std::string text) -> Result<void> {
    truncate_stack(first);
    return make_error(std::move(text));
  };
  // Values that are not capsules have the standard library's methods.
  if (!is_super) {
    // call_library gives no result when it does not handle the call, and then the call is tried as
    // a capsule method.
    if (std::optional<Result<void>> r = call_library(in, site, first)) return std::move(*r);
  }
  std::string name(pool[in.a].as_string());
  if (!receiver.is_object()) {
    return fail(std::string(op) + " '" + name + "': receiver is not an object (" +
                debug_form(receiver) + ")");
  }
  std::uint64_t index = receiver.as_object();
  const GcObject* obj = heap_.get(index);
  if (obj == nullptr) return fail(std::string(op) + ": bad heap idx " + std::to_string(index));
  if (!std::holds_alternative<Capsule>(obj->data)) {
    if (is_super) return fail("CallSuper: receiver is not a capsule");
    return fail("CallMethod '" + name + "': not a capsule (" + object_debug_form(obj->data) + ")");
  }
  Result<std::uint64_t> target = method_target(in, site, is_super, index);
  if (!target.ok()) return fail(target.error());
  if (frames_len_ >= kMaxCallDepth) {
    return fail("Call depth limit exceeded: more than " + std::to_string(kMaxCallDepth) +
                " nested calls");
  }
  std::uint64_t base = locals_len_;
  if (base + argc + 1 > kMaxLocalSlots) return fail("Local slot limit exceeded");
  // The receiver and its arguments become the new frame's locals from `base`, with the receiver in
  // the first slot. The frame records ip_, which already points past this instruction, as the
  // return address.
  push_frame_locals(stack_ + first, argc + 1);
  stack_len_ = first;
  push_frame(CallFrame{ip_, base, index, kNoIndex});
  ip_ = *target;
  return {};
}

// ---------------------------------------------------------------------------------------
// Closures and references

Result<void> VM::op_make_closure(const Instr& in) {
  // The c values on top of the stack are captured in their stack order. Operands a and b go into
  // the Closure unchanged.
  std::size_t n = in.c;
  if (stack_len_ < n) {
    truncate_stack(0);
    return make_error(kStackUnderflow);
  }
  std::size_t first = stack_len_ - n;
  ValueArray upvalues = ValueArray::take(stack_ + first, n);
  // The moved-from entries own nothing, so shrinking the length leaves nothing to release.
  stack_len_ = first;  // the moved-from entries own nothing
  std::uint64_t index = alloc(Closure{in.a, in.b, std::move(upvalues)}, 1);
  push(Value::object(index));
  return {};
}

Result<void> VM::op_make_ref() {
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  Value v(std::move(stack_[--stack_len_]));
  // The boxed value is stored with its taint cleared.
  v.set_taint(0);
  std::uint64_t index = alloc(Reference{std::move(v)}, 1);
  push(Value::object(index));
  return {};
}

// ---------------------------------------------------------------------------------------
// Match

Result<void> VM::op_match_const(const Instr& in) {
  const auto& pool = chunk_arc_->constants;
  if (in.a >= pool.size()) return make_error("MatchConst: bad const " + std::to_string(in.a));
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  Value subject(std::move(stack_[--stack_len_]));
  // Any constant kind is allowed, and the comparison goes through values_equal.
  push(Value::boolean(values_equal(subject, pool[in.a])));
  return {};
}

Result<void> VM::op_match_type(const Instr& in) {
  Result<std::string> name = const_string(in.a);
  if (!name.ok()) return std::move(name).take_error();
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  Value subject(std::move(stack_[--stack_len_]));
  // A value that is not an object, a stale heap index, or any object other than a capsule or a Map
  // gives false.
  bool matches = false;
  if (subject.is_object()) {
    if (const GcObject* obj = heap_.get(subject.as_object())) {
      if (const auto* capsule = std::get_if<Capsule>(&obj->data)) {
        // The match is exact on the receiver's own class name, so a capsule of a child class does
        // not match its parent's name.
        matches = capsule->class_name() == *name;
      } else if (std::holds_alternative<Map>(obj->data)) {
        matches = *name == kMapClassName;
      }
    }
  }
  push(Value::boolean(matches));
  return {};
}

}  // namespace vantorel
