/*
 * Serves profiling data of the running process over HTTP, taken from gperftools, the dynamic
 * linker and Linux's /proc. Each endpoint is a free coroutine that fills the response, and
 * registration binds them to paths under the given group. The only state they share is a flag that
 * admits one CPU profile at a time, since the profiler behind it belongs to the whole process.
 * That profile goes through a temporary file, which is read back and removed before the flag is
 * released.
 */
#include "src/api/http/pprof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "tools/context/await.h"

namespace discovery::pprof {
namespace {

namespace http = tools::http;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr int kDefaultSeconds = 30;
// A profile holds the process-wide profiler for its whole length: longer ones are refused.
constexpr int kMaxSeconds = 600;

constexpr std::string_view kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles:<br>
<table>
<tr><td><a href="profile">profile</a></td><td>CPU profile; ?seconds=N (default 30, at most 600)</td></tr>
<tr><td><a href="heap">heap</a></td><td>sampled heap profile (start with TCMALLOC_SAMPLE_PARAMETER=524288)</td></tr>
<tr><td><a href="threads">threads</a></td><td>threads of the process</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>command line of the program</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>symbol lookup (GET or POST "0xADDR+0xADDR")</td></tr>
</table>
<p>Read a profile with: pprof PROGRAM http://HOST/debug/pprof/profile</p>
</body>
</html>
)";

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

void Text(http::Response& response, unsigned status, std::string body) {
  response.status = status;
  response.headers.Set("Content-Type", std::string(kText));
  response.body = std::move(body);
}

void Attachment(http::Response& response, std::string_view name, std::string body) {
  response.headers.Set("Content-Type", std::string(kBinary));
  response.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  response.body = std::move(body);
}

// The value of `name` in a raw query, or empty.
std::string_view QueryValue(std::string_view query, std::string_view name) {
  // Names are compared whole and the first match wins: in "xseconds=1&seconds=5&seconds=9" the
  // value of "seconds" is "5". A name without '=' gives an empty value. Nothing is
  // percent-decoded, and the result is a view into `query`.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

http::Task<> Index(http::Request&, http::Response& response) {
  response.headers.Set("Content-Type", "text/html; charset=utf-8");
  response.body = kIndex;
  co_return;
}

http::Task<> Cmdline(http::Request&, http::Response& response) {
  std::string line = ReadFile("/proc/self/cmdline");
  // The kernel ends each argument with a NUL, so "prog\0-v\0" loses only the last one and the
  // separators between arguments stay.
  if (!line.empty() && line.back() == '\0') line.pop_back();
  Text(response, 200, std::move(line));
  co_return;
}

// One CPU profile at a time: the profiler is process-wide.
std::atomic<bool> cpu_profile_running{false};

http::Task<> Profile(http::Request& request, http::Response& response) {
  int64_t seconds = 0;
  std::string_view given = QueryValue(request.query, "seconds");
  // When the text is missing or not a number, `seconds` keeps its 0 and the default of 30 applies
  // below. Parsing stops at the first character that is no digit, so "20s" counts as 20.
  const auto parsed = std::from_chars(given.data(), given.data() + given.size(), seconds);
  if (seconds <= 0) seconds = kDefaultSeconds;
  // A number too large for int64_t also leaves `seconds` at 0, which the line above has turned
  // into 30. Checking the parse error as well gets such a request refused instead of run with the
  // default.
  if (seconds > kMaxSeconds || parsed.ec == std::errc::result_out_of_range) {
    Text(response, 400, fmt::format("seconds must be at most {}\n", kMaxSeconds));
    co_return;
  }

  // The exchange tests and claims the flag in one step, so of two simultaneous requests exactly
  // one sees false and goes on.
  if (cpu_profile_running.exchange(true)) {
    Text(response, 500, "Could not enable CPU profiling: a CPU profile is being taken already\n");
    co_return;
  }
  // Releases the flag on every way out from here, including a failed start. It must stand after
  // the check above: a refused request would otherwise clear the flag of the profile still
  // running. It also lasts until the file is read and removed, which matters because each profile
  // of this process uses the same path.
  struct Done {
    ~Done() { cpu_profile_running = false; }
  } done;
  auto path =
      std::filesystem::temp_directory_path() / fmt::format("discovery-cpu-{}.prof", getpid());
  if (ProfilerStart(path.c_str()) == 0) {
    Text(response, 500, "Could not enable CPU profiling\n");
    co_return;
  }
  // The wait ends early when the request's scope ends: the client hung up, or the server stops.
  co_await tools::context::AwaitDone(request.context, std::chrono::seconds(seconds));
  // Stopping comes before reading, because the profiler writes out its remaining samples when it
  // stops; an earlier read could find an incomplete profile.
  ProfilerStop();
  std::string profile = ReadFile(path);
  // With an error code the removal does not throw, so a failed clean-up does not cost the client
  // its finished profile.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  Attachment(response, "profile", std::move(profile));
}

http::Task<> Heap(http::Request&, http::Response& response) {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  Attachment(response, "heap", std::move(sample));
  co_return;
}

// Finds the symbol through the dynamic linker, which knows only exported dynamic symbols; an
// address it cannot name gives an empty string.
std::string SymbolName(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free. For a name that
  // is not a mangled C++ one, such as "main", the status is not 0 and the name is returned as it
  // stands.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : info.dli_sname;
}

http::Task<> Symbol(http::Request& request, http::Response& response) {
  // The addresses come in the body of a POST, or as the raw query of a GET.
  std::string_view list =
      request.method == "POST" ? std::string_view(request.body) : std::string_view(request.query);
  std::string answer = "num_symbols: 1\n";
  while (!list.empty()) {
    auto plus = list.find('+');
    std::string_view word = list.substr(0, plus);
    // Drops the word and its '+', or the whole rest after the last word, so the loop always ends.
    // "0x10+0x20" gives "0x10", then "0x20", then an empty list.
    list.remove_prefix(plus == std::string_view::npos ? list.size() : plus + 1);
    // from_chars takes no "0x" prefix in base 16: it would read the 0 and stop at the x.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    // A word has to be hexadecimal to its end; "12zz" or an empty word is skipped and the
    // remaining ones are still answered.
    if (ec != std::errc() || end != word.data() + word.size()) continue;
    if (std::string name = SymbolName(address); !name.empty()) {
      answer += fmt::format("{:#x} {}\n", address, name);
    }
  }
  Text(response, 200, std::move(answer));
  co_return;
}

http::Task<> Threads(http::Request&, http::Response& response) {
  std::string lines;
  int count = 0;
  std::error_code ec;
  // With the error code, a directory that cannot be opened yields no entries, and the answer is
  // then "threads: 0".
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The state is the field after the parenthesised name in "stat".
    std::string stat = ReadFile(task.path() / "stat");
    // A thread's name may itself hold parentheses, so the last ')' is the one that closes it: in
    // "71 (a) b) S 1" the state is the S two characters further on. A thread that ended since it
    // was listed has no text here and shows '?'.
    auto close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    lines += fmt::format("{} {} {}\n", task.path().filename().string(), name, state);
    ++count;
  }
  Text(response, 200, fmt::format("threads: {}\n{}", count, lines));
  co_return;
}

}  // namespace

void Register(const tools::http_router::Group& group) {
  group.GET("/", Index);
  group.GET("/cmdline", Cmdline);
  group.GET("/profile", Profile);
  group.GET("/heap", Heap);
  group.GET("/symbol", Symbol);
  // Only the POST form carries its addresses in the body, so only this route asks for the body to
  // be read.
  group.POST("/symbol", Symbol, {.reads_body = true});
  group.GET("/threads", Threads);
}

}  // namespace discovery::pprof
