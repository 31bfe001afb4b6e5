// A compiled program's code and constant pool. Code addresses are absolute indexes into
// `code`; the pool is never deduplicated.
//
// String constants are immortal (uncounted) strings owned by the chunk: every actor and
// thread of a run reads the same chunk, and a shared reference count would bounce between
// cores on every LoadConst. The chunk frees them when it dies and deep-copies them when
// it is copied.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bytecode.hpp"
#include "value.hpp"

namespace vantorel {

struct Chunk {
  std::vector<Instr> code;
  std::vector<Value> constants;

  Chunk() = default;
  Chunk(const Chunk& o) : code(o.code) {
    constants.reserve(o.constants.size());
    for (const Value& v : o.constants) constants.push_back(own(v));
  }
  Chunk(Chunk&&) noexcept = default;
  Chunk& operator=(const Chunk& o) {
    if (this != &o) {
      Chunk copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Chunk& operator=(Chunk&& o) noexcept {
    if (this != &o) {
      release_constants();
      code = std::move(o.code);
      constants = std::move(o.constants);
    }
    return *this;
  }
  ~Chunk() { release_constants(); }

  // Appends a constant (strings become chunk-owned immortal copies) and returns its index.
  std::size_t add_constant(const Value& v) {
    constants.push_back(own(v));
    return constants.size() - 1;
  }
  std::size_t emit(Instr i) {
    code.push_back(i);
    return code.size() - 1;
  }

 private:
  static Value own(const Value& v) {
    if (v.is_string()) return Value::immortal_string(v.as_string());
    return v;
  }
  void release_constants() {
    for (Value& v : constants) Value::release_immortal(v);
    constants.clear();
  }
};

}  // namespace vantorel
