#include "pcsc/status_change.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "pcsc/pcsc.h"

namespace corvane::pcsc {

namespace {

// The reader a state names, matched as pcsc-lite matches it: the name as a C
// text, exactly. pcsc-lite keeps 16 places for readers and an unused one has
// an empty name, which a state of no name matches: a reader of which nothing
// is known.
const ReaderNow* named(const ReadersNow& now, const std::string& name) {
    static const ReaderNow kBlank;
    const char* c = name.c_str();
    for (const ReaderNow& r : now)
        if (std::strcmp(c, r.name.c_str()) == 0) return &r;
    if (*c == '\0' && now.size() < PCSCLITE_MAX_READERS_CONTEXTS) return &kBlank;
    return nullptr;
}

// A place for each reader's two probes: unaware, and "in use".
constexpr std::size_t kReadersPerProbe = PCSCLITE_MAX_READERS_CONTEXTS / 2;

}  // namespace

bool isPnpReader(const std::string& name) {
    const std::string_view pnp = kPnpReader;
    return std::equal(name.begin(), name.end(), pnp.begin(), pnp.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

Status readReaders(const Context& ctx, ReadersNow& out, const ReadersNow* before) {
    // A reader that goes between the list and the probe makes the probe
    // fail with SCARD_E_UNKNOWN_READER: the list is read again.
    Status st;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::string> names;
        st = ctx.listReaders(names);
        if (st.code == kNoReaders) {
            out.clear();
            return {};
        }
        if (!st.ok()) return st;
        ReadersNow read;
        for (std::size_t first = 0; first < names.size() && st.ok(); first += kReadersPerProbe) {
            const std::size_t n = std::min(kReadersPerProbe, names.size() - first);
            std::vector<ReaderState> probes(2 * n);
            for (std::size_t i = 0; i < n; ++i) {
                probes[2 * i].name = probes[2 * i + 1].name = names[first + i];
                probes[2 * i].currentState = kStateUnaware;
                probes[2 * i + 1].currentState = SCARD_STATE_INUSE;
            }
            // An unaware state always differs: the call answers at once.
            st = ctx.getStatusChange(probes, 0);
            for (std::size_t i = 0; st.ok() && i < n; ++i) {
                const uint32_t ev = probes[2 * i].eventState, inUse = probes[2 * i + 1].eventState;
                ReaderNow r;
                r.name = names[first + i];
                // pcsc-lite sets a bad reader's state to "unavailable" alone,
                // its counter with the rest; one with a card, or without,
                // shows that instead.
                r.unavailable = (ev & SCARD_STATE_UNAVAILABLE) != 0;
                r.card = ev & SCARD_STATE_EMPTY     ? ReaderNow::Card::Absent
                         : ev & SCARD_STATE_PRESENT ? ReaderNow::Card::Present
                                                    : ReaderNow::Card::Neither;
                r.mute = r.card == ReaderNow::Card::Present && (ev & SCARD_STATE_MUTE);
                // "In use" shows only with a card: of an empty reader, the
                // second probe tells, changed only where no handle holds it.
                if (ev & SCARD_STATE_EXCLUSIVE)
                    r.use = ReaderNow::Use::Exclusive;
                else if (ev & SCARD_STATE_INUSE)
                    r.use = ReaderNow::Use::Shared;
                else if (r.card != ReaderNow::Card::Present && !(inUse & SCARD_STATE_CHANGED))
                    r.use = ReaderNow::Use::Shared;
                r.count = static_cast<uint16_t>(ev >> 16);
                if (r.unavailable && before) {
                    const ReaderNow* was = named(*before, r.name);
                    r.count = was ? was->count : 0;
                }
                if (r.card == ReaderNow::Card::Present) r.atr = std::move(probes[2 * i].atr);
                read.push_back(std::move(r));
            }
        }
        if (st.code == static_cast<long>(SCARD_E_UNKNOWN_READER)) continue;
        if (!st.ok()) return st;
        out = std::move(read);
        return {};
    }
    return st;
}

std::optional<long> StatusChange::begin(const ReadersNow& now) {
    if (states.size() > PCSCLITE_MAX_READERS_CONTEXTS)
        return static_cast<long>(SCARD_E_INVALID_PARAMETER);
    if (std::all_of(states.begin(), states.end(),
                    [](const ReaderState& s) { return s.currentState & SCARD_STATE_IGNORE; }))
        return static_cast<long>(SCARD_S_SUCCESS);
    // Every name, ignored ones too, is a reader or the PnP pseudo-reader.
    for (const ReaderState& s : states)
        if (!named(now, s.name) && !isPnpReader(s.name))
            return static_cast<long>(SCARD_E_UNKNOWN_READER);
    for (ReaderState& s : states) s.eventState = 0;
    readersAtStart = now.size();
    return std::nullopt;
}

bool StatusChange::pass(const ReadersNow& now) {
    using Card = ReaderNow::Card;
    using Use = ReaderNow::Use;
    bool differs = false;
    for (ReaderState& s : states) {
        const uint32_t cur = s.currentState;
        uint32_t& ev = s.eventState;
        auto changed = [&] {
            ev |= SCARD_STATE_CHANGED;
            differs = true;
        };
        if (cur & SCARD_STATE_IGNORE) continue;
        const ReaderNow* r = named(now, s.name);
        if (!r) {
            if (isPnpReader(s.name)) {
                if (now.size() != readersAtStart) {
                    readersAtStart = now.size();
                    changed();
                }
            } else {
                // A reader that went.
                ev = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
                if (!(cur & SCARD_STATE_UNKNOWN)) changed();
            }
            continue;
        }
        // A reader that came back.
        if (cur & SCARD_STATE_UNKNOWN) {
            changed();
            ev &= ~uint32_t{SCARD_STATE_UNKNOWN};
        }
        // The count, where the caller gave one.
        if ((cur & 0xFFFF0000) && r->count != ((cur >> 16) & 0xFFFF)) changed();
        ev = (ev & 0xFFFF) | (uint32_t{r->count} << 16);
        if (r->unavailable) {
            ev = SCARD_STATE_UNAVAILABLE;
            if (!(cur & SCARD_STATE_UNAVAILABLE)) changed();
        } else if (cur & SCARD_STATE_UNAVAILABLE) {
            ev &= ~uint32_t{SCARD_STATE_UNAVAILABLE};
            changed();
        }
        if (r->card == Card::Present)
            s.atr = r->atr;
        else
            s.atr.clear();
        if (r->card == Card::Absent) {
            ev |= SCARD_STATE_EMPTY;
            ev &= ~uint32_t{SCARD_STATE_PRESENT | SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN |
                            SCARD_STATE_UNAVAILABLE | SCARD_STATE_ATRMATCH | SCARD_STATE_MUTE |
                            SCARD_STATE_INUSE};
            if (cur & SCARD_STATE_PRESENT) changed();
        } else if (r->card == Card::Present) {
            ev |= SCARD_STATE_PRESENT;
            ev &= ~uint32_t{SCARD_STATE_EMPTY | SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN |
                            SCARD_STATE_UNAVAILABLE | SCARD_STATE_MUTE};
            if (cur & SCARD_STATE_EMPTY) changed();
            if (r->mute) {
                ev |= SCARD_STATE_MUTE;
                if (!(cur & SCARD_STATE_MUTE)) changed();
            } else if (cur & SCARD_STATE_MUTE) {
                changed();
            }
        }
        switch (r->use) {
            case Use::Exclusive:
                ev |= SCARD_STATE_EXCLUSIVE;
                ev &= ~uint32_t{SCARD_STATE_INUSE};
                if (cur & SCARD_STATE_INUSE) changed();
                break;
            case Use::Shared:
                // "In use" only with a card in the reader.
                if (r->card == Card::Present) {
                    ev |= SCARD_STATE_INUSE;
                    ev &= ~uint32_t{SCARD_STATE_EXCLUSIVE};
                    if (cur & SCARD_STATE_EXCLUSIVE) changed();
                }
                break;
            case Use::None:
                ev &= ~uint32_t{SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE};
                if (cur & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)) changed();
                break;
        }
        if (cur == kStateUnaware) changed();
    }
    return differs;
}

}  // namespace corvane::pcsc
