// Seal/Open of game-sized datagrams next to raw OpenSSL AES-256-GCM of the same sizes (the
// floor), Window::Accept, and heap allocations per operation. After the Google Benchmark table
// it prints a summary: ns/op, ours/raw and allocations per op.
#include "bench/alloc_counter.h"
#include "bench/summary_main.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/data.h"
#include "internal/protocol/window.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <map>

using namespace vb::protocol;

namespace {

// A fixed key is enough, and it repeats the byte that the raw OpenSSL case uses.
Codec benchCodec() {
  std::array<uint8_t, 32> k;
  k.fill(0x5a);
  return *NewCodecKey(k);
}

// The caller reads before after its setup and warm-up, so these are not charged to the loop. Two
// allocations over 1000 iterations give 0.002.
void setAllocs(benchmark::State& st, uint64_t before) {
  st.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(vb::bench::AllocCount() - before) / static_cast<double>(st.iterations()));
}

void BM_Codec_Seal(benchmark::State& st) {
  Codec c = benchCodec();
  Bytes payload(static_cast<size_t>(st.range(0)), 0x33);
  Bytes out;
  // Room for the whole sealed datagram is reserved up front, and clear keeps the capacity, so the
  // output buffer doesn't add allocations of its own.
  out.reserve(payload.size() + Overhead);
  uint64_t seq = 1;
  c.Seal(out, {TypeData, 1, seq}, payload);  // warm the per-thread context
  uint64_t before = vb::bench::AllocCount();
  for (auto _ : st) {
    out.clear();
    c.Seal(out, {TypeData, 1, ++seq}, payload);
    benchmark::DoNotOptimize(out.data());
  }
  setAllocs(st, before);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_Codec_Open(benchmark::State& st) {
  Codec c = benchCodec();
  Bytes payload(static_cast<size_t>(st.range(0)), 0x33);
  Bytes d;
  // Sealed once, outside the timing; each iteration then opens this same datagram.
  c.Seal(d, {TypeData, 1, 1}, payload);
  Bytes plain;
  plain.reserve(payload.size());
  (void)c.Open(plain, d);
  uint64_t before = vb::bench::AllocCount();
  for (auto _ : st) {
    plain.clear();
    auto h = c.Open(plain, d);
    benchmark::DoNotOptimize(h);
  }
  setAllocs(st, before);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_RawGCM_Encrypt(benchmark::State& st) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32];
  std::fill(std::begin(key), std::end(key), 0x5a);
  // Sets the key once, without an IV. The loop passes null for cipher and key and so keeps them,
  // which leaves only per-datagram work in the time.
  EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr);
  Bytes payload(static_cast<size_t>(st.range(0)), 0x33);
  Bytes out(payload.size() + 16);
  uint8_t iv[12] = {1};
  uint8_t aad[20] = {2};
  uint64_t before = vb::bench::AllocCount();
  for (auto _ : st) {
    int n = 0;
    iv[0]++;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    // A null output buffer marks the input as additional data, which is authenticated but not
    // encrypted.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &n, payload.data(), static_cast<int>(payload.size()));
    // Final writes no bytes in GCM but completes the tag, so it must come before the tag is
    // fetched. The tag goes behind the ciphertext: bytes 64 to 79 for a 64-byte payload.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + payload.size());
    benchmark::DoNotOptimize(out.data());
  }
  setAllocs(st, before);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_Window_Accept(benchmark::State& st) {
  Window w;
  uint64_t s = 1;
  uint64_t before = vb::bench::AllocCount();
  for (auto _ : st) {
    // Mostly in order with an occasional late duplicate, as the duplicate mode produces.
    benchmark::DoNotOptimize(w.Accept(s));
    // At s = 4 this offers 2 again, which was already offered two iterations earlier. Four
    // iterations thus make five Accept calls, and the reported time is slightly more than that of
    // one call.
    if (s % 4 == 0) benchmark::DoNotOptimize(w.Accept(s - 2));
    ++s;
  }
  setAllocs(st, before);
}

// Times writing a datagram and parsing it back together. It sets no allocation counter and has no
// row in the summary.
void BM_Data_AppendParse(benchmark::State& st) {
  Bytes payload(128, 1), out;
  out.reserve(256);
  Flow f{{vb::net::Addr::From4(0x01020304), 27015}, 50000};
  for (auto _ : st) {
    out.clear();
    AppendData(out, f, payload);
    auto d = ParseData(out);
    benchmark::DoNotOptimize(d);
  }
}

// The sizes become part of the run names, as in BM_Codec_Seal/64, and Summary looks runs up by
// those names. Change the sizes in both places together.
BENCHMARK(BM_Codec_Seal)->Arg(64)->Arg(256)->Arg(1200);
BENCHMARK(BM_Codec_Open)->Arg(64)->Arg(256)->Arg(1200);
BENCHMARK(BM_RawGCM_Encrypt)->Arg(64)->Arg(256)->Arg(1200);
BENCHMARK(BM_Window_Accept);
BENCHMARK(BM_Data_AppendParse);

// Remembers time and allocations by run name while the normal console table is printed, then
// builds the comparison from them.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips aggregate rows such as means. If a benchmark is repeated, the last repetition
      // overwrites the earlier ones.
      if (r.run_type != Run::RT_Iteration) continue;
      double ns = r.GetAdjustedRealTime();  // in the run's time unit (ns by default)
      auto it = r.counters.find("allocs/op");
      ns_[r.benchmark_name()] = ns;
      // A run without the counter is stored as 0, so both maps hold the same names and the at()
      // calls in Summary find their entry.
      allocs_[r.benchmark_name()] = it == r.counters.end() ? 0 : double(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    fmt::print("\nsummary (median of one run; ns per operation)\n");
    fmt::print("{:<10} {:>6} {:>10} {:>10} {:>8} {:>10}\n", "op", "bytes", "ours ns", "raw ns",
               "ours/raw", "allocs/op");
    for (const char* op : {"Seal", "Open"}) {
      for (int size : {64, 256, 1200}) {
        auto ours = ns_.find(fmt::format("BM_Codec_{}/{}", op, size));
        // Seal and Open are both compared with raw encryption of the same size. Ours at 300 ns
        // against raw at 200 ns prints 1.50.
        auto raw = ns_.find(fmt::format("BM_RawGCM_Encrypt/{}", size));
        // A command-line filter may have left either run out; its row is then dropped.
        if (ours == ns_.end() || raw == ns_.end()) continue;
        fmt::print("{:<10} {:>6} {:>10.1f} {:>10.1f} {:>8.2f} {:>10.3f}\n", op, size, ours->second,
                   raw->second, ours->second / raw->second, allocs_.at(ours->first));
      }
    }
    if (auto w = ns_.find("BM_Window_Accept"); w != ns_.end()) {
      fmt::print("{:<10} {:>6} {:>10.1f} {:>10} {:>8} {:>10.3f}\n", "Accept", "-", w->second, "-",
                 "-", allocs_.at(w->first));
    }
  }

 private:
  std::map<std::string, double> ns_, allocs_;
};

}  // namespace

int main(int argc, char** argv) { return vb::bench::RunWithSummary<Collect>(argc, argv); }
