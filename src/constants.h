// The constant store and the unit constants made from it.
//
// The store is one block of bytes guarded by a checksum computed when the
// program is built; the first use in a process tests every byte against it.
// A store that fails the test writes "Error, corrupted constants object" and
// aborts before any unit runs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/object.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/text.h"

namespace app {

struct ConstantStore {
  std::string_view bytes;
  std::uint64_t checksum;
};

// The program's own store.
const ConstantStore& program_constant_store();
// Uses `store` from now on (the process start's seam; tests hand it others).
void use_constant_store(const ConstantStore& store);

std::uint64_t store_checksum(std::string_view bytes);
bool store_is_intact(const ConstantStore& store);

// The constants shared by all units; prepared once, after the store's test.
struct SharedConstants {
  rt::Integer* zero;
  rt::Integer* one;
  rt::Sequence* empty_sequence;
  rt::Text* empty_text;
};
void prepare_shared_constants();
const SharedConstants& shared_constants();

// Fills `table` in index order from the store's table for `unit_name`.
void prepare_unit_constants(std::span<rt::Object*> table, std::string_view unit_name);

}  // namespace app
