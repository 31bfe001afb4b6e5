// The two text forms of values: the debug form written inside messages, and the printed
// form that `transmit` writes (which needs the heap to show capsules and lists).
#include "vm/value.hpp"

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "support/text.hpp"
#include "vm/free_lists.hpp"
#include "vm/gc.hpp"

namespace vantorel {

// ---------------------------------------------------------------------------------------
// Storage of strings

namespace {

// Blocks of up to 64 bytes (texts of up to 47 bytes: words, keys, numbers' texts) in
// classes of 16 bytes come from per-thread free lists (free_lists.hpp). A collection frees
// a cycle's garbage at once (a megabyte of text and more), which the next cycle makes
// again: the lists keep a few cycles' worth.
struct StringBlocks;
constexpr std::size_t kStringClasses = 4;  // 16, 32, 48, 64 bytes
using StringLists = FreeLists<StringBlocks, kStringClasses, std::size_t{4} << 20>;

// Maps a byte count to its 16-byte class: 47 bytes gives (47-1)/16 = 2, the 48-byte class, and 64
// gives 3, the last; 65 gives 4, past the lists.
std::size_t string_class(std::size_t bytes) { return (bytes - 1) / 16; }
// Rounds a listed class up to its block (17 bytes: class 1, a 32-byte block), while a count past
// the last class keeps its own size (100 stays 100).
std::size_t block_size(std::size_t bytes) {
  std::size_t c = string_class(bytes);
  return c < kStringClasses ? (c + 1) * 16 : bytes;
}

}  // namespace

// Callers must hand release the same byte count they allocated with, so both sides compute the
// same class and block size.
void* StringRep::allocate(std::size_t bytes) {
  return StringLists::take(string_class(bytes), block_size(bytes));
}

void StringRep::release(void* block, std::size_t bytes) {
  StringLists::give(block, string_class(bytes), block_size(bytes));
}

// Every kind returns from its case. An Object shows only its id, because no heap is at hand to
// look into it.
void append_debug_form(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float:
      out += "Float(";
      out += float_debug_text(v.as_float());
      out += ')';
      return;
    case ValueKind::String:
      out += "String(";
      append_string_debug_text(out, v.as_string());
      out += ')';
      return;
    case ValueKind::Boolean: out += v.as_bool() ? "Boolean(true)" : "Boolean(false)"; return;
    case ValueKind::Vacuum: out += "Vacuum"; return;
    case ValueKind::Object:
      out += "Object(";
      out += std::to_string(v.as_object());
      out += ')';
      return;
  }
}

std::string debug_form(const Value& v) {
  std::string out;
  append_debug_form(out, v);
  return out;
}

namespace {

// Each element is written in debug form, separated by ", ". An empty range gives "[]".
template <typename Range>
void append_value_array(std::string& out, const Range& values) {
  out += '[';
  bool first = true;
  for (const Value& v : values) {
    if (!first) out += ", ";
    first = false;
    append_debug_form(out, v);
  }
  out += ']';
}

// Entries come in the unordered_map's iteration order, which the standard leaves unspecified. Keys
// are quoted through the string debug text; values are written as plain decimal integers.
void append_number_map(std::string& out, const std::unordered_map<std::string, std::uint64_t>& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ", ";
    first = false;
    append_string_debug_text(out, key);
    out += ": ";
    out += std::to_string(value);
  }
  out += '}';
}

// {String("a"): Float(1.0), ...} in insertion order.
void append_map_entries(std::string& out, const MapTable& table) {
  out += '{';
  bool first = true;
  table.for_each([&](const Value& key, const Value& value) {
    if (!first) out += ", ";
    first = false;
    append_debug_form(out, key);
    out += ": ";
    append_debug_form(out, value);
  });
  out += '}';
}

}  // namespace

// Dispatches on the variant's index, and each case's std::get names the alternative expected at
// that position (Capsule, CapsuleClassObject, Closure, List, Reference, Map). Reordering
// VantorelObject's alternatives would make std::get throw std::bad_variant_access. An index
// outside 0 to 5 yields an empty string.
std::string object_debug_form(const VantorelObject& obj) {
  std::string out;
  switch (obj.index()) {
    case 0: {
      const auto& cap = std::get<Capsule>(obj);
      out += "Capsule { class_name: ";
      append_string_debug_text(out, cap.class_name());
      out += ", fields: {";
      // Field values are paired with the layout's names by position, so the layout must hold at
      // least as many names as the capsule has fields.
      for (std::size_t i = 0; i < cap.fields.size(); ++i) {
        if (i != 0) out += ", ";
        append_string_debug_text(out, cap.layout->field_names[i].as_string());
        out += ": ";
        append_debug_form(out, cap.fields[i]);
      }
      out += "} }";
      break;
    }
    case 1: {
      const CapsuleClass& cls = *std::get<CapsuleClassObject>(obj).cls;
      out += "CapsuleClass { name: ";
      append_string_debug_text(out, cls.name);
      out += ", field_names: [";
      for (std::size_t i = 0; i < cls.field_names.size(); ++i) {
        if (i != 0) out += ", ";
        append_string_debug_text(out, cls.field_names[i]);
      }
      out += "], methods: ";
      append_number_map(out, cls.methods);
      out += ", parent: ";
      // A class without a parent prints None, and one with a parent prints Some(name).
      if (cls.parent) {
        out += "Some(";
        append_string_debug_text(out, *cls.parent);
        out += ')';
      } else {
        out += "None";
      }
      out += ", method_params: ";
      append_number_map(out, cls.method_params);
      out += " }";
      break;
    }
    case 2: {
      const auto& c = std::get<Closure>(obj);
      out += "Closure { ip: " + std::to_string(c.ip) +
             ", param_count: " + std::to_string(c.param_count) + ", upvalues: ";
      append_value_array(out, c.upvalues);
      out += " }";
      break;
    }
    case 3:
      out += "List(";
      append_value_array(out, std::get<List>(obj).elements);
      out += ')';
      break;
    case 4:
      out += "Reference(";
      append_debug_form(out, std::get<Reference>(obj).value);
      out += ')';
      break;
    case 5:
      out += "Map(";
      append_map_entries(out, *std::get<Map>(obj).table);
      out += ')';
      break;
  }
  return out;
}

// Scalars print bare: a String without quotes, a Float through the display text rather than the
// debug text. Objects are looked up in the heap. An id the heap does not have falls back to the
// Object(id) debug form.
std::string printed_form(const Value& v, const Heap& heap) {
  std::string out;
  switch (v.kind()) {
    case ValueKind::Float: append_float_display_text(out, v.as_float()); return out;
    case ValueKind::String: return std::string(v.as_string());
    case ValueKind::Boolean: return v.as_bool() ? "true" : "false";
    case ValueKind::Vacuum: return "Vacuum";
    case ValueKind::Object: break;
  }
  const GcObject* obj = heap.get(v.as_object());
  if (obj == nullptr) return debug_form(v);
  if (const auto* cap = std::get_if<Capsule>(&obj->data)) {
    // Fields sorted by their whole "name: value" text, so "a1: ..." comes before "a: ...".
    std::vector<std::string> parts;
    parts.reserve(cap->fields.size());
    // Each field value is still written in debug form, so a text field prints as name: String("x")
    // inside the printed capsule.
    for (std::size_t i = 0; i < cap->fields.size(); ++i) {
      std::string part(cap->layout->field_names[i].as_string());
      part += ": ";
      append_debug_form(part, cap->fields[i]);
      parts.push_back(std::move(part));
    }
    std::sort(parts.begin(), parts.end());
    out += cap->class_name();
    out += " { ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) out += ", ";
      out += parts[i];
    }
    out += " }";
    return out;
  }
  // Lists and maps drop the List( and Map( wrappers of the debug form but keep debug forms for
  // their elements.
  if (const auto* list = std::get_if<List>(&obj->data)) {
    append_value_array(out, list->elements);
    return out;
  }
  if (const auto* map = std::get_if<Map>(&obj->data)) {
    append_map_entries(out, *map->table);
    return out;
  }
  // Closures, capsule classes and references print exactly as their debug form.
  return object_debug_form(obj->data);
}

}  // namespace vantorel
