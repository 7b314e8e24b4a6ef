// The loader, the unit description and its maker, and the bootstrap unit.
#include "runtime/loading.h"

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
  give_up_hold(*d.fields);
  deallocate(&d);
}

Object* missing_field(ThreadState& ts, Object& self, Text& name) {
  TextBuilder message;
  message.append_quoted(self.kind->name);
  message.append(" object has no field ");
  message.append_quoted(name.view());
  return raise(ts, errors().missing_field, message.view());
}

Object* get_description_field(ThreadState& ts, Object& self, Text& name) {
  Object* value = find(*static_cast<UnitDescription&>(self).fields, name);
  if (value == nullptr) return missing_field(ts, self, name);
  take_hold(*value);
  return value;
}

Status set_description_field(ThreadState&, Object& self, Text& name, Object& value) {
  store(*static_cast<UnitDescription&>(self).fields, intern(name), value);
  return Status::ok;
}

Ref<Object> make_description(Unit& unit) {
  auto* d = static_cast<UnitDescription*>(allocate(sizeof(UnitDescription)));
  init_header(*d, UnitDescription::kind);
  d->fields = make_table().leak();
  Ref<UnitDescription> description = adopt(d);
  // The description names the unit and the loader that loaded it.
  const UnitKeys& keys = unit_keys();
  if (Object* name = find(*unit.table, *keys.name)) store(*d->fields, intern("name"), *name);
  if (Object* loader = find(*unit.table, *keys.loader)) store(*d->fields, intern("loader"), *loader);
  return description;
}

Object* description_maker(ThreadState& ts, Sequence& positional, Table*) {
  if (positional.size != 1 || !derives_from(*positional.items[0]->kind, Unit::kind)) {
    return raise(ts, errors().type, "the description maker takes one unit");
  }
  return make_description(static_cast<Unit&>(*positional.items[0])).leak();
}

}  // namespace

const Kind Loader::kind = {.name = "loader",
                           .base = nullptr,
                           .release = release_loader,
                           .add = nullptr,
                           .add_in_place = nullptr,
                           .next = nullptr,
                           .write_text = write_loader,
                           .get_field = nullptr,
                           .set_field = nullptr,
                           .call = nullptr};

const Kind UnitDescription::kind = {.name = "unit description",
                                    .base = nullptr,
                                    .release = release_description,
                                    .add = nullptr,
                                    .add_in_place = nullptr,
                                    .next = nullptr,
                                    .write_text = nullptr,
                                    .get_field = get_description_field,
                                    .set_field = set_description_field,
                                    .call = nullptr};

Ref<Loader> make_loader(const UnitDirectoryEntry& entry) {
  auto* l = static_cast<Loader*>(allocate(sizeof(Loader)));
  init_header(*l, Loader::kind);
  l->entry = &entry;
  return adopt(l);
}

Object* description_field(const UnitDescription& description, Text& name) {
  return find(*description.fields, name);
}

Text& description_maker_name() { return intern("make_description"); }
Text& bootstrap_unit_name() { return intern("<bootstrap>"); }

void enter_bootstrap_unit() {
  Ref<Unit> bootstrap = make_unit(bootstrap_unit_name());
  store(*bootstrap->table, description_maker_name(), make_builtin("make_description", description_maker));
  store(loaded_units(), bootstrap_unit_name(), *bootstrap);
}

}  // namespace rt
