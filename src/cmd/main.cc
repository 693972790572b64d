#include <cstdio>
#include <cstdlib>

#include "src/cmd/cmd.h"
#include "src/cmd/huge_pages.h"
#include "tools/logging/system_logger/system_logger.h"

int main(int argc, char** argv) {
  discovery::cmd::BackHeapWithHugePages();
  int status = discovery::cmd::Main(argc, argv);
  // Background tasks (heartbeat timers, log writers) end with the process, not one by one; the
  // log outputs write the lines they still hold first.
  tools::system_logger::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
