#include "support/hold_balance.h"

#include <gtest/gtest.h>

#include "constants.h"
#include "frame.h"
#include "names.h"
#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/unit.h"

namespace test {
namespace {

std::string describe(rt::Object& o) {
  if (rt::is<rt::Text>(o)) return "the text \"" + std::string(rt::as<rt::Text>(o).view()) + "\"";
  if (&o == &rt::nothing()) return "the nothing value";
  if (&o == &rt::true_value()) return "true";
  if (&o == &rt::false_value()) return "false";
  std::int64_t n = 0;
  if (rt::is<rt::Integer>(o) && rt::to_int64(rt::as<rt::Integer>(o), n))
    return "the Integer " + std::to_string(n);
  if (rt::is<rt::Unit>(o)) {
    rt::TextBuilder out;
    out.append_value(o);
    return "the unit " + std::string(out.view());
  }
  if (&o == &rt::loaded_units()) return "the table of loaded units";
  rt::Table& units = rt::loaded_units();
  for (std::int64_t i = 0; i < units.used; ++i) {
    rt::Object* unit = rt::value_at(units, i);
    if (unit != nullptr && rt::is<rt::Unit>(*unit) && rt::as<rt::Unit>(*unit).table == &o)
      return "the table of " + describe(*unit);
  }
  if (&o == rt::builtin_unit().table) return "the built-in table";
  return std::string("a ") + o.kind->name;
}

std::size_t spare_bytes(const rt::detail::FreeBlocks& list) {
  std::size_t bytes = 0;
  for (void* b = list.top; b != nullptr; b = *static_cast<void**>(b)) bytes += rt::pooled_bytes_of(b);
  return bytes;
}

// The pool's live bytes less the blocks that pairs and cursors keep for their
// next maker: a pair given back stays on its free list, a pair lost does not.
std::size_t bytes_in_use() {
  return rt::memory_statistics().pool_live_bytes - spare_bytes(rt::detail::free_pairs) -
         spare_bytes(rt::detail::free_cursors);
}

}  // namespace

void HoldBalance::follow(rt::Object& value, bool hold) {
  for (const Count& c : counts_) {
    if (c.value == &value) return;
  }
  if (hold) rt::take_hold(value);
  counts_.push_back({&value, value.holds, hold});
}

HoldBalance::HoldBalance() {
  follow(rt::nothing(), false);
  follow(rt::true_value(), false);
  follow(rt::false_value(), false);
  follow(rt::empty_sequence(), false);
  for (rt::Integer& i : rt::detail::small_integers) follow(i, false);
  for (std::size_t k = 0; k < rt::fixed_count; ++k) follow(rt::fixed_name(k), false);
  for (rt::FixedText& t : rt::static_name_texts<app::program_names>) follow(t.text, false);
  for (rt::Object* o : app::program_constant_store().objects) follow(*o, false);
  rt::Table& units = rt::loaded_units();
  follow(units, true);
  follow(*rt::builtin_unit().table, true);
  for (std::int64_t i = 0; i < units.used; ++i) {
    rt::Object* unit = rt::value_at(units, i);
    if (unit == nullptr || !rt::is<rt::Unit>(*unit)) continue;
    follow(*unit, true);
    follow(*rt::as<rt::Unit>(*unit).table, true);
  }
  // Read last: the holds above are the balance's own and need no memory.
  live_bytes_ = bytes_in_use();
}

HoldBalance::~HoldBalance() {
  for (const Count& c : counts_) {
    if (c.held) rt::give_up_hold(*c.value);
  }
}

HoldBalance& HoldBalance::keeps(rt::Object& value, std::intptr_t holds) {
  for (Count& c : counts_) {
    if (c.value == &value) {
      c.holds += holds;
      return *this;
    }
  }
  ADD_FAILURE() << describe(value) << " is no value the balance follows";
  return *this;
}

HoldBalance& HoldBalance::keeps_bytes(std::ptrdiff_t bytes) {
  live_bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(live_bytes_) + bytes);
  return *this;
}

HoldBalance& HoldBalance::keeps_frame(const app::Frame& frame, std::intptr_t frames) {
  keeps(*frame.unit_table, frames);
  keeps(*frame.builtin_table, frames);
  return keeps_bytes(static_cast<std::ptrdiff_t>(rt::pooled_bytes_of(&frame)) * frames);
}

void HoldBalance::expect_balanced(const std::string& what) const {
  for (const Count& c : counts_) {
    EXPECT_EQ(c.value->holds - c.holds, 0) << what << (what.empty() ? "" : ": ") << "holds on "
                                           << describe(*c.value) << " not given back (or given up too often)";
  }
  EXPECT_EQ(bytes_in_use(), live_bytes_)
      << what << (what.empty() ? "" : ": ") << "pooled bytes not given back";
}

void expect_hold_balance(const std::string& what, const std::function<void()>& scenario,
                         const std::function<void(HoldBalance&)>& kept) {
  HoldBalance balance;
  scenario();
  if (kept) kept(balance);
  balance.expect_balanced(what);
}

}  // namespace test
