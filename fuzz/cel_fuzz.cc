// The rule expression compiler, and the evaluator on what compiles.
#include "fuzz/fuzz.h"
#include "validate/cel.h"
#include "validatetest/cases.pb.h"

OSTREL_FUZZ_TARGET(cel, data, size) {
  namespace vt = ::ostrel::validatetest;
  // Built on the first input and kept for the life of the process; every later input evaluates
  // against this same message.
  static const vt::Lists* self = [] {
    auto* m = new vt::Lists;
    m->add_ids("a");
    m->add_ids("b");
    m->add_tags("x");
    m->add_tags("yz");
    for (int i : {3, 1, 2}) m->add_indexes(i);
    m->add_points()->set_x(1.5);
    return m;
  }();
  // Compiled for the type of `self`, so the fields an expression names are those Eval reads.
  auto program = ostrel::validate::cel::Program::Compile(ostrel::fuzz::Text(data, size),
                                                         vt::Lists::descriptor());
  // An evaluation error is as acceptable as a value.
  if (program) (void)program->Eval(*self);
}
