// The bytecode blob: the byte form of a compiled program (chunk, function addresses,
// function arities) that a native executable carries and decodes at start-up. All
// integers little-endian; counts and text lengths 4 bytes, operands and table values 8.
//
// The reader runs on bytes nobody has checked since they were written, so it checks
// everything before it believes it: every count against the bytes that remain, every
// text for UTF-8, every operand against what it refers to. A blob that loads cannot make
// the VM read outside its arrays. Tests: tests/unit/serialize_test.cpp (hand-written
// bytes, damage of every kind, a round trip over every program under tests/programs) and
// the fuzzer tests/fuzz/blob_fuzz.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "vm/bytecode.hpp"
#include "vm/chunk.hpp"
#include "vm/value.hpp"

namespace vantorel {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kBlobMagic{"Vantorel\0", 9};
inline constexpr std::uint32_t kBlobVersion = 2;

// What a blob holds.
struct BlobProgram {
  Chunk chunk;
  FunctionTable function_addresses;
  FunctionTable function_arities;
};

// The whole blob. Fails only when a count or a text length does not fit its 4 bytes
// (a program far beyond anything the front end accepts).
Result<Bytes> serialize_blob(const Chunk& chunk, const FunctionTable& function_addresses,
                             const FunctionTable& function_arities);
Result<BlobProgram> deserialize_blob(std::span<const std::uint8_t> data);

// Pieces of the layout, each appending to `buf`.
void write_u32(Bytes& buf, std::uint32_t val);
void write_usize(Bytes& buf, std::uint64_t val);
Result<void> serialize_value(Bytes& buf, const Value& val);
void serialize_opcode(Bytes& buf, const Instr& op);
// Entries sorted by name, so that one program always gives the same bytes.
Result<void> write_map_usize(Bytes& buf, const FunctionTable& map);

// The tag byte of an instruction in the blob; not the opcode's ordinal. (A service's
// selector byte is in the service catalogue, service_catalogue.hpp.)
std::uint8_t blob_tag(Opcode op);

}  // namespace vantorel
