// context 'PROMPT': builds the job turn context of the prompt in-process against the current HOME
// and prints it as JSON (keys in the rendered context's order), exit 0; or the error's display
// text on stderr, exit 1. A usage error exits 2.
#include <cstdio>
#include <string>

#include "bridge/json_strict.h"
#include "bridge/turn_context.h"

int main(int argc, char** argv) {
  using namespace orrivel;
  if (argc != 2) {
    std::fputs("usage: context 'PROMPT'\n", stderr);
    return 2;
  }
  auto built = turn_context::build_job_turn_context(argv[1]);
  if (!built) {
    std::fprintf(stderr, "%s\n", instruction_retrieval::fmt_context_error(built.error()).c_str());
    return 1;
  }
  std::printf("%s\n", orrivel::json::dump_compact(turn_context::instruction_context_json(*built)).c_str());
  return 0;
}
