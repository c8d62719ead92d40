// Times the decoding of a retrieve answer and the choice of its stale records, in process:
//   zonepoint_decode_bench RECORDS...   prints "RECORDS BYTES median_ms min_ms" per size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reconcile/stale.h"

namespace {

// The same shape of answer the benchmark's mock provider sends.
std::string answer(int count) {
  std::string out = R"({"status":"SUCCESS","cloudflare":"enabled","records":[)";
  for (int i = 0; i < count; ++i) {
    const bool v6 = i % 7 == 6;
    const bool stale = i == count / 2;
    out += (i ? "," : "");
    out += R"({"id": ")" + std::to_string(100000 + i) + R"(", "name": "h)" + std::to_string(i) +
           R"(.big.example", "type": ")" + (v6 ? "AAAA" : "A") + R"(", "content": ")" +
           (v6      ? "2001:db8::1"
            : stale ? "198.51.100.1"
                    : "203.0.113.7") +
           R"(", "ttl": "600", "prio": "0", "notes": ""})";
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    const int count = std::atoi(argv[a]);
    const std::string text = answer(count);
    std::vector<double> ms;
    size_t stale = 0;
    for (int run = 0; run < 21; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const auto table = reconcile::selectStale(text, "big.example", "203.0.113.7");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      stale = table.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%d %zu %.2f %.2f %zu\n", count, text.size(), ms[ms.size() / 2], ms.front(), stale);
  }
  return 0;
}
