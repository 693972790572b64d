#include <cstdio>
#include <cstdlib>

#include "src/cmd/cmd.h"

int main(int argc, char** argv) {
  int status = discovery::cmd::Main(argc, argv);
  // Background tasks (heartbeat timers, log writers) end with the process, not one by one.
  std::fflush(nullptr);
  std::_Exit(status);
}
