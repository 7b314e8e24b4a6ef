#include "support/constant_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "constant_layout.h"
#include "names.h"
#include "runtime/number.h"
#include "runtime/sequence.h"

namespace test {
namespace {

namespace layout = app::constant_layout;

// Room for every store a test builds.
using TestPlan = layout::Plan<256, 256, 8>;

}  // namespace

BuiltConstantStore::BuiltConstantStore(std::span<const app::UnitConstants* const> units) {
  auto plan = std::make_unique<TestPlan>();
  layout::fill_plan(*plan, units);
  if (plan->fault != nullptr) ADD_FAILURE() << "rows that no store lays out: " << plan->fault;
  for (std::size_t k = 0; k < plan->text_count; ++k) {
    const layout::PlannedText& t = plan->texts[k];
    objects.push_back(t.interned ? app::static_name_address(t.bytes)
                                 : &make_text(t.bytes, false, rt::Text::hash_bytes(t.bytes)));
  }
  for (std::size_t k = 0; k < plan->integer_count; ++k) {
    objects.push_back(
        &rt::detail::small_integers[static_cast<std::size_t>(plan->integers[k] - rt::detail::small_min)]);
  }
  for (std::size_t k = 0; k < plan->sequence_count; ++k)
    objects.push_back(make_sequence(plan->sequence_sizes[k]));
  if (plan->has_empty_sequence) objects.push_back(&rt::detail::empty_sequence_value);
  codes.assign(plan->codes.begin(), plan->codes.begin() + static_cast<std::ptrdiff_t>(plan->code_count));
  tables.assign(plan->tables.begin(), plan->tables.begin() + static_cast<std::ptrdiff_t>(units.size()));
  store.text_count = static_cast<std::uint16_t>(plan->text_count);
  store.integer_count = static_cast<std::uint16_t>(plan->integer_count);
  store.item_count = static_cast<std::uint16_t>(plan->item_count);
  store.longest_text = static_cast<std::uint32_t>(std::max(plan->longest_plain, rt::longest_fixed_name));
  store.largest_integer = 1;
  store.most_items = static_cast<std::uint32_t>(plan->most_items);
  seal();
}

rt::Text& BuiltConstantStore::make_text(std::string_view bytes, bool interned, std::uint64_t hash) {
  std::size_t words = std::max(layout::text_block_bytes, sizeof(rt::Text) + bytes.size()) / 8 + 1;
  blocks_.push_back(std::make_unique<std::uint64_t[]>(words));  // zeroed
  auto& t = *reinterpret_cast<rt::Text*>(blocks_.back().get());
  rt::init_header(t, rt::Text::kind, rt::immortal_holds);
  t.length = static_cast<std::int64_t>(bytes.size());
  t.hash_value = hash;
  t.interned = interned;
  std::memcpy(t.bytes, bytes.data(), bytes.size());
  return t;
}

rt::Object* BuiltConstantStore::make_sequence(std::size_t size) {
  std::size_t words = (sizeof(rt::Sequence) + size * sizeof(rt::Object*)) / 8 + 1;
  blocks_.push_back(std::make_unique<std::uint64_t[]>(words));
  auto& s = *reinterpret_cast<rt::Sequence*>(blocks_.back().get());
  rt::init_header(s, rt::Sequence::kind, rt::immortal_holds);
  s.size = static_cast<std::int64_t>(size);
  return &s;
}

std::uint8_t& BuiltConstantStore::code_of(std::string_view unit, std::size_t index) {
  for (const app::ConstantTable& t : tables) {
    if (t.name == unit) return codes.at(t.first + index);
  }
  ADD_FAILURE() << "no table " << unit;
  return codes.at(0);
}

std::uint8_t& BuiltConstantStore::item_code_of(std::string_view unit, std::size_t index, std::size_t item) {
  std::size_t sequence = code_of(unit, index);
  std::size_t next = 0;
  for (std::size_t k = std::size_t{store.text_count} + store.integer_count; k < sequence; ++k) {
    next += static_cast<std::size_t>(static_cast<const rt::Sequence&>(*objects[k]).size);
  }
  return codes.at(next + item);
}

void BuiltConstantStore::seal() {
  store.objects = objects;
  store.codes = codes;
  store.tables = tables;
  EXPECT_TRUE(app::compute_store_digest(store, store.digest)) << "a store past its own limits";
}

std::vector<const app::UnitConstants*> program_units_with(const app::UnitConstants& changed) {
  std::vector<const app::UnitConstants*> units(app::program_constant_units().begin(),
                                               app::program_constant_units().end());
  for (const app::UnitConstants*& unit : units) {
    if (unit->table_name == changed.table_name) unit = &changed;
  }
  return units;
}

}  // namespace test
