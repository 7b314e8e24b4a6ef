// A constant store made at run time from units' rows, planned by the same
// reader and laid out the same way as the program's own store is when the
// program is compiled, for tests that hand a store in through the seam.
// Its parts are open to change; `seal` works its digest out again, so a test
// can make a store that passes the digest and put only its soundness on trial.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "constants.h"
#include "runtime/object.h"
#include "runtime/text.h"

namespace test {

class BuiltConstantStore {
 public:
  // Rows that no store can lay out fail the current test.
  explicit BuiltConstantStore(std::span<const app::UnitConstants* const> units);
  BuiltConstantStore(const BuiltConstantStore&) = delete;
  BuiltConstantStore& operator=(const BuiltConstantStore&) = delete;

  std::vector<rt::Object*> objects;
  std::vector<std::uint8_t> codes;
  std::vector<app::ConstantTable> tables;
  app::ConstantStore store;  // over the three above, sealed

  // A text of its own, in a zeroed block as a store's texts are, with the
  // name mark and stored hash given; it lives as long as the store.
  rt::Text& make_text(std::string_view bytes, bool interned, std::uint64_t hash);
  // The code of `unit`'s constant `index` (a place in `objects`), and the
  // code of item `item` of the sequence there.
  std::uint8_t& code_of(std::string_view unit, std::size_t index);
  std::uint8_t& item_code_of(std::string_view unit, std::size_t index, std::size_t item);

  // Points `store` at the parts as they stand and works out their digest.
  void seal();

 private:
  rt::Object* make_sequence(std::size_t size);
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
};

// The units the program's store serves, with `changed` standing in for the
// unit whose table has the same name.
std::vector<const app::UnitConstants*> program_units_with(const app::UnitConstants& changed);

}  // namespace test
