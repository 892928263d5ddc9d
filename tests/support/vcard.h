#pragma once
// A scriptable virtual card for the vpcd reader driver: a TCP client of the
// reader's port speaking 2-byte big-endian length-prefixed messages. While it
// is connected the card is in the reader.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::readers::script {
struct Script;
class CardState;
}  // namespace corvane::readers::script

namespace corvane::test {

using Bytes = std::vector<uint8_t>;

class VirtualCard {
public:
    explicit VirtualCard(int port);
    ~VirtualCard();

    // Inserts the card: connects to the reader and waits until the reader has
    // read its ATR (or the time is up).
    bool insert(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Takes the card out; with settle, waits until the reader has noticed.
    void remove(bool settle = true);

    // How the card answers each command APDU; by default 90 00.
    void setResponder(std::function<Bytes(const Bytes&)> f);
    void setDelay(std::chrono::milliseconds d) { delayMs_ = static_cast<int>(d.count()); }
    // Answers as the card of a card script answers (its table, sequences and
    // PIN), with its ATR, starting over whenever the reader powers it down or
    // up or resets it; of the script's faults for reader, a removal in the middle
    // of the n-th exchange is played as the card can: it leaves the reader
    // without answering. False, with err, for a script that does not load
    // or names no such card.
    bool answerFrom(const std::string& scriptText, const std::string& card,
                    const std::string& reader, std::string& err);
    std::vector<Bytes> commands();
    void clearCommands();
    // How often the reader has reset the card and powered it down since it
    // was last inserted (pcscd also powers down a card no one has open).
    int resets() const { return resets_.load(); }
    int powerDowns() const { return powerDowns_.load(); }

    Bytes atr{0x3B, 0x02, 0x14, 0x50};

private:
    void loop(int fd);
    int port_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::function<Bytes(const Bytes&)> responder_;
    std::vector<Bytes> commands_;
    std::shared_ptr<const readers::script::Script> script_;
    std::shared_ptr<readers::script::CardState> model_;  // guarded by m_
    std::vector<uint64_t> leaveAt_;                      // exchanges the card leaves in
    uint64_t exchanges_ = 0;                             // guarded by m_
    std::atomic<int> delayMs_{0};
    std::atomic<bool> powerOn_{false};
    std::atomic<bool> powered_{false};
    std::atomic<int> resets_{0};
    std::atomic<int> powerDowns_{0};
};

// The vpcd readers of the test daemon (their card ports: Pcscd::cardPort).
inline constexpr const char* kReader0 = "Virtual PCD 00 00";
inline constexpr const char* kReader1 = "Virtual PCD 00 01";

}  // namespace corvane::test
