#include "support/hold_balance.h"

#include <gtest/gtest.h>

#include "constants.h"
#include "names.h"
#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/text.h"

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
  return std::string("a ") + o.kind->name;
}

}  // namespace

HoldBalance::HoldBalance() : live_bytes_(rt::memory_statistics().pool_live_bytes) {
  auto add = [&](rt::Object& o) {
    for (const Count& c : counts_) {
      if (c.value == &o) return;
    }
    counts_.push_back({&o, o.holds});
  };
  add(rt::nothing());
  add(rt::true_value());
  add(rt::false_value());
  add(rt::empty_sequence());
  for (rt::Integer& i : rt::detail::small_integers) add(i);
  for (std::size_t k = 0; k < rt::fixed_count; ++k) add(rt::fixed_name(k));
  for (rt::FixedText& t : rt::static_name_texts<app::program_names>) add(t.text);
  for (rt::Object* o : app::program_constant_store().objects) add(*o);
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

void HoldBalance::expect_balanced(const std::string& what) const {
  for (const Count& c : counts_) {
    EXPECT_EQ(c.value->holds - c.holds, 0) << what << (what.empty() ? "" : ": ") << "holds on "
                                           << describe(*c.value) << " not given back (or given up too often)";
  }
  EXPECT_EQ(rt::memory_statistics().pool_live_bytes, live_bytes_)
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
