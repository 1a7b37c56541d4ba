// Times the library's own work for bench/run.sh:
//   download_bench sha256 FILE        sha256_file over FILE
//   download_bench download DEST      download_model into DEST (the address,
//                                     digest and size come from PARLAVO_TEST_*)
//   download_bench cadence DEST S     download_model into DEST, cancelled after
//                                     S seconds, timing its status reports
// Prints "seconds=S", "ended_at=T" (Unix time, with fractions, at which the
// work ended: set against the server's time of its last byte, it gives the
// time from the last byte to the verified file) and, on Linux,
// "idle_kib=I peak_kib=P" (resident memory before the work and its
// high-water mark; -1 elsewhere); cadence prints
// "first_status=F longest_gap=G reports=N" in seconds instead.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/text.h"

namespace {

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[1]) == "cadence")) {
    std::cerr << "usage: download_bench (sha256 FILE | download DEST | cadence DEST SECONDS)\n";
    return 2;
  }
  std::string mode = argv[1];
  auto path = ai_runtime::path_from_utf8(argv[2]);
  long idle = status_kib("VmRSS");
  auto started = std::chrono::steady_clock::now();
  try {
    if (mode == "sha256") {
      std::cout << "sha256=" << ai_runtime::sha256_file(path) << "\n";
    } else if (mode == "download") {
      ai_runtime::download_model(path);
    } else if (mode == "cadence") {
      const double limit = std::stod(argv[3]);
      std::vector<double> at;
      auto since_start = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      };
      try {
        ai_runtime::download_model(
            path, [&](std::optional<int>, const std::string&) { at.push_back(since_start()); }, {},
            [&] { return since_start() >= limit; });
      } catch (const ai_runtime::DownloadCancelled&) {
      }
      double longest = 0;
      for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
      std::cout << "first_status=" << (at.empty() ? -1.0 : at.front()) << " longest_gap=" << longest
                << " reports=" << at.size() << "\n";
      return 0;
    } else {
      std::cerr << "unknown mode " << mode << "\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double ended_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::cout << "seconds=" << seconds << "\n";
  std::cout << std::fixed << std::setprecision(6) << "ended_at=" << ended_at << "\n" << std::defaultfloat;
  std::cout << "idle_kib=" << idle << " peak_kib=" << status_kib("VmHWM") << "\n";
  return 0;
}
