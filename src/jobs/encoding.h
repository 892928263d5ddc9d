#pragma once
// Encoding jobs: "EncodeFromQueue" starts one and answers its process id at
// once; the job reports once, by notification on the connection that started
// it. A job reaches the connection's readers only through what the reader
// table shows of its first attached entry and through opening that entry's
// card connection (readers/card.h).
#include "rpc/message.h"

namespace corvane::readers {
struct Client;
}

namespace corvane::jobs {

// The handler of "EncodeFromQueue": starts a job on the connection's I/O
// thread (or, past the bound of jobs in flight, answers the error
// notification at once) and answers the process id.
rpc::Result encodeFromQueue(readers::Client& c, const rpc::RPCMessage& msg);

}  // namespace corvane::jobs
