#include "sim/instrument/SoundFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sim::instrument {
namespace {

// A canonical 44-byte-header WAV file of two channels at 48 kHz; `dataBytes` is what the data
// chunk's header claims, the bytes that follow are `data`.
std::vector<uint8_t> Wav(uint16_t format, uint16_t bits, const std::vector<uint8_t>& data, uint32_t dataBytes) {
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
  auto put16 = [&](uint32_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  const uint16_t channels = 2;
  const uint32_t rate = 48000;
  put32(static_cast<uint32_t>(36 + data.size()));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(16), put16(format), put16(channels), put32(rate), put32(rate * channels * bits / 8);
  put16(channels * bits / 8), put16(bits);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(dataBytes);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<uint8_t> Wav(uint16_t format, uint16_t bits, const std::vector<uint8_t>& data) {
  return Wav(format, bits, data, static_cast<uint32_t>(data.size()));
}

std::vector<uint8_t> FloatBytes(std::initializer_list<float> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

TEST(SoundFile, ReadsEveryPcmWidthAndFloatAsFullScaleSamples) {
  struct Case {
    const char* name;
    uint16_t format, bits;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"8-bit unsigned", 1, 8, {0xC0, 0x40}},
      {"16-bit", 1, 16, {0x00, 0x40, 0x00, 0xC0}},
      {"24-bit", 1, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0}},
      {"32-bit", 1, 32, {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xC0}},
      {"32-bit float", 3, 32, FloatBytes({0.5f, -0.5f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SoundData data = ReadSoundBytes(Wav(c.format, c.bits, c.data));
    EXPECT_EQ(data.channels, 2u);
    EXPECT_EQ(data.rateHz, 48000u);
    EXPECT_EQ(data.samples, (std::vector<float>{0.5f, -0.5f}));
  }
}

TEST(SoundFile, KeepsTheFramesThereWhenTheHeaderPromisesMore) {
  const SoundData data = ReadSoundBytes(Wav(1, 16, {0x00, 0x40, 0x00, 0xC0}, 400));
  EXPECT_EQ(data.samples, (std::vector<float>{0.5f, -0.5f}));
}

TEST(SoundFile, RefusesWhatIsNoSoundFileNamingItAndTheReason) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {'R', 'I', 'F', 'F'},
      {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'u', 'n', 'd', ' ', 'f', 'i', 'l', 'e'},
      Wav(0x1234, 16, {1, 2, 3, 4}),  // a codec no one knows
  };
  for (const auto& bytes : bad) {
    try {
      ReadSoundBytes(bytes, "take.wav");
      ADD_FAILURE() << "read " << bytes.size() << " bytes of no sound file";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("cannot read take.wav: ", 0), 0u) << message;
      EXPECT_GT(message.size(), std::strlen("cannot read take.wav: ")) << "no reason given";
    }
  }
  EXPECT_THROW(ReadSoundFile("no/such/file.wav"), std::runtime_error);
}

class SoundFileOnDisk : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  const std::string path_ = (std::filesystem::temp_directory_path() /
                             ("sound-file-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav"))
                                .string();
};

TEST_F(SoundFileOnDisk, WritesEveryFormatAndReadsItBackClippingOnlyTheIntegerOnes) {
  SoundData written;
  written.channels = 3;
  written.rateHz = 44100;
  written.samples = {0.0f, 0.5f, -0.25f, 1.5f, -1.5f, 0.125f};
  struct Case {
    WavSampleFormat format;
    float tolerance;
    bool clips;
  };
  for (const Case c : {Case{WavSampleFormat::Pcm16, 1.0f / 32768, true}, Case{WavSampleFormat::Pcm24, 1.0f / 8388608, true},
                       Case{WavSampleFormat::Pcm32, 1e-7f, true}, Case{WavSampleFormat::Float32, 0.0f, false}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    WriteWavFile(path_, written, c.format);
    const SoundData read = ReadSoundFile(path_);
    EXPECT_EQ(read.channels, 3u);
    EXPECT_EQ(read.rateHz, 44100u);
    ASSERT_EQ(read.samples.size(), written.samples.size());
    for (size_t i = 0; i < read.samples.size(); ++i) {
      const float expected = c.clips ? std::clamp(written.samples[i], -1.0f, 1.0f) : written.samples[i];
      EXPECT_NEAR(read.samples[i], expected, c.tolerance) << "sample " << i;
    }
  }
}

TEST_F(SoundFileOnDisk, WriteRefusesWhatIsNoWholeFileAndSaysWhere) {
  SoundData ragged;
  ragged.channels = 2;
  ragged.rateHz = 48000;
  ragged.samples = {0.1f, 0.2f, 0.3f};
  EXPECT_THROW(WriteWavFile(path_, ragged, WavSampleFormat::Pcm16), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(path_));
  ragged.samples.push_back(0.4f);
  try {
    WriteWavFile("no/such/folder/take.wav", ragged, WavSampleFormat::Pcm16);
    ADD_FAILURE() << "wrote into a folder that is not there";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write no/such/folder/take.wav: "), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sim::instrument
