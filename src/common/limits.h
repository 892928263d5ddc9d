#pragma once
// The bounds and time limits of the service, in one record, part of the
// settings (settings.h). Tests that run the service in their own process set
// short time limits here, so that a rule of a minute is tested in
// milliseconds.
#include <chrono>
#include <cstddef>

namespace corvane {

struct Limits {
    using ms = std::chrono::milliseconds;

    // HTTP: the request header must be complete this soon after the first
    // byte may come; a keep-alive connection may sit idle this long.
    ms headerTimeout{10'000};
    ms keepAliveIdle{60'000};
    // Request header: one line ("Name: value", without the blanks around the
    // value or the line's end), and the whole block.
    std::size_t headerLineMax = 16 * 1024;
    std::size_t headerBlockMax = 64 * 1024;
    // Open HTTP and WebSocket connections at once; 0: from the open-file limit.
    std::size_t maxConnections = 0;
    // WebSocket sessions of one origin at once (clients without an Origin
    // header count as one origin); 0: the connection cap less a quarter of
    // it (12,288 of 16,384), so that one origin's clients always leave a
    // quarter for others.
    std::size_t sessionsPerOrigin = 0;
    // The send buffer of each client socket; 0 leaves it to the system. A
    // small one lets a test fill a client that does not read within a few
    // frames.
    int socketSendBuffer = 0;

    // WebSocket: the read deadline moves with pongs only; pings go out at this
    // interval; a close answer may take this long to write.
    ms readDeadline{60'000};
    ms pingInterval{30'000};
    ms closeWrite{1'000};
    // A message must be complete this soon after its first frame, pongs or not.
    ms messageDeadline{60'000};
    std::size_t maxMessage = 16 * 1024 * 1024;
    // Messages above this are parsed off the I/O threads.
    std::size_t largeMessage = 64 * 1024;
    // Requests read ahead of the one being answered.
    std::size_t readAhead = 4;
    // Calls on a connection's PC/SC contexts running or queued at once, which
    // are answered as they end rather than in turn.
    std::size_t contextCalls = 16;

    // Everything clients make the service hold, across all connections.
    std::size_t memoryBudget = 256 * 1024 * 1024;

    // PC/SC contexts the whole service may hold at once.
    int pcscContexts = 64;

    // Encoding jobs in flight on one connection, and how long one takes.
    int jobsPerConnection = 64;
    ms jobDuration{2'000};
    // The pause inside "ReconnectToCard".
    ms reconnectPause{500};

    // Reader notifications queued for a connection that does not read them.
    std::size_t watchQueue = 1024;

    // What one connection may keep of its own texts: each alias, card type
    // and template id at most textMax bytes, at most readersPerConnection
    // entries.
    std::size_t textMax = 1024;
    std::size_t readersPerConnection = 32;
    // Card handles open at once: on one connection, and on one reader over
    // all connections (pcscd itself allows 200 a reader, for every program).
    std::size_t cardsPerConnection = 16;
    std::size_t cardsPerReader = 32;
    // A transaction ends, with the card reset, after this long without an
    // exchange, and after transactionMax whatever happens in it.
    ms transactionIdle{5'000};
    ms transactionMax{60'000};

    // Asking the user about a web page's origin (consent/gate.h): the answer
    // is awaited this long, no answer being a denial; a denied origin is not
    // asked again for consentHold; at most consentQuestions are open at once
    // for the whole service, and at most consentWaiters connections of one
    // origin wait for its answer.
    ms consentAnswer{60'000};
    ms consentHold{600'000};
    std::size_t consentQuestions = 3;
    std::size_t consentWaiters = 16;
};

}  // namespace corvane
