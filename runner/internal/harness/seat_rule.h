#pragma once

// Where a harness document's question goes, judged by the program that receives it rather than by
// that program's options: the question goes only to an assistant program, as data.

#include <string>
#include <vector>

#include "base/error.h"

namespace runner::harness {

// Looks through the wrappers at the front of argv (env, nice, timeout, sudo, xargs, npx and the
// like: programs whose operand is another program or a command line) to the program they start,
// and refuses the document when that program runs code it is given (a shell, an interpreter of
// any language, a debugger, an editor with a command mode, a build tool, a database shell, ssh,
// git) and the question reaches it: as an argument anywhere, inside one, or on standard input
// (`stdinQuestion`). A wrapper whose options cannot be told apart from its program, or whose own
// options or operands would take the question, is refused too.
base::Status checkSeatProgram(const std::vector<std::string>& argv, bool stdinQuestion);

}  // namespace runner::harness
