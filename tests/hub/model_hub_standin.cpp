// model_hub_standin: the stand-in model hub as a program of its own, for the
// end-to-end tests and the demo. It serves one file (given, or generated from a
// size and a seed) until it is killed.
//
//   model_hub_standin (--file PATH | --size BYTES [--seed N]) [--port P]
//       [--port-file PATH] [--log PATH] [--fault NAME] [--fault-requests N]
//       [--error-status S] [--cut-bytes N] [--stall-ms MS] [--redirect-to URL]
//       [--corrupt-at N] [--unknown-total] [--rate BYTES_PER_SECOND]
//       [--tls-cert PATH --tls-key PATH] [--print-sha256]
//
// --port-file receives the port once the hub listens (written whole, so a
// reader never sees half a number). --log receives one JSON line per request:
// {"method":..,"target":..,"headers":{..}}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/sha256.h"
#include "tests/support/model_hub.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "model_hub_standin: " << problem << "\n"
            << "usage: model_hub_standin (--file PATH | --size BYTES [--seed N]) [--port P] [--port-file PATH]\n"
               "       [--log PATH] [--fault NAME] [--fault-requests N] [--error-status S] [--cut-bytes N]\n"
               "       [--stall-ms MS] [--redirect-to URL] [--corrupt-at N] [--unknown-total]\n"
               "       [--rate BYTES_PER_SECOND] [--tls-cert PATH --tls-key PATH] [--print-sha256]\n";
  return 2;
}

int run(int argc, char** argv) {
  using test_support::HubOptions;
  std::optional<std::string> file, port_file, log_file, tls_cert, tls_key;
  std::uint64_t size = 0, seed = 1;
  bool have_size = false, print_sha = false;
  int port = 0;
  HubOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--file")
      file = value();
    else if (arg == "--size")
      size = std::stoull(value()), have_size = true;
    else if (arg == "--seed")
      seed = std::stoull(value());
    else if (arg == "--port")
      port = std::stoi(value());
    else if (arg == "--port-file")
      port_file = value();
    else if (arg == "--log")
      log_file = value();
    else if (arg == "--fault") {
      std::string name = value();
      auto fault = test_support::hub_fault_from_name(name);
      if (!fault) return usage("unknown fault " + name);
      options.fault = *fault;
    } else if (arg == "--fault-requests")
      options.fault_requests = std::stoi(value());
    else if (arg == "--error-status")
      options.error_status = std::stoi(value());
    else if (arg == "--cut-bytes")
      options.cut_bytes = std::stoull(value());
    else if (arg == "--stall-ms")
      options.stall_ms = std::stoi(value());
    else if (arg == "--redirect-to")
      options.redirect_to = value();
    else if (arg == "--corrupt-at")
      options.corrupt_at = std::stoull(value());
    else if (arg == "--unknown-total")
      options.unknown_total = true;
    else if (arg == "--rate")
      options.bytes_per_second = std::stoull(value());
    else if (arg == "--tls-cert")
      tls_cert = value();
    else if (arg == "--tls-key")
      tls_key = value();
    else if (arg == "--print-sha256")
      print_sha = true;
    else
      return usage("unknown option " + arg);
  }
  if (file.has_value() == have_size) return usage("give either --file or --size");
  if (tls_cert.has_value() != tls_key.has_value()) return usage("--tls-cert and --tls-key go together");

  std::shared_ptr<test_support::HubContent> content;
  std::string sha;
  if (file) {
    auto path = ai_runtime::path_from_utf8(*file);
    content = test_support::HubContent::from_file(path);
    if (print_sha) sha = ai_runtime::sha256_hex(ai_runtime::read_file(path));
  } else {
    std::string bytes = test_support::generate_model_bytes(size, seed);
    if (print_sha) sha = ai_runtime::sha256_hex(bytes);
    content = test_support::HubContent::from_bytes(std::move(bytes));
  }
  std::optional<test_support::TlsFiles> tls;
  if (tls_cert)
    tls = test_support::TlsFiles{ai_runtime::path_from_utf8(*tls_cert), ai_runtime::path_from_utf8(*tls_key)};

  test_support::ModelHub hub(content, options, tls, port);
  std::mutex log_mutex;
  std::ofstream log;
  if (log_file) {
    log.open(ai_runtime::path_from_utf8(*log_file), std::ios::app | std::ios::binary);
    hub.on_request([&](const test_support::HubRequest& request) {
      nlohmann::ordered_json headers = nlohmann::ordered_json::object();
      for (const auto& [name, value] : request.headers) headers[name] = value;
      nlohmann::ordered_json line{{"method", request.method}, {"target", request.target}, {"headers", headers}};
      std::lock_guard<std::mutex> lock(log_mutex);
      log << line.dump() << "\n";
      log.flush();
    });
  }
  if (port_file) ai_runtime::write_file_atomic(ai_runtime::path_from_utf8(*port_file), std::to_string(hub.port()));
  std::cout << hub.url() << "\n";
  if (print_sha) std::cout << sha << "\n";
  std::cout.flush();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

static int run_guarded(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return usage(e.what());
  }
}

#ifdef _WIN32
// The Windows build links with -municode: arguments arrive as UTF-16.
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(ai_runtime::wide_to_utf8(wargv[i]));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  return run_guarded(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run_guarded(argc, argv); }
#endif
