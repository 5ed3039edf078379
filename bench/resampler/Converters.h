/*
 * Wraps four resamplers behind Converter, whose Open, Process and Close a caller calls in that
 * order for each stream. Process may be called repeatedly on consecutive chunks of one stream,
 * taking and returning whole interleaved frames of kChannels floats. OursConverter keeps its own
 * phase counter across calls and feeds its resampler one frame at a time. The library wrappers
 * instead loop on their block call, advancing the input and output pointers by the frames each
 * call reports consumed and produced.
 */
#pragma once
// The converters under comparison, behind one streaming interface: ours and the open-source
// anchors (libsamplerate, soxr, speexdsp), all on interleaved 32-channel float.

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Resampler.h"

namespace bench {

// Every frame offset below is multiplied by this, so in and out buffers must hold frames times 32
// floats.
constexpr int kChannels = 32;

class Converter {
public:
    virtual ~Converter() = default;
    virtual std::string Name() const = 0;
    // Starts a fresh stream; `filter`, when given, replaces ours' tabled filter.
    virtual void Open(uint32_t fromRate, uint32_t toRate) = 0;
    // Converts all `inFrames`; returns the output frames written (at most outCapacity).
    virtual size_t Process(const float* in, size_t inFrames, float* out, size_t outCapacity) = 0;
    virtual void Close() {}
};

// Ours, driven as the bus drives its capture converter: every input frame is pushed, then as many
// outputs are computed as fall before the next input frame.
class OursConverter : public Converter {
public:
    // The filter is held by pointer only, so the descriptor must outlive the converter.
    explicit OursConverter(const FilterDescriptor* filter = nullptr, std::string name = "ours",
                           VectorUnit unit = VectorUnit::Sse2)
        : filter_(filter), name_(std::move(name)), resampler_(new Resampler) {
        resampler_->Construct();
        // A user-mode process keeps its whole register state across switches: nothing to save.
        resampler_->UseVectorUnit(unit);
    }
    std::string Name() const override { return name_; }
    void Open(uint32_t fromRate, uint32_t toRate) override {
        if (filter_ != nullptr) {
            resampler_->ConfigureWithFilter(*filter_, fromRate, toRate);
        } else {
            resampler_->Configure(fromRate, toRate);
        }
        // Starting at phaseCount makes the first push bring phase to 0, so the first output is
        // computed right after the first input frame.
        phase_ = static_cast<uint32_t>(resampler_->phaseCount);
    }
    size_t Process(const float* in, size_t inFrames, float* out, size_t outCapacity) override {
        Resampler& r = *resampler_;
        const uint32_t phaseCount = static_cast<uint32_t>(r.phaseCount);
        const uint32_t step = static_cast<uint32_t>(r.step);
        size_t written = 0;
        // Phase moves phaseCount units per input frame: each push subtracts phaseCount, and
        // outputs are computed while it stays below phaseCount, advancing by step. With phaseCount
        // 4 and step 2, a frame yields outputs at phases 0 and 2, and the next push brings 4 back
        // to 0. With step 8, the output at 0 leaves 8; the next push gives 4 and no output, and
        // the one after gives 0 again: one output per two inputs.
        uint32_t phase = phase_;
        for (size_t i = 0; i < inFrames; ++i) {
            r.Push(in + i * kChannels, kChannels);
            phase -= phaseCount;
            while (phase < phaseCount && written < outCapacity) {
                r.Compute(out + written * kChannels, phase, kChannels);
                ++written;
                phase += step;
            }
        }
        phase_ = phase;
        return written;
    }
    const Resampler& resampler() const { return *resampler_; }

private:
    const FilterDescriptor* filter_;
    std::string name_;
    std::unique_ptr<Resampler> resampler_;
    uint32_t phase_ = 0;
};

class SamplerateConverter : public Converter {
public:
    SamplerateConverter(int type, std::string name) : type_(type), name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    void Open(uint32_t fromRate, uint32_t toRate) override {
        int error = 0;
        state_ = src_new(type_, kChannels, &error);
        // Output rate over input rate, the form src_process expects in src_ratio.
        ratio_ = static_cast<double>(toRate) / fromRate;
    }
    size_t Process(const float* in, size_t inFrames, float* out, size_t outCapacity) override {
        SRC_DATA data{};
        data.data_in = in;
        data.input_frames = static_cast<long>(inFrames);
        data.data_out = out;
        data.output_frames = static_cast<long>(outCapacity);
        data.src_ratio = ratio_;
        size_t written = 0;
        // A src_process call may consume only part of the input. Stopping on an error or on a call
        // that neither uses nor generates frames keeps the loop from spinning.
        while (data.input_frames > 0 && data.output_frames > 0) {
            if (src_process(state_, &data) != 0 || (data.input_frames_used == 0 && data.output_frames_gen == 0)) {
                break;
            }
            data.data_in += data.input_frames_used * kChannels;
            data.input_frames -= data.input_frames_used;
            data.data_out += data.output_frames_gen * kChannels;
            data.output_frames -= data.output_frames_gen;
            written += static_cast<size_t>(data.output_frames_gen);
        }
        return written;
    }
    // src_delete returns null, which clears state_ before the next Open.
    void Close() override { state_ = src_delete(state_); }

private:
    int type_;
    std::string name_;
    SRC_STATE* state_ = nullptr;
    double ratio_ = 1.0;
};

class SoxrConverter : public Converter {
public:
    SoxrConverter(unsigned long recipe, std::string name) : recipe_(recipe), name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    void Open(uint32_t fromRate, uint32_t toRate) override {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(recipe_, 0);
        state_ = soxr_create(fromRate, toRate, kChannels, &error, &io, &quality, nullptr);
    }
    size_t Process(const float* in, size_t inFrames, float* out, size_t outCapacity) override {
        size_t written = 0;
        // The loop ends when input is used up, output room is full or a call makes no progress;
        // frames soxr holds back stay inside it for later calls.
        while (inFrames > 0 && written < outCapacity) {
            size_t used = 0;
            size_t produced = 0;
            soxr_process(state_, in, inFrames, &used, out + written * kChannels, outCapacity - written, &produced);
            if (used == 0 && produced == 0) {
                break;
            }
            in += used * kChannels;
            inFrames -= used;
            written += produced;
        }
        return written;
    }
    void Close() override {
        soxr_delete(state_);
        state_ = nullptr;
    }

private:
    unsigned long recipe_;
    std::string name_;
    soxr_t state_ = nullptr;
};

class SpeexConverter : public Converter {
public:
    SpeexConverter(int quality, std::string name) : quality_(quality), name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    void Open(uint32_t fromRate, uint32_t toRate) override {
        int error = 0;
        state_ = speex_resampler_init(kChannels, fromRate, toRate, quality_, &error);
    }
    size_t Process(const float* in, size_t inFrames, float* out, size_t outCapacity) override {
        size_t written = 0;
        while (inFrames > 0 && written < outCapacity) {
            // These go in as the available input frames and output room and come back as the
            // frames actually consumed and written.
            spx_uint32_t used = static_cast<spx_uint32_t>(inFrames);
            spx_uint32_t produced = static_cast<spx_uint32_t>(outCapacity - written);
            speex_resampler_process_interleaved_float(state_, in, &used, out + written * kChannels, &produced);
            if (used == 0 && produced == 0) {
                break;
            }
            in += static_cast<size_t>(used) * kChannels;
            inFrames -= used;
            written += produced;
        }
        return written;
    }
    void Close() override {
        speex_resampler_destroy(state_);
        state_ = nullptr;
    }

private:
    int quality_;
    std::string name_;
    SpeexResamplerState* state_ = nullptr;
};

}  // namespace bench
