// Name resolution: the program's own names, the built-in, cached and plain
// lookups, the position caches and the layout counter, and the unit load and
// take.
//
// A lookup hands back a borrowed value: the table keeps its hold.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "runtime/object.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace app {

// The names the program's units use beyond the runtime's own, laid out as
// interned texts when the program is compiled.
inline constexpr std::string_view program_names[] = {
    "<main>", "HEHEHEH",         "helper",       "i",   "main",  "o", "ooo",
    "result", "secret_function", "secret_logic", "sum", "utils", "x",
};
static_assert(
    [] {
      for (std::string_view n : program_names) {
        if (rt::fixed_index(n) != rt::fixed_count) return false;
      }
      return true;
    }(),
    "a name is laid out once: none of the program's is one of the runtime's");

// Whether `s` is laid out when the program is compiled (the program's or the
// runtime's), and where; for a name that is not, the address is no constant.
constexpr bool is_static_name(std::string_view s) {
  return rt::index_in(program_names, s) < std::size(program_names) || rt::fixed_index(s) < rt::fixed_count;
}
constexpr rt::Text* static_name_address(std::string_view s) {
  std::size_t k = rt::index_in(program_names, s);
  if (k < std::size(program_names)) return &rt::static_name_texts<program_names>[k].text;
  return rt::fixed_name_address(s);
}

// The single shared instance of a name written in the code, as in
// `static_name<"helper">()`: the program's names and the runtime's are found when
// the program is compiled, any other as the runtime finds it.
template <rt::NameLiteral S>
rt::Text& static_name() {
  constexpr std::size_t k = rt::index_in(program_names, S.view());
  if constexpr (k < std::size(program_names)) {
    return rt::static_name_texts<program_names>[k].text;
  } else {
    return rt::name<S>();
  }
}

// One per place that uses a cached lookup; lives for the whole process.
struct PositionCache {
  std::uint32_t cached_version = 0xFFFFFFFFu;
  // The layout counter's wraps when the position was learned: an absence,
  // unlike a position, has no entry to check, so after a wrap (when a version
  // can come round again) it is searched for once more.
  std::uint32_t cached_wraps = 0;
  std::int64_t cached_position = 0;  // negative: absent at the cached version
};

// The process-wide source of layout versions. Starts at 2; never hands out
// 0 (no version) or 4294967295 (every cache's start), even after it wraps.
// After a wrap a version can come round again.
std::uint32_t& layout_counter();

// Searches of unit tables made by cached lookups, for whoever measures them.
std::uint64_t& cached_lookup_searches();

// The built-in table alone. A miss ends the process on the spot (status 1).
[[nodiscard]] rt::Object& builtin_lookup(rt::ThreadState& ts, rt::Text& name);

// The unit table through `cache`, then the built-in table; null when neither
// holds the name (the caller makes the name error).
[[nodiscard]] rt::Object* cached_lookup(rt::Table& unit_table, rt::Text& name, PositionCache& cache);

// The unit table, then the built-in table; null when neither holds it.
[[nodiscard]] rt::Object* plain_lookup(rt::Table& unit_table, rt::Text& name);

// The name error "name '%U' is not defined", made as a held error.
[[nodiscard]] rt::ErrorState make_name_error(rt::ThreadState& ts, rt::Text& name);

// Loads a unit through the built-in load routine (looked up at the first
// load and held from then on) with the five positional values: name, the
// loading unit's table, the nothing value, the names to take, 0.
rt::Result<> load_unit(rt::ThreadState& ts, rt::Text& name, rt::Table& loading_table,
                       rt::Sequence& names_to_take);

// Takes `name` from what a load returned: from a unit (with the package
// sub-unit load) or from any value.
rt::Result<> take_name(rt::ThreadState& ts, rt::Object& loaded, rt::Text& name, rt::Table& loading_table);

}  // namespace app
