// Name resolution: the three lookups over the unit table and the built-in
// table, the process-wide layout counter, the held load routine, and the
// takes that follow a unit load.
//
// Invariant: a position cache's position is trusted without a search only
// while its cached version equals the table's layout version and the entry
// at the position holds the very name looked up. A table's version goes back
// to 0 whenever a name may change position, but once the counter wraps a
// version can come round again, so the version alone does not suffice.
#include "names.h"

#include "runtime/call.h"
#include "runtime/number.h"
#include "runtime/thread.h"
#include "runtime/unit.h"
#include "trace.h"

namespace rt {
const StaticNameSet program_name_set = static_name_set<app::program_names>;
}

namespace app {
namespace {

constinit std::uint32_t counter = 2;
constinit std::uint32_t wraps = 0;  // times the counter has come round
constinit std::uint64_t searches = 0;
rt::Held<rt::Object> held_load_routine = nullptr;  // from the first load on

// 0 means "no version" and 4294967295 is every cache's starting version, so
// neither is ever handed out, even after a wrap.
constexpr std::uint32_t no_version = 0;
constexpr std::uint32_t unused_version = 0xFFFFFFFFu;

std::uint32_t next_layout_version() {
  if (counter == no_version || counter == unused_version) counter = 1;
  std::uint32_t version = counter++;
  if (counter == unused_version) {
    counter = 1;
    ++wraps;
  }
  return version;
}

rt::Object* search_builtins(rt::Text& name) { return rt::find(rt::builtin_table(), name); }

// Reads `name` from `value`; no value with the missing-field error left
// pending, or another error.
// Out of line, so that a read that finds its field costs no frame for the message.
[[gnu::noinline]] rt::Result<> no_fields(rt::ThreadState& ts, rt::Object& value, rt::Text& name) {
  rt::TextBuilder message;
  message.append_quoted(value.kind->name);
  message.append(" object has no field ");
  message.append_quoted(name.view());
  return rt::raise(ts, rt::errors().missing_field, message.view());
}

rt::Result<> read_field(rt::ThreadState& ts, rt::Object& value, rt::Text& name) {
  if (value.kind->get_field == nullptr) [[unlikely]]
    return no_fields(ts, value, name);
  return value.kind->get_field(ts, value, name);
}

// The quoted form of the import error's %R: a text between single quotes,
// any other value as an Output line shows it.
void append_quoted_form(rt::TextBuilder& out, rt::Object& value) {
  if (rt::is<rt::Text>(value)) {
    out.append_quoted(rt::as<rt::Text>(value).view());
  } else {
    out.append_value(value);
  }
}

rt::Result<> take_from_value(rt::ThreadState& ts, rt::Object& loaded, rt::Text& name) {
  rt::Ref<rt::Object> value = read_field(ts, loaded, name);
  if (value || !rt::error_is(ts, rt::errors().missing_field)) return value;
  rt::clear_error(ts);
  const rt::UnitKeys& keys = rt::unit_keys();
  rt::TextBuilder message;
  message.append("cannot import name ");
  message.append_quoted(name.view());
  message.append(" from ");
  // A field that cannot be read stands for none; the error met is cleared.
  // Each value read is given up before the error is raised: its release may
  // run code, which must not meet the pending error.
  if (rt::Ref<rt::Object> unit_name = read_field(ts, loaded, *keys.name)) {
    append_quoted_form(message, *unit_name);
  } else {
    rt::clear_error(ts);
    message.append_quoted("<unknown module name>");
  }
  message.append(" (");
  if (rt::Ref<rt::Object> file = read_field(ts, loaded, *keys.file)) {
    message.append_value(*file);
  } else {
    rt::clear_error(ts);
    message.append("unknown location");
  }
  message.append(")");
  return rt::raise(ts, rt::errors().import, message.view());
}

// The unit lacks the field: the error is cleared and a sub-unit or the
// import error stands in. Out of line, off the common path.
[[gnu::noinline]] rt::Result<> take_missing_from_unit(rt::ThreadState& ts, rt::Object& loaded, rt::Text& name,
                                                      rt::Table& loading_table) {
  rt::clear_error(ts);
  // A sub-unit of the loaded unit's package may stand in for the name.
  rt::Ref<rt::Object> package = read_field(ts, loaded, *rt::unit_keys().package);
  if (!package && !rt::error_is(ts, rt::errors().missing_field)) return nullptr;
  rt::clear_error(ts);
  if (package && rt::is<rt::Text>(*package) && rt::as<rt::Text>(*package).length > 0) {
    rt::TextBuilder full;
    full.append(rt::as<rt::Text>(*package).view());
    full.append('.');
    full.append(name.view());
    rt::Text& full_name = rt::intern(full.view());
    rt::Ref<rt::Object> sub = load_unit(ts, full_name, loading_table, rt::empty_sequence());
    if (sub) {
      rt::Object* entered = rt::find(rt::loaded_units(), full_name);
      if (entered != nullptr && rt::derives_from(*entered->kind, rt::Unit::kind)) return rt::share(*entered);
    }
    rt::clear_error(ts);
  }
  return take_from_value(ts, loaded, name);
}

rt::Result<> take_from_unit(rt::ThreadState& ts, rt::Object& loaded, rt::Text& name,
                            rt::Table& loading_table) {
  rt::Ref<rt::Object> value = read_field(ts, loaded, name);
  if (value || !rt::error_is(ts, rt::errors().missing_field)) return value;
  return take_missing_from_unit(ts, loaded, name, loading_table);
}

}  // namespace

std::uint32_t& layout_counter() { return counter; }
std::uint64_t& cached_lookup_searches() { return searches; }

rt::Object& builtin_lookup(rt::ThreadState& ts, rt::Text& name) {
  rt::Object* value = search_builtins(name);
  if (value == nullptr) end_on_the_spot(ts);
  return *value;
}

rt::Object* cached_lookup(rt::Table& table, rt::Text& name, PositionCache& cache) {
  if (!table.all_keys_text) {
    ++searches;
    std::int64_t position = rt::search_general(table, name, name.hash());
    rt::Object* value = position >= 0 ? rt::value_at(table, position) : nullptr;
    return value != nullptr ? value : search_builtins(name);
  }
  if (table.layout_version == no_version) table.layout_version = next_layout_version();
  std::int64_t position;
  if (table.layout_version != cache.cached_version) {
    cache.cached_version = table.layout_version;
    cache.cached_wraps = wraps;
    ++searches;
    position = rt::search_text(table, name, name.hash());
    cache.cached_position = position;
  } else {
    position = cache.cached_position;
  }
  // After the counter wraps a version comes round again: a position may then
  // be past the entries or name another entry, and only the entry's own key
  // (names are interned) says it still holds; an absence is trusted only
  // while the counter has not wrapped since it was learned.
  if (position < 0) {
    if (cache.cached_wraps == wraps) [[likely]]
      return search_builtins(name);
  } else if (position < table.used) {
    const rt::TableEntry& entry = table.entries[position];
    if (entry.key == &name && entry.value != nullptr) return entry.value;
  }
  // Emptied, moved, gone or absent before a wrap: search once more, keeping
  // the version.
  ++searches;
  position = rt::search_text(table, name, name.hash());
  cache.cached_position = position;
  cache.cached_wraps = wraps;
  if (position >= 0) {
    if (rt::Object* value = rt::value_at(table, position)) return value;
  }
  return search_builtins(name);
}

rt::Object* plain_lookup(rt::Table& table, rt::Text& name) {
  if (rt::Object* value = rt::find(table, name)) return value;
  return search_builtins(name);
}

rt::ErrorState make_name_error(rt::ThreadState& ts, rt::Text& name) {
  rt::TextBuilder message;
  message.append("name '");
  message.append(name.view());
  message.append("' is not defined");
  return make_held_error(ts, rt::errors().name, message.view());
}

rt::Result<> load_unit(rt::ThreadState& ts, rt::Text& name, rt::Table& loading_table,
                       rt::Sequence& names_to_take) {
  if (held_load_routine == nullptr) {
    rt::Object* routine = search_builtins(rt::load_routine_name());
    if (routine == nullptr) end_on_the_spot(ts);
    rt::take_hold(*routine);
    held_load_routine = routine;
  }
  rt::Ref<rt::Sequence> values =
      rt::make_sequence({&name, &loading_table, &rt::nothing(), &names_to_take, &rt::small_integer(0)});
  return rt::call(ts, *held_load_routine, *values);
}

rt::Result<> take_name(rt::ThreadState& ts, rt::Object& loaded, rt::Text& name, rt::Table& loading_table) {
  if (rt::derives_from(*loaded.kind, rt::Unit::kind)) return take_from_unit(ts, loaded, name, loading_table);
  return take_from_value(ts, loaded, name);
}

}  // namespace app
