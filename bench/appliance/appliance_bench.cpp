// appliance_bench: the appliance manager's two costly steps, each as a ratio
// against a baseline measured in the same run.
//
// 1. An audit chain append reads and decodes every earlier line under the file
//    lock before it appends and syncs one line. Baseline: the bare durable
//    append (open, flock, append one line, fsync) on a file of the same size.
//    Measured at chains of 0, 1,000, 10,000 and 100,000 lines.
// 2. A recovery credential check (Argon2id with the stand-in CLI's defaults:
//    64 MiB, 3 passes, 4 lanes). Baseline: the API's bcrypt check at cost 10.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance/auditchain/auditchain.h"
#include "appliance/credential/credential.h"
#include "common/crypto.h"

using namespace kestrelon;
using namespace kestrelon::appliance;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double MedianMs(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return Median(ms);
}

void BareAppend(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::flock(fd, LOCK_EX);
  ::lseek(fd, 0, SEEK_END);
  if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
  ::fsync(fd);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("appliance-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string chainPath = dir + "/audit.jsonl", barePath = dir + "/bare.jsonl";
  const AuditDetails details = {{"purpose", "change network settings"}};

  std::printf("audit chain append (median of 20, ms)\n");
  std::printf("%10s %12s %12s %8s\n", "lines", "chain", "bare", "ratio");
  AuditChain chain(chainPath);
  size_t lines = 0;
  for (size_t target : {size_t{0}, size_t{1000}, size_t{10000}, size_t{100000}}) {
    // Grow both files to the target with real chain lines (fast, unsynced).
    if (lines < target) {
      std::string text;
      AuditEvent e;
      e.actor = "user:site.admin";
      e.action = "appliance.step_up";
      e.result = "ok";
      e.details = details;
      e.ts = "2026-03-04T05:06:07.123Z";
      auto existing = DecodeAuditChain([&] {
        std::string t;
        if (FILE* f = std::fopen(chainPath.c_str(), "r")) {
          char buf[65536];
          size_t n;
          while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, n);
          std::fclose(f);
        }
        return t;
      }());
      e.prev = existing && !existing->empty() ? existing->back().hash : "";
      for (; lines < target; ++lines) {
        e.hash = AuditEventHash(e);
        text += EncodeAuditEvent(e) + "\n";
        e.prev = e.hash;
      }
      FILE* f = std::fopen(chainPath.c_str(), "a");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      std::filesystem::copy_file(chainPath, barePath, std::filesystem::copy_options::overwrite_existing);
    }
    const std::string line = R"({"ts":"2026-03-04T05:06:07.123Z","actor":"x"})" "\n";
    const double c = MedianMs(20, [&] {
      if (!chain.Append("user:site.admin", "appliance.step_up", "ok", details)) std::abort();
    });
    const double b = MedianMs(20, [&] { BareAppend(barePath, line); });
    lines += 20;
    std::printf("%10zu %12.3f %12.3f %8.1f\n", target, c, b, c / b);
  }

  std::printf("\ncredential check (median of 5, ms)\n");
  auto stored = credential::ParseHash(*credential::HashCredential("orange-kettle-harbour-42"));
  const std::string bcrypt = *BcryptHash("a long enough secret", 10);
  const double a = MedianMs(5, [&] { (void)credential::Matches(*stored, "orange-kettle-harbour-41"); });
  const double b = MedianMs(5, [&] { (void)BcryptVerify("a long enough secreT", bcrypt); });
  std::printf("%-34s %10.1f\n%-34s %10.1f\n%-34s %10.2f\n", "argon2id m=64MiB t=3 p=4", a, "bcrypt cost 10 (baseline)", b,
              "ratio", a / b);
  std::filesystem::remove_all(dir);
  return 0;
}
