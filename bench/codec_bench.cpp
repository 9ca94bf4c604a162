// krm_bench_codec: throughput of the frame codec on the frames an update is
// made of. Google Benchmark's own report goes to standard error; the table
// rows (median of the repetitions) to standard output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "bench_support.h"
#include "frame_codec.h"

namespace {

using namespace krm::bench;
namespace frame = krm::frame;

// What an unpaced update needs of the codec: 2000 blocks of 1 KiB a second.
constexpr double kNeededBytesPerSecond = 2000.0 * kBlock;

// A WriteMemory body: address, group, command, address and count, then one
// block of firmware; room for the CRC behind it.
Bytes write_memory_body() {
    const Bytes image = make_image(kBlock);
    Bytes body(frame::kLongBuffer, 0);
    const std::uint8_t head[] = {
        frame::kAddress, frame::kGroupControl, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00};
    std::memcpy(body.data(), head, sizeof head);
    std::memcpy(body.data() + sizeof head, image.data() + kLoaderArea, kBlock);
    return body;
}
constexpr std::size_t kWriteMemoryBodyLength = 11 + kBlock;

// The raw body (between start and end byte) of a ReadMemory answer with
// one block of firmware: what the receiver decodes during the verify pass.
Bytes read_memory_answer_raw() {
    const Bytes image = make_image(kBlock);
    Bytes body(frame::kLongBuffer, 0);
    const std::uint8_t head[] = {frame::kAddress, frame::kGroupQuery, 0x04, 0x00, 0x00, 0x01, 0x08};
    std::memcpy(body.data(), head, sizeof head);
    std::memcpy(body.data() + sizeof head, image.data() + kLoaderArea, kBlock);
    Bytes wire(frame::max_encoded_size(sizeof head + kBlock));
    wire.resize(frame::encode(body.data(), sizeof head + kBlock, wire.data()));
    return Bytes(wire.begin() + 1, wire.end() - 1);
}

void BM_EncodeWriteMemory(benchmark::State& state) {
    Bytes body = write_memory_body();
    Bytes out(frame::kLongBuffer);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame::encode(body.data(), kWriteMemoryBodyLength, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kWriteMemoryBodyLength));
}
BENCHMARK(BM_EncodeWriteMemory);

void BM_DecodeReadMemoryAnswer(benchmark::State& state) {
    const Bytes raw = read_memory_answer_raw();
    Bytes body(frame::kMaxRawBody);
    frame::Decoded decoded;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame::decode(raw.data(), raw.size(), body.data(), decoded));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_DecodeReadMemoryAnswer);

// The receiver's per-byte work before decoding: assembling the raw body.
void BM_AssembleReadMemoryAnswer(benchmark::State& state) {
    const Bytes raw = read_memory_answer_raw();
    frame::Assembler assembler;
    for (auto _ : state) {
        assembler.push(frame::kStart);
        for (const std::uint8_t b : raw) assembler.push(b);
        benchmark::DoNotOptimize(assembler.push(frame::kEnd));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(raw.size() + 2));
}
BENCHMARK(BM_AssembleReadMemoryAnswer);

// Google Benchmark's console report, and each repetition's rate.
class RateCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value);
        }
    }
    std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults that suit the table; the command line may override them.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=3";
    args.insert(args.begin() + 1, repetitions.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

    RateCollector reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    struct Figure {
        const char* function;
        const char* name;
    };
    const Figure figures[] = {
        {"BM_EncodeWriteMemory", "Frame codec: encode (WriteMemory, 1 KiB block)"},
        {"BM_DecodeReadMemoryAnswer", "Frame codec: decode (ReadMemory answer, 1 KiB block)"},
        {"BM_AssembleReadMemoryAnswer", "Frame codec: assemble byte by byte (ReadMemory answer)"},
    };
    int status = 0;
    for (const Figure& f : figures) {
        const auto it = reporter.rates.find(f.function);
        if (it == reporter.rates.end()) {
            row(f.name, "not run", "-", "**no**");
            status = 1;
            continue;
        }
        const double rate = median(it->second);
        row(std::string(f.name) + " (median of " + std::to_string(it->second.size()) + ")",
            format("%.0f MB/s", rate / 1e6), format("> %.1f MB/s (2000 blocks/s)", kNeededBytesPerSecond / 1e6),
            yes_no(rate > kNeededBytesPerSecond));
    }
    return status;
}
