#include "runtime/unit.h"

#include "runtime/call.h"
#include "runtime/loading.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/process.h"
#include "runtime/sequence.h"
#include "runtime/signals.h"
#include "runtime/thread.h"

namespace rt {
namespace {

void release_unit(Object& o) {
  auto& u = static_cast<Unit&>(o);
  give_up_hold(*u.table);
  deallocate(&u);
}

Result<Object> get_unit_field(ThreadState& ts, Object& self, Text& name) {
  auto& unit = static_cast<Unit&>(self);
  if (Object* value = find(*unit.table, name)) return share(*value);
  TextBuilder message;
  message.append("unit ");
  if (Object* unit_name = find(*unit.table, *unit_keys().name); unit_name && is<Text>(*unit_name)) {
    message.append_quoted(as<Text>(*unit_name).view());
  } else {
    message.append("<unnamed>");
  }
  message.append(" has no field ");
  message.append_quoted(name.view());
  return raise(ts, errors().missing_field, message.view());
}

Status set_unit_field(ThreadState&, Object& self, Text& name, Object& value) {
  store(*static_cast<Unit&>(self).table, intern(name), value);
  return Status::ok;
}

void write_unit(Object& o, TextBuilder& out) {
  out.append("<unit ");
  Object* name = find(*static_cast<Unit&>(o).table, *unit_keys().name);
  if (name != nullptr && is<Text>(*name)) out.append_quoted(as<Text>(*name).view());
  out.append('>');
}

constexpr std::int64_t unit_table_room = 16;

constinit UnitDirectory directory;
Table* loaded = nullptr;
Unit* builtins = nullptr;

// The built-in write routine: its values as text, single spaces between
// them, one line feed, handed to the system before it returns.
Result<Object> print_body(ThreadState& ts, Sequence& positional, Table* named) {
  if (named != nullptr && named->used > 0) return raise(ts, errors().type, "print takes no values by name");
  TextBuilder line;
  for (std::int64_t i = 0; i < positional.size; ++i) {
    if (i > 0) line.append(' ');
    line.append_value(*positional.items[i]);
  }
  line.append('\n');
  if (failed(write_all(ts, 1, line.view()))) return nullptr;
  return share(nothing());
}

// The built-in load routine: (name, loading unit's table, locals, names to
// take, relative level).
Result<Object> load_body(ThreadState& ts, Sequence& positional, Table* named) {
  if (positional.size != 5 || (named != nullptr && named->used > 0)) {
    return raise(ts, errors().type, "the load routine takes exactly five positional values");
  }
  Object& name = *positional.items[0];
  Object& names_to_take = *positional.items[3];
  Object& level = *positional.items[4];
  if (!is<Text>(name)) return raise(ts, errors().type, "a unit name must be a text");
  std::int64_t relative = 0;
  if (!is<Integer>(level) || !to_int64(as<Integer>(level), relative) || relative != 0) {
    return raise(ts, errors().import, "only absolute unit names can be loaded");
  }
  bool take_names = is<Sequence>(names_to_take) && as<Sequence>(names_to_take).size > 0;
  // Load each enclosing package first; hand back the first component unless
  // names are to be taken from the full unit.
  std::string_view full = as<Text>(name).view();
  // A name without a package is its own only component, loaded as it is.
  if (full.find('.', 1) == std::string_view::npos) return load_unit_by_name(ts, intern(as<Text>(name)));
  Ref<Object> first;
  Ref<Object> last;
  for (std::size_t end = 0; end != std::string_view::npos;) {
    end = full.find('.', end + 1);
    Text& part = intern(std::string_view(full.data(), end == std::string_view::npos ? full.size() : end));
    last = load_unit_by_name(ts, part);
    if (!last) return nullptr;
    if (!first) first = last;
  }
  return take_names ? std::move(last) : std::move(first);
}

}  // namespace

const Kind Unit::kind = {.name = "unit",
                         .release = release_unit,
                         .write_text = write_unit,
                         .get_field = get_unit_field,
                         .set_field = set_unit_field};

Ref<Unit> make_unit(Text& name) {
  auto* u = static_cast<Unit*>(allocate(sizeof(Unit)));
  init_header(*u, Unit::kind);
  // Room for the unit record and a few names of its own, so that a set-up
  // never makes the table grow.
  u->table = make_table(unit_table_room).leak();
  store(*u->table, *unit_keys().name, name);
  return adopt(u);
}

void set_unit_directory(UnitDirectory d) { directory = d; }
UnitDirectory unit_directory() { return directory; }

const UnitDirectoryEntry* find_directory_entry(std::string_view name) {
  for (const UnitDirectoryEntry& entry : directory) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

Table& loaded_units() {
  assert(loaded != nullptr);
  return *loaded;
}
Unit& builtin_unit() {
  assert(builtins != nullptr);
  return *builtins;
}
Table& builtin_table() { return *builtin_unit().table; }

Text& load_routine_name() { return rt::name<"load_unit">(); }

namespace {

// Out of line, so that a load that finds its unit costs no frame for the message.
[[gnu::noinline]] Result<Object> no_such_unit(ThreadState& ts, Text& name) {
  TextBuilder message;
  message.append("no unit named ");
  message.append_quoted(name.view());
  return raise(ts, errors().import, message.view());
}

}  // namespace

Result<Object> load_unit_by_name(ThreadState& ts, Text& name) {
  Table& units = loaded_units();
  if (Object* entered = find(units, name)) return share(*entered);
  const UnitDirectoryEntry* entry = find_directory_entry(name.view());
  if (entry == nullptr) [[unlikely]]
    return no_such_unit(ts, name);
  Ref<Unit> unit = make_unit(name);
  store(units, name, *unit);
  Ref<Object> result = entry->setup(ts, *unit, *entry);
  // The error state decides, not the returned value.
  if (!error_pending(ts) && !result) {
    raise(ts, errors().runtime, "a unit set-up returned no result and no error");
  }
  if (error_pending(ts)) {
    take_away(units, name);
    return nullptr;
  }
  // The description's initialising field goes back to false once the set-up
  // has completed. Its outcome is not looked at, and nothing it leaves pending
  // may turn a good load into a failure.
  Object* found = find(*unit->table, *unit_keys().description);
  if (found != nullptr && found != &nothing() && found->kind->get_field != nullptr) {
    // Held while its fields are read and set, whatever they do to the table.
    Ref<Object> description = share(*found);
    bool present = static_cast<bool>(
        Ref<Object>(description->kind->get_field(ts, *description, *unit_keys().initialising)));
    if (present && description->kind->set_field != nullptr) {
      (void)description->kind->set_field(ts, *description, *unit_keys().initialising, false_value());
    }
    clear_error(ts);
  }
  return result;
}

void prepare_runtime() {
  if (loaded != nullptr) return;
  loaded = make_table().leak();
  builtins = make_unit(rt::name<"<built-in>">()).leak();
  store(*builtins->table, rt::name<"print">(), make_builtin("print", print_body));
  store(*builtins->table, load_routine_name(), make_builtin("load_unit", load_body));
  enter_bootstrap_unit();
}

}  // namespace rt
