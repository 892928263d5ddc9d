// A card's behaviour while it lives in a reader: its answers, the place of
// each sequence, its PIN.
#include <algorithm>
#include <string>

#include "readers/card_script.h"

namespace corvane::readers::script {

CardState::CardState(const CardDef& def)
    : def_(&def), next_(def.rules.size(), 0), triesLeft_(def.pin ? def.pin->tries : 0) {}

void CardState::reset() {
    std::fill(next_.begin(), next_.end(), 0);
    verified_ = false;
}

void CardState::verify(std::span<const uint8_t> apdu, Bytes& out) {
    const Pin& pin = *def_->pin;
    auto sw = [&](uint8_t a, uint8_t b) { out.assign({a, b}); };
    if (triesLeft_ == 0) return sw(0x69, 0x83);
    // Without data (no Lc, or Lc 0) VERIFY asks how many tries are left.
    if (apdu.size() == 4 || (apdu.size() == 5 && apdu[4] == 0)) {
        if (verified_) return sw(0x90, 0x00);
        return sw(0x63, static_cast<uint8_t>(0xC0 | triesLeft_));
    }
    const std::size_t lc = apdu.size() > 4 ? apdu[4] : 0;
    if (apdu.size() < 5 + lc) return sw(0x67, 0x00);
    std::span<const uint8_t> data = apdu.subspan(5, lc);
    if (std::equal(data.begin(), data.end(), pin.value.begin(), pin.value.end())) {
        triesLeft_ = pin.tries;
        verified_ = true;
        return sw(0x90, 0x00);
    }
    verified_ = false;
    --triesLeft_;
    sw(0x63, static_cast<uint8_t>(0xC0 | triesLeft_));
}

void CardState::answer(std::span<const uint8_t> apdu, Bytes& out) {
    if (def_->pin && apdu.size() >= 4 &&
        std::equal(def_->pin->header.begin(), def_->pin->header.end(), apdu.begin()))
        return verify(apdu, out);
    // The first row that matches: the exact one, unless a prefix row comes
    // before it.
    thread_local std::string key;
    key.assign(apdu.begin(), apdu.end());
    auto exact = def_->exact.find(key);
    std::size_t i = exact == def_->exact.end() ? def_->rules.size() : exact->second;
    for (std::size_t p : def_->prefixes) {
        if (p >= i) break;
        const Bytes& head = def_->rules[p].command;
        if (apdu.size() >= head.size() && std::equal(head.begin(), head.end(), apdu.begin())) {
            i = p;
            break;
        }
    }
    if (i == def_->rules.size()) {
        out = def_->fallback;
        return;
    }
    const Rule& r = def_->rules[i];
    if (r.needsPin && !verified_) {
        out.assign({0x69, 0x82});
        return;
    }
    std::size_t& k = next_[i];
    out = r.answers[k];
    if (k + 1 < r.answers.size())
        ++k;
    else if (r.cycle)
        k = 0;
}

}  // namespace corvane::readers::script
