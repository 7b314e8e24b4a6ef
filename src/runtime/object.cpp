#include "runtime/object.h"

namespace rt {
namespace {

// Never handed out as a value: only a declined add's answer points here.
const Kind declined_kind = {.name = "declined"};

}  // namespace

Object detail::declined_value = {&declined_kind, immortal_holds};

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

}  // namespace rt
