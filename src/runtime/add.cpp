// The add across kinds: the general path, for operands whose sum is no
// shared small value.
#include "runtime/add.h"

#include <string_view>

#include "runtime/error.h"
#include "runtime/text.h"

namespace rt {
namespace {

// Both kinds' plain adds, left's first; declined when neither gives a result.
AddResult plain_add(ThreadState& ts, Object& left, Object& right) {
  const Kind* lk = left.kind;
  const Kind* rk = right.kind;
  if (lk->add != nullptr) {
    AddResult r = lk->add(ts, left, right);
    if (!r.is_declined()) return r;
  }
  if (rk != lk && rk->add != nullptr) return rk->add(ts, left, right);
  return declined();
}

std::nullptr_t raise_unsupported(ThreadState& ts, std::string_view op, Object& left, Object& right) {
  TextBuilder message;
  message.append("unsupported operand type(s) for ");
  message.append(op);
  message.append(": ");
  message.append_quoted(left.kind->name);
  message.append(" and ");
  message.append_quoted(right.kind->name);
  return raise(ts, errors().type, message.view());
}

}  // namespace

Result<Object> detail::add_general(ThreadState& ts, Object& left, Object& right) {
  if (is<Integer>(left) && is<Integer>(right)) return integer_sum(as<Integer>(left), as<Integer>(right));
  AddResult r = plain_add(ts, left, right);
  if (r.is_declined()) return raise_unsupported(ts, "+", left, right);
  return r.result();
}

Result<Object> detail::add_in_place_general(ThreadState& ts, Object& left, Object& right, bool left_alone) {
  if (is<Integer>(left) && is<Integer>(right)) {
    return integer_sum_in_place(as<Integer>(left), as<Integer>(right), left_alone);
  }
  if (is<Float>(left) && is<Float>(right)) return float_add_in_place(ts, left, right, left_alone).result();
  if (left.kind->add_in_place != nullptr) {
    AddResult r = left.kind->add_in_place(ts, left, right, left_alone);
    if (!r.is_declined()) return r.result();
  }
  AddResult r = plain_add(ts, left, right);
  if (r.is_declined()) return raise_unsupported(ts, "+=", left, right);
  return r.result();
}

}  // namespace rt
