// Runtime profiling under a route group (normally "/debug/pprof"), for the pprof tools:
//   /                 index page
//   /cmdline          the program's command line, arguments separated by NUL bytes
//   /profile?seconds  a CPU profile over that many seconds (30 by default), gperftools format
//   /heap             a sampled heap profile (heap_v2 text); tcmalloc samples only when the
//                     process was started with TCMALLOC_SAMPLE_PARAMETER set (e.g. 524288)
//   /symbol           symbol lookup, GET and POST: "0xADDR+0xADDR" → "0xADDR name" lines
//   /threads          the threads of the process with their names and states
#pragma once

#include "tools/http/router/router.h"

namespace discovery::pprof {

void Register(const tools::http_router::Group& group);

}  // namespace discovery::pprof
