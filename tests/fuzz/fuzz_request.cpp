// The request decoder and the response encoder on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "rpc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    corvane::rpc::RPCMessage req;
    std::string err;
    if (corvane::rpc::decodeRequest(text, req, err) != corvane::rpc::Decode::Ok) return 0;
    // What decodes is valid UTF-8 and encodes to valid UTF-8.
    if (!corvane::utf8::valid(req.ID) || !corvane::utf8::valid(req.Method)) __builtin_trap();
    corvane::rpc::RPCMessage resp;
    resp.ID = req.ID;
    resp.Error = req.Method;
    if (req.Args) resp.Result = boost::json::value(*req.Args);
    std::string out = corvane::rpc::encodeResponse(resp);
    if (!corvane::utf8::valid(out)) __builtin_trap();
    corvane::rpc::RPCMessage back;
    if (corvane::rpc::decodeRequest(out, back, err) != corvane::rpc::Decode::Ok ||
        back.ID != req.ID)
        __builtin_trap();
    return 0;
}
