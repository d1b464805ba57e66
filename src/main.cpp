#include <malloc.h>

#include "cli/composition_root.h"

int main(int argc, char** argv) {
  // One malloc arena for the whole process, set before any thread starts: the daemon's few
  // threads allocate little, and an arena of their own each would hold resident pages (about
  // 80 kB in the production shape) for no speed that matters here.
  ::mallopt(M_ARENA_MAX, 1);
  return gw::RunMain(argc, argv);
}
