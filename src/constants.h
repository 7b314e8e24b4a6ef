// The constant store and the unit constants made from it.
//
// The store is written in a source form of text lines and built, when the
// program is compiled, into a binary form guarded by a checksum: each name
// there carries its hash, and each table its size in bytes, so that making a
// unit's constants parses nothing, hashes nothing and skips the other tables
// in one step each. Its first use in a process tests it: every byte against
// the checksum, then its structure. A store that fails writes "Error,
// corrupted constants object" on standard output and aborts before any unit
// runs, so the constants made from a store are always exactly the ones it was
// built with. Constants are immortal and never change once their table is
// filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/number.h"
#include "runtime/object.h"
#include "runtime/sequence.h"
#include "runtime/text.h"

namespace app {

// A store in its binary form, with the checksum computed when it was built.
struct ConstantStore {
  std::string_view bytes;
  std::uint64_t checksum;
};

// The outcome of building a store from its source form.
struct BuiltStore {
  bool sound;        // false when the source breaks its form
  std::size_t size;  // bytes of the binary form
};
// Builds the binary form of `source` into `out`, which has room for `size`
// bytes; a null `out` only measures. The program's own store is built this
// way when the program is compiled; tests build theirs at run time.
BuiltStore build_store(std::string_view source, char* out);

// The program's own store, and the source it was built from.
const ConstantStore& program_constant_store();
std::string_view program_constant_source();
// Uses `store` from now on; it is tested at its own first use (the process
// start's seam; tests hand it others, borrowed for the rest of the process).
void use_constant_store(const ConstantStore& store);

// The checksum of `bytes`; a change of any single byte changes it.
std::uint64_t store_checksum(std::string_view bytes);
// The binary form is sound: every table and value lies within the bytes,
// has a known tag and the sizes its header gives.
bool store_is_well_formed(std::string_view bytes);
// The whole test: the checksum matches and the structure is sound.
bool store_is_intact(const ConstantStore& store);

// The name of the store's table of constants shared by all units; no unit can
// have it as its run-time name.
inline constexpr std::string_view shared_table_name = "(shared)";

// The constants shared by all units; prepared once, after the store's test.
struct SharedConstants {
  rt::Integer* zero;
  rt::Integer* one;
  rt::Sequence* empty_sequence;
  rt::Text* empty_text;
};
// Idempotent; the first call tests the store.
void prepare_shared_constants();
// Null fields until `prepare_shared_constants` has run.
const SharedConstants& shared_constants();

// Fills `table` in index order from the store's table for `unit_name`. A
// store without that table, or with one of another size, is corrupted.
void prepare_unit_constants(std::span<rt::Object*> table, std::string_view unit_name);

}  // namespace app
