// The loader, the unit description and its maker, and the bootstrap unit.
#include "runtime/loading.h"

#include <utility>

#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/thread.h"

namespace rt {
namespace {

void release_loader(Object& o) { deallocate(&o); }

void write_loader(Object& o, TextBuilder& out) {
  out.append("<loader of unit ");
  out.append_quoted(static_cast<Loader&>(o).entry->name);
  out.append('>');
}

void release_description(Object& o) {
  auto& d = static_cast<UnitDescription&>(o);
  for (Object* value : d.known) give_up_hold_if_any(value);
  give_up_hold_if_any(d.others);
  deallocate(&d);
}

// The known fields' names, in slot order.
constexpr Text* known_names[UnitDescription::known_count] = {
    fixed_name_address("name"), fixed_name_address("loader"), fixed_name_address("initialising"),
    fixed_name_address("origin"), fixed_name_address("has_location")};
static_assert(known_names[2] == unit_key_names.initialising);

// Puts `value` (which may be null) in an empty slot with a hold of its own.
void give_hold(Object*& slot, Object* value) {
  if (value != nullptr) take_hold(*value);
  slot = value;
}

// The slot of a known field, or -1. `name` is interned.
int known_slot(const Text& name) {
  for (int i = 0; i < UnitDescription::known_count; ++i) {
    if (known_names[i] == &name) return i;
  }
  return -1;
}

std::nullptr_t missing_field(ThreadState& ts, Object& self, Text& name) {
  TextBuilder message;
  message.append_quoted(self.kind->name);
  message.append(" object has no field ");
  message.append_quoted(name.view());
  return raise(ts, errors().missing_field, message.view());
}

// The reads and sets below take a short path for a known field named by its
// interned text, which calls nothing on the way; every other case goes to
// the out-of-line path, which interns the name first.

[[gnu::noinline]] Result<Object> get_other_field(ThreadState& ts, Object& self, Text& name) {
  Object* value = description_field(static_cast<UnitDescription&>(self), name);
  if (value == nullptr) return missing_field(ts, self, name);
  return share(*value);
}

Result<Object> get_description_field(ThreadState& ts, Object& self, Text& name) {
  auto& d = static_cast<UnitDescription&>(self);
  int slot = name.interned ? known_slot(name) : -1;
  if (slot < 0 || d.known[slot] == nullptr) [[unlikely]]
    return get_other_field(ts, self, name);
  return share(*d.known[slot]);
}

[[gnu::noinline]] Status set_other_field(UnitDescription& d, Text& name, Object& value) {
  Text& key = intern(name);
  int slot = known_slot(key);
  if (slot < 0) {
    if (d.others == nullptr) d.others = make_table().leak();
    store(*d.others, key, value);
    return Status::ok;
  }
  take_hold(value);
  // Last: the old value's release may run code that reads the description.
  give_up_hold_if_any(std::exchange(d.known[slot], &value));
  return Status::ok;
}

[[gnu::noinline]] Status give_up_replaced(Object& old) {
  give_up_hold(old);
  return Status::ok;
}

Status set_description_field(ThreadState&, Object& self, Text& name, Object& value) {
  auto& d = static_cast<UnitDescription&>(self);
  int slot = name.interned ? known_slot(name) : -1;
  if (slot < 0) [[unlikely]]
    return set_other_field(d, name, value);
  take_hold(value);
  // Last: the old value's release may run code that reads the description.
  if (Object* old = std::exchange(d.known[slot], &value)) return give_up_replaced(*old);
  return Status::ok;
}

Ref<Object> make_description(Unit& unit) {
  auto* d = static_cast<UnitDescription*>(allocate(sizeof(UnitDescription)));
  init_header(*d, UnitDescription::kind);
  for (Object*& value : d->known) value = nullptr;
  d->others = nullptr;
  // The description names the unit and the loader that loaded it.
  const UnitKeys& keys = unit_keys();
  Object* name = find(*unit.table, *keys.name);
  Object* loader = find(*unit.table, *keys.loader);
  give_hold(d->known[0], name);
  give_hold(d->known[1], loader);
  return adopt(d);
}

Result<Object> description_maker(ThreadState& ts, Sequence& positional, Table*) {
  if (positional.size != 1 || !derives_from(*positional.items[0]->kind, Unit::kind)) {
    return raise(ts, errors().type, "the description maker takes one unit");
  }
  return make_description(static_cast<Unit&>(*positional.items[0]));
}

}  // namespace

const Kind Loader::kind = {.name = "loader", .release = release_loader, .write_text = write_loader};

const Kind UnitDescription::kind = {.name = "unit description",
                                    .release = release_description,
                                    .get_field = get_description_field,
                                    .set_field = set_description_field};

Ref<Loader> make_loader(const UnitDirectoryEntry& entry) {
  auto* l = static_cast<Loader*>(allocate(sizeof(Loader)));
  init_header(*l, Loader::kind);
  l->entry = &entry;
  return adopt(l);
}

Object* description_field(const UnitDescription& description, Text& name) {
  Text& key = intern(name);
  int slot = known_slot(key);
  if (slot >= 0) return description.known[slot];
  return description.others == nullptr ? nullptr : find(*description.others, key);
}

Text& description_maker_name() { return rt::name<"make_description">(); }
Text& bootstrap_unit_name() { return rt::name<"<bootstrap>">(); }

void enter_bootstrap_unit() {
  Ref<Unit> bootstrap = make_unit(bootstrap_unit_name());
  store(*bootstrap->table, description_maker_name(), make_builtin("make_description", description_maker));
  store(loaded_units(), bootstrap_unit_name(), *bootstrap);
}

}  // namespace rt
