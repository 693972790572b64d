#include <cstdio>
#include <cstdlib>

#include "src/cmd/cmd.h"
#include "src/cmd/huge_pages.h"

int main(int argc, char** argv) {
  discovery::cmd::BackHeapWithHugePages();
  int status = discovery::cmd::Main(argc, argv);
  // Background tasks (heartbeat timers, log writers) end with the process, not one by one.
  std::fflush(nullptr);
  std::_Exit(status);
}
