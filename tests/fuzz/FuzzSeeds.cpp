// Built into every libFuzzer target: a target's own seed inputs become its corpus the first time
// it runs on an empty corpus directory, so a run starts from inputs that reach the code under
// test instead of from nothing. Later runs find the corpus they grew and go on from there.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Seeds from a target: optional, as for the bounded pass.
__attribute__((weak)) size_t OrlanxFuzzSeedCount() { return 0; }
__attribute__((weak)) std::vector<uint8_t> OrlanxFuzzSeed(size_t) { return {}; }

namespace {

// libFuzzer adds new inputs to the first directory named on its command line.
const char* FirstCorpusDirectory(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return argv[i];
  }
  return nullptr;
}

void WriteSeeds(const std::filesystem::path& directory) {
  for (size_t i = 0; i < OrlanxFuzzSeedCount(); ++i) {
    const std::vector<uint8_t> seed = OrlanxFuzzSeed(i);
    std::ofstream file(directory / ("seed-" + std::to_string(i)), std::ios::binary);
    file.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  std::printf("fuzz: %zu built-in seeds written to %s\n", OrlanxFuzzSeedCount(), directory.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* corpus = FirstCorpusDirectory(*argc, *argv);
  if (corpus == nullptr) return 0;
  std::error_code error;
  const std::filesystem::path directory(corpus);
  if (!std::filesystem::is_directory(directory, error)) return 0;
  if (std::filesystem::directory_iterator(directory, error) != std::filesystem::directory_iterator()) return 0;
  WriteSeeds(directory);
  return 0;
}
