#include "src/cmd/cmd.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "src/cmd/reload.h"
#include "src/cmd/run.h"
#include "src/cmd/termination.h"
#include "src/config/config.h"
#include "tools/logging/rotating_file/rotating_file.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/logging/text.h"
#include "tools/tracing/tracing.h"

namespace discovery::cmd {
namespace {

// The service name of the start-up stage's log records.
constexpr std::string_view kServiceName = "discovery";

// "~/x" is taken relative to the home directory; any other relative path against the working
// directory.
std::string ExpandPath(const std::string& path) {
  if (path.empty()) return path;
  std::filesystem::path p = path;
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    p = std::filesystem::path(home ? home : "") / path.substr(2);
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(p, ec);
  return ec ? p.string() : absolute.lexically_normal().string();
}

}  // namespace

Parsed ParseArgs(int argc, const char* const* argv) {
  CLI::App app{"discovery: the service registry of the platform", "discovery"};
  app.require_subcommand(1, 1);
  app.fallthrough();
  std::string config;
  app.add_option("--config", config, "Config path");
  std::string format;
  CLI::App* run = app.add_subcommand("run", "Run server");
  CLI::App* echo = app.add_subcommand("echo", "echo config");
  echo->add_option("--format", format, "What format to use for output: env/yaml/json");
  CLI::App* version = app.add_subcommand("version", "Version");
  for (CLI::App* sub : {run, echo, version}) sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return {.exit_status = app.exit(help)};
  } catch (const CLI::ParseError& error) {
    std::cerr << (argc > 0 ? argv[0] : "discovery") << ": error: " << error.what() << "\n";
    std::cerr << "Run with --help for more information.\n";
    return {.exit_status = 1};
  }

  Args args{.config = ExpandPath(config), .format = format};
  if (echo->parsed()) args.command = Args::Command::kEcho;
  if (version->parsed()) args.command = Args::Command::kVersion;
  return {.args = args};
}

int Main(int argc, const char* const* argv) {
  BlockTerminationSignals();
  BlockReloadSignal();
  Parsed parsed = ParseArgs(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  const Args& args = *parsed.args;

  // Read once here and passed to whatever needs it. Never freed: the run's components keep
  // reading it while the process ends.
  auto* config = new config::Config();
  config->Init(args.config);
  const config::Config& cfg = *config;
  // A log path that names a directory, a device or a link is refused before anything is logged:
  // the log file is rotated by renaming it.
  if (tools::Status usable = tools::rotating_file::CheckPath(cfg.log.path); !usable) {
    tools::logging::DefaultLog(tools::logging::Level::kFatal, usable.error().Text());
    return 1;
  }
  tools::tracing::Setup({.service_name = std::string(kServiceName), .service_version = kVersion});
  tools::system_logger::DefaultSystemLoggerInit({
      .path = cfg.log.path,
      .service_name = kServiceName,
      .service_version = kVersion,
      .level = cfg.log.lvl,
      .trace_id_of = tools::tracing::TraceIdHexOf,
  });

  switch (args.command) {
    case Args::Command::kVersion:
      std::printf("Version: %s\n", kVersion);
      return 0;
    case Args::Command::kEcho:
      std::fputs(config::EchoHeader().c_str(), stdout);
      std::fputs((cfg.Marshal(args.format) + "\n").c_str(), stdout);
      return 0;
    case Args::Command::kRun:
      return Run(cfg);
  }
  return 1;
}

}  // namespace discovery::cmd
