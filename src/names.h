// Name resolution: the built-in, cached and plain lookups, the position
// caches and the layout counter, and the unit load and take.
//
// A lookup hands back a borrowed value: the table keeps its hold.
#pragma once

#include <cstdint>

#include "runtime/object.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace app {

// One per place that uses a cached lookup; lives for the whole process.
struct PositionCache {
  std::uint32_t cached_version = 0xFFFFFFFFu;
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
rt::Ref<rt::Object> load_unit(rt::ThreadState& ts, rt::Text& name, rt::Table& loading_table,
                              rt::Sequence& names_to_take);

// Takes `name` from what a load returned: from a unit (with the package
// sub-unit load) or from any value.
rt::Ref<rt::Object> take_name(rt::ThreadState& ts, rt::Object& loaded, rt::Text& name,
                              rt::Table& loading_table);

}  // namespace app
