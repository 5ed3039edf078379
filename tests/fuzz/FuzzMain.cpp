// Stand-alone driver for libFuzzer-style targets in builds without libFuzzer: runs the target
// over seeded random inputs and over mutations of the inputs given as files, a bounded and
// repeatable pass for the test suite. `make fuzz` builds the same targets with libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint64_t Next(uint64_t& state) {
  state += 0x9e3779b97f4a7c15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> input, uint64_t& rng) {
  const int edits = 1 + static_cast<int>(Next(rng) % 4);
  for (int e = 0; e < edits; ++e) {
    const uint64_t kind = Next(rng) % 4;
    if (input.empty() || kind == 0) {
      input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : Next(rng) % input.size()),
                   static_cast<uint8_t>(Next(rng)));
    } else if (kind == 1) {
      input[Next(rng) % input.size()] = static_cast<uint8_t>(Next(rng));
    } else if (kind == 2) {
      input.erase(input.begin() + static_cast<long>(Next(rng) % input.size()));
    } else {
      input[Next(rng) % input.size()] ^= static_cast<uint8_t>(1u << (Next(rng) % 8));
    }
  }
  return input;
}

}  // namespace

// Seeds from a target: optional, a target may define it to give structured starting inputs.
__attribute__((weak)) size_t OrlanxFuzzSeedCount() { return 0; }
__attribute__((weak)) std::vector<uint8_t> OrlanxFuzzSeed(size_t) { return {}; }

int main(int argc, char** argv) {
  long runs = 20000;
  uint64_t rng = 1;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::atol(argv[i] + 6);
    } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
      rng = std::strtoull(argv[i] + 6, nullptr, 0);
    } else {
      std::ifstream file(argv[i], std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  for (size_t s = 0; s < OrlanxFuzzSeedCount(); ++s) corpus.push_back(OrlanxFuzzSeed(s));
  for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  for (long r = 0; r < runs; ++r) {
    std::vector<uint8_t> input;
    if (!corpus.empty() && Next(rng) % 4 != 0) {
      input = Mutate(corpus[Next(rng) % corpus.size()], rng);
    } else {
      input.resize(Next(rng) % 512);
      for (auto& b : input) b = static_cast<uint8_t>(Next(rng));
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs, no fault found\n", runs + static_cast<long>(corpus.size()));
  return 0;
}
