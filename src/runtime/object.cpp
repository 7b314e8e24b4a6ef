#include "runtime/object.h"

namespace rt {
namespace {

const Kind declined_kind = {.name = "declined",
                            .base = nullptr,
                            .release = nullptr,
                            .add = nullptr,
                            .add_in_place = nullptr,
                            .next = nullptr,
                            .write_text = nullptr,
                            .get_field = nullptr,
                            .set_field = nullptr,
                            .call = nullptr};
Object declined_value = {&declined_kind, immortal_holds};

}  // namespace

bool derives_from(const Kind& kind, const Kind& base) {
  for (const Kind* k = &kind; k != nullptr; k = k->base) {
    if (k == &base) return true;
  }
  return false;
}

void release_value(Object& o) {
  assert(o.kind->release != nullptr);
  o.kind->release(o);
}

Object* declined() { return &declined_value; }

}  // namespace rt
