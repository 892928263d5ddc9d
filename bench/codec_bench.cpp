// The request decoder and the response encoder on typical frames.
#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>

#include "rpc/message.h"

using corvane::rpc::RPCMessage;

// As the service decodes: into a buffer that is taken back after each request.
static void Decode(benchmark::State& state, std::string frame) {
    unsigned char buffer[4096];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    for (auto _ : state) {
        {
            RPCMessage m;
            std::string err;
            benchmark::DoNotOptimize(corvane::rpc::decodeRequest(frame, m, err, &arena));
        }
        arena.release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK_CAPTURE(
    Decode, SendRawCmd,
    std::string(
        R"({"id":"12345","method":"SendRawCmd","args":["left",null,[0,164,4,0,7,160,0,0,0,3,16,16]]})"));
BENCHMARK_CAPTURE(Decode, ConnectToReader,
                  std::string(R"({"id":"7","method":"ConnectToReader","args":["left"]})"));
BENCHMARK_CAPTURE(
    Decode, WithEscapes,
    std::string(
        R"({"id":"a\u00e9\ud83d\ude00<>","method":"SendRawCmd","args":["r\n",0,"AKQEAA=="]})"));

// As the service encodes: into a string whose memory serves every response.
static void EncodeResponse(benchmark::State& state) {
    RPCMessage m;
    m.ID = "12345";
    m.Result = boost::json::string("kAA=");
    std::string out;
    for (auto _ : state) {
        out.clear();
        corvane::rpc::encodeResponse(m, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(EncodeResponse);

static void EncodeError(benchmark::State& state) {
    RPCMessage m;
    m.ID = "<id>";
    m.Error = "Unknown method: connectToReader";
    for (auto _ : state) benchmark::DoNotOptimize(corvane::rpc::encodeResponse(m));
}
BENCHMARK(EncodeError);

BENCHMARK_MAIN();
