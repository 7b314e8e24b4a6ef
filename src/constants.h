// The constant store and the unit constants made from it.
//
// The store is one block of text lines guarded by a checksum computed when the
// program is built. Its first use in a process tests it: every byte against the
// checksum, then its structure. A store that fails writes "Error, corrupted
// constants object" on standard output and aborts before any unit runs, so the
// constants made from a store are always exactly the ones it was built with.
// Constants are immortal and never change once their table is filled.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/number.h"
#include "runtime/object.h"
#include "runtime/sequence.h"
#include "runtime/text.h"

namespace app {

struct ConstantStore {
  std::string_view bytes;
  std::uint64_t checksum;
};

// The program's own store.
const ConstantStore& program_constant_store();
// Uses `store` from now on; it is tested at its own first use (the process
// start's seam; tests hand it others, borrowed for the rest of the process).
void use_constant_store(const ConstantStore& store);

// The checksum of `bytes`; a change of any single byte changes it.
std::uint64_t store_checksum(std::string_view bytes);
// Every line is a well-formed table header or value.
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
