/*
 * Tests kind ancestry by record address, releases values through their kind, and keeps the one
 * declined marker.
 */
#include "runtime/object.h"

namespace rt {
namespace {

const Kind declined_kind = {.name = "declined"};
// Immortal, since its kind has no release to run.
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
