#pragma once
// The handlers of the reader methods: one free function a method, grouped by
// concern in the files named below. Each takes the connection's client and
// the request and returns its answer; its row in the method table
// (methods/table.cpp) says how many arguments it needs and what kind of call
// it is, so where it runs. Arguments of another kind than a handler needs
// read as missing.
#include "rpc/message.h"

namespace corvane::readers {

struct Client;
using rpc::Result;
using rpc::RPCMessage;

// attach.cpp: attaching and detaching readers, listing them, the fields of an entry.
Result connectToReader(Client& c, const RPCMessage& msg);
Result attachReader(Client& c, const RPCMessage& msg);
Result disconnectFromReader(Client& c, const RPCMessage& msg);
Result listReaders(Client& c, const RPCMessage& msg);
Result getDeviceName(Client& c, const RPCMessage& msg);
Result getDeviceType(Client& c, const RPCMessage& msg);
Result setCardType(Client& c, const RPCMessage& msg);
Result getCardType(Client& c, const RPCMessage& msg);
Result createCardContext(Client& c, const RPCMessage& msg);
Result destroyCardContext(Client& c, const RPCMessage& msg);

// card.cpp: the card connection of an entry.
Result connectToCard(Client& c, const RPCMessage& msg);
Result isConnectedToCard(Client& c, const RPCMessage& msg);
Result disconnectFromCard(Client& c, const RPCMessage& msg);
Result getCardStatus(Client& c, const RPCMessage& msg);

// exchange.cpp: APDUs.
Result sendRawCmd(Client& c, const RPCMessage& msg);

// transactions.cpp: transactions, control codes and attributes.
Result beginTransaction(Client& c, const RPCMessage& msg);
Result endTransaction(Client& c, const RPCMessage& msg);
Result control(Client& c, const RPCMessage& msg);
Result getAttribute(Client& c, const RPCMessage& msg);

// waits.cpp: presence waits and their cancelling.
Result waitCardInsertion(Client& c, const RPCMessage& msg);
Result waitCardRemoval(Client& c, const RPCMessage& msg);
Result cancelWait(Client& c, const RPCMessage& msg);

// watch.cpp: reader events, the simulated cards of mock readers.
Result watchReaders(Client& c, const RPCMessage& msg);
Result simulateCard(Client& c, const RPCMessage& msg);
// Puts a card of the card script into one of its readers, by the card's name.
Result insertCard(Client& c, const RPCMessage& msg);
Result restoreCard(Client& c, const RPCMessage& msg);

// client.cpp: the connection's last failure.
Result getLastError(Client& c, const RPCMessage& msg);

}  // namespace corvane::readers
