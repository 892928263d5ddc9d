// The request decoder and the response encoder on typical frames.
#include <benchmark/benchmark.h>

#include "connection/rpc.h"

using corvane::connection::RPCMessage;

static void Decode(benchmark::State& state, std::string frame) {
    for (auto _ : state) {
        RPCMessage m;
        std::string err;
        benchmark::DoNotOptimize(corvane::connection::decodeRequest(frame, m, err));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK_CAPTURE(Decode, SendRawCmd,
                  std::string(R"({"id":"12345","method":"SendRawCmd","args":["left",null,[0,164,4,0,7,160,0,0,0,3,16,16]]})"));
BENCHMARK_CAPTURE(Decode, ConnectToReader, std::string(R"({"id":"7","method":"ConnectToReader","args":["left"]})"));
BENCHMARK_CAPTURE(Decode, WithEscapes,
                  std::string(R"({"id":"a\u00e9\ud83d\ude00<>","method":"SendRawCmd","args":["r\n",0,"AKQEAA=="]})"));

static void EncodeResponse(benchmark::State& state) {
    RPCMessage m;
    m.ID = "12345";
    m.Result = boost::json::string("kAA=");
    for (auto _ : state) benchmark::DoNotOptimize(corvane::connection::encodeResponse(m));
}
BENCHMARK(EncodeResponse);

static void EncodeError(benchmark::State& state) {
    RPCMessage m;
    m.ID = "<id>";
    m.Error = "Unknown method: connectToReader";
    for (auto _ : state) benchmark::DoNotOptimize(corvane::connection::encodeResponse(m));
}
BENCHMARK(EncodeError);

BENCHMARK_MAIN();
