#pragma once
// The reader table of one connection: its entries by alias, and which aliases
// have their card connection open (the card states). The card states are a
// record of their own: attaching, replacing or detaching a reader leaves
// them as they were, and encoding jobs go by them.
//
// Threads and lock: entries are added, replaced and removed only by
// handlers, which never run side by side (the session hands its client one
// request at a time); encoding jobs read beside them. Each method takes the
// lock for the access alone, never across a PC/SC call. An entry that find()
// gave a handler stays where it is until that handler removes or replaces
// it, so the handler may use the entry's card handle outside the lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "readers/reader.h"

namespace corvane::readers {

class ReaderTable {
public:
    // The entry under alias, or nullptr. For handlers only (see above).
    Reader* find(const std::string& alias);
    // Stores entry under alias; the entry it replaced (an empty one when
    // there was none) comes back, so that its card is released outside the
    // lock.
    Reader attach(const std::string& alias, Reader entry);
    std::optional<Reader> detach(const std::string& alias);
    std::map<std::string, Reader> detachAll();

    // fn(Reader&) on the entry under alias, under the lock; false without one.
    template <class F>
    bool with(const std::string& alias, F&& fn) {
        std::lock_guard lock(mu_);
        auto it = readers_.find(alias);
        if (it == readers_.end()) return false;
        fn(it->second);
        return true;
    }
    // fn(Reader&) on the entry at index in enumeration order (an index
    // outside the table picks the first), under the lock; false when the
    // table is empty.
    template <class F>
    bool withDefault(int64_t index, F&& fn) {
        std::lock_guard lock(mu_);
        if (readers_.empty()) return false;
        const int64_t at = clampIndex(index, readers_.size());
        fn(std::next(readers_.begin(), at)->second, at);
        return true;
    }

    // The card connection of alias is open (or closed): the card state, and
    // the entry's ActiveCard when there is an entry. The states of aliases
    // without an entry are kept up to a bound (twice maxEntries), the oldest
    // closed ones forgotten first.
    void markCard(const std::string& alias, bool open);
    bool cardOpen(const std::string& alias);

    // How many entries there are, and how many hold a card handle.
    std::size_t size();
    std::size_t openHandles();
    // An alias other than except whose entry holds a transaction on the
    // reader deviceName, or "".
    std::string transactionOn(const std::string& deviceName, const std::string& except);
    // Aliases whose entries hold a transaction.
    std::vector<std::string> inTransaction();
    // Card states kept at most (set once, before use).
    void setStateBound(std::size_t n) { stateBound_ = n; }

    // For encoding jobs: the first entry that is connected, in enumeration
    // order, and whether its card connection is open.
    struct Attached {
        std::string alias;
        bool cardOpen = false;
    };
    std::optional<Attached> firstAttached();

private:
    std::mutex mu_;
    std::map<std::string, Reader> readers_;
    std::map<std::string, bool> cardStates_;
    std::size_t stateBound_ = 64;
};

}  // namespace corvane::readers
