// A check that a scenario gives back every hold it takes on the values that
// live for the whole process, and every pooled byte it asks for.
//
// The nothing value, true and false, the shared small Integers, the fixed
// names and the program's constants never go away, so a hold too many or
// too few on them changes nothing anyone looks at, until a count reaches 0
// and the value is released. The units loaded when the balance is made, their
// tables and the built-in unit's table (which every frame holds) stay as long
// as the test child does. The balance reads their hold counts and the pool's
// live bytes when it is made, and `expect_balanced` compares them with the
// counts then, less what the scenario says it keeps.
//
// The runtime must be prepared first. The balance holds the units and tables
// it follows, so a scenario that gives one up too often leaves a count that
// differs rather than a value read after its release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/object.h"

namespace app {
struct Frame;
}

namespace test {

class HoldBalance {
 public:
  HoldBalance();
  ~HoldBalance();
  HoldBalance(const HoldBalance&) = delete;
  HoldBalance& operator=(const HoldBalance&) = delete;

  // The scenario keeps `holds` more holds on `value` (fewer, when negative).
  HoldBalance& keeps(rt::Object& value, std::intptr_t holds = 1);
  // The scenario keeps `bytes` more pooled bytes than it started with.
  HoldBalance& keeps_bytes(std::ptrdiff_t bytes);
  // The scenario keeps `frames` more frames like `frame` (fewer, when
  // negative): the frame a first call leaves in its routine's cached-frame
  // slot, or the one an error exit takes out of it. Each comes with its
  // memory and its holds on the unit table and the built-in table. Read while
  // `frame` lives.
  HoldBalance& keeps_frame(const app::Frame& frame, std::intptr_t frames = 1);

  // Every count as it was, but for what the scenario keeps: a GoogleTest
  // failure naming each value that differs, under `what`.
  void expect_balanced(const std::string& what = "") const;

 private:
  struct Count {
    rt::Object* value;
    std::intptr_t holds;  // at the start, plus what is kept
    bool held;            // the balance holds it while it lives
  };
  void follow(rt::Object& value, bool hold);

  std::vector<Count> counts_;
  std::size_t live_bytes_;
};

// Runs `scenario` and checks the balance around it; `kept` says what it keeps.
void expect_hold_balance(const std::string& what, const std::function<void()>& scenario,
                         const std::function<void(HoldBalance&)>& kept = {});

}  // namespace test
