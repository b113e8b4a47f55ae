/*
 * Implements the cards topic of the command line. Each verb in kVerbs parses its words and drives
 * a device the Simulator owns: the card reader chip, the MCU's Wiegand input, the phone beside the
 * Bluetooth module, or the sandbox's settings file. It then reports the outcome in the trace. Each
 * verb first checks that the profile has its device, and returns bad with a usage text on any word
 * it does not accept.
 */
#include "CardCommands.h"

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <array>

#include "BleProto.h"
#include "BleText.h"
#include "CommandLine.h"
#include "Iso14443aCard.h"
#include "Iso14443bCard.h"
#include "MifareClassicCard.h"
#include "MifarePlusSl3Card.h"
#include "Pn512Proto.h"
#include "Simulator.h"

namespace vsim {

namespace {
// The most a card may be slow (ms), and the furthest answer it may damage.
const long long CARD_TIMING_MAX = 5000;
}  // namespace

// Each row gives the verb, its help text, a flag and the handler; in the help text a tab parts a
// command form from its description.
const CommandTopic::Row<CardCommands> CardCommands::kVerbs[] = {
    {"wiegand", "wiegand HEX\ta Wiegand card read (door station), e.g. wiegand 12 34 56", true, &CardCommands::wiegand},
    {"card",
     "card present a|classic|sl3 UID [KEY] [badbcc|endless] [slow MS] [noisy N]\n"
     "\ta type A card enters the reader's field: a plain one, a Mifare Classic\n"
     "\t(KEY: key A of every sector, 12 digits) or a Mifare Plus SL3 (KEY: the AES\n"
     "\tkey of every sector, 32 digits); UID of 4, 7 or 10 bytes; badbcc: a wrong\n"
     "\tcheck byte, endless: a cascade past the third level; slow MS: it answers MS\n"
     "\tms late (an SL3 card: its AES work takes MS ms, with S(WTX) past its frame\n"
     "\twaiting time); noisy N: its Nth answer from then on comes with a damaged\n"
     "\tbyte, once (the CRC shows it); a second card collides\n"
     "card present b UID [slow MS] [noisy N]\ta type B card (8-byte UID; its PUPI is the first 4)\n"
     "card lift\tevery card leaves the field\n"
     "card settings NAME=V ...\twrite the card settings file (secret, mode, order,\n"
     "\tdisplay, sector, block, key); post /control/reload to apply it",
     false, &CardCommands::card},
    {"phone",
     "phone unlock [ROOM] [--key N|--wrong]\ta phone beside the door station asks the\n"
     "\tBluetooth module for a challenge and answers it with entry N (0-19, default 0)\n"
     "\tof the installation's key table, or with a wrong key; ROOM as 3-2-501\n"
     "phone send TEXT\ta text message through the module, e.g. phone send #BOOT\n"
     "phone card HEX [BITS]\ta card number frame from the phone (width byte BITS, 26)",
     false, &CardCommands::phone},
    {"ble", "ble\tthe Bluetooth module's name, advertisement and Wiegand output so far", false, &CardCommands::ble},
};

CardCommands::CardCommands(Simulator& sim)
    : CommandTopic(sim, "cards", "the card reader, the Wiegand input and the Bluetooth phone")
{
    take(this, kVerbs);
}

int CardCommands::phone(const Words& w)
{
    if (!m_sim.m_phone)
        return bad("this terminal has no Bluetooth module (the profile's ble key)");
    // Handed to unlock as its wait for the door station, in milliseconds.
    const int ANSWER_MS = 3000;
    const char* usage = "phone unlock [ROOM] [--key N|--wrong] | phone send TEXT | phone card HEX [BITS]";
    if (w.size() >= 2 && w[1] == "unlock") {
        std::string room = "1-1-101";
        int key = 0;
        for (size_t i = 2; i < w.size(); i++) {
            if (w[i] == "--wrong") {
                // key -1 stands for --wrong.
                key = -1;
            } else if (w[i] == "--key" && i + 1 < w.size() && w[i + 1].size() <= 2 &&
                       std::all_of(w[i + 1].begin(), w[i + 1].end(), ::isdigit) && atoi(w[i + 1].c_str()) < 20) {
                // --key takes one or two digits below 20, the table's entries 0-19; a bad value
                // fails through the last branch because "--key" starts with '-'.
                key = atoi(w[++i].c_str());
            } else if (w[i][0] != '-' && w[i].size() <= 20 && w[i].find('#') == std::string::npos) {
                // Any other word that does not start with '-', is at most 20 characters long and
                // has no '#' is the room; a later one replaces an earlier one.
                room = w[i];
            } else {
                return bad(usage);
            }
        }
        int r = m_sim.m_phone->unlock(room, key, ANSWER_MS);
        // r < 0 means no answer, 0 means the phone was let in, anything else means it was refused.
        if (r < 0)
            return report(false, "the door station did not answer the phone");
        m_sim.m_trace.line("sim", r == 0 ? "the door station let the phone in" : "the door station refused the phone");
        return Simulator::OK;
    }
    if (w.size() >= 3 && w[1] == "send") {
        // The words after send are joined with single spaces, so runs of spaces between unquoted
        // words become one.
        std::string text = w[2];
        for (size_t i = 3; i < w.size(); i++)
            text += " " + w[i];
        m_sim.m_phone->send_text(text);
        return Simulator::OK;
    }
    if ((w.size() == 3 || w.size() == 4) && w[1] == "card") {
        std::vector<uint8_t> card;
        // HEX must be a single word; phone card 0A 1B reads 1B as BITS, which atoi turns into 1.
        if (!CommandLine::hex_bytes(Words{w[2]}, 0, &card) || card.empty() || card.size() > 16)
            return bad("phone card HEX [BITS]: 1 to 16 bytes, e.g. phone card 0A1B2C");
        // Without BITS the width byte is ble::WIEGAND_26.
        int bits = w.size() == 4 ? atoi(w[3].c_str()) : ble::WIEGAND_26;
        if (bits < 0 || bits > 255)
            return bad("phone card HEX [BITS]: BITS is 0-255");
        m_sim.m_phone->send_card(card, bits);
        return Simulator::OK;
    }
    return bad(usage);
}

int CardCommands::ble(const Words& w)
{
    if (!m_sim.m_ble)
        return bad("this terminal has no Bluetooth module (the profile's ble key)");
    if (w.size() != 1)
        return bad("ble");
    // An empty advertisement means the module sends no iBeacon.
    std::string adv = m_sim.m_ble->advertisement();
    m_sim.m_trace.line("sim", "Bluetooth module " + m_sim.m_ble->mac_text() + ", name \"" + m_sim.m_ble->name() +
                                  "\", " + (adv.empty() ? std::string("no iBeacon") : "iBeacon " + adv));
    std::vector<WiegandOut> out = m_sim.m_ble->wiegand();
    m_sim.m_trace.line("sim", std::to_string(out.size()) + " Wiegand output frames");
    // Each output frame is wrapped in a WIEGAND BleEvent so that BleText describes it the way it
    // describes events.
    for (const WiegandOut& o : out) {
        BleEvent e;
        e.kind = BleEvent::WIEGAND;
        e.wiegand = o;
        m_sim.m_trace.line("sim", BleText::describe(e));
    }
    return Simulator::OK;
}

int CardCommands::wiegand(const Words& w)
{
    // Only a profile with w350 set has the Wiegand input.
    if (!m_sim.m_profile.w350)
        return bad("the Wiegand input belongs to the door station");
    std::vector<uint8_t> bytes;
    // hex_bytes joins every word from the second on, so 12 34 56 and 123456 give the same three
    // bytes.
    if (w.size() < 2 || !CommandLine::hex_bytes(w, 1, &bytes))
        return bad("wiegand HEX: the Wiegand bytes, e.g. wiegand 12 34 56 or wiegand 123456");
    return report(m_sim.m_mcu->send_card(bytes), "the MCU cannot report the card");
}

int CardCommands::card(const Words& w)
{
    if (!m_sim.m_chip)
        return bad("this terminal has no card reader (the profile's reader key)");
    const char* usage = "card present a|classic|sl3 UID [KEY] [badbcc|endless] [slow MS] [noisy N] | card present b UID "
                        "[slow MS] [noisy N] | card lift";
    if (w.size() == 2 && w[1] == "lift") {
        // Counted before lift, so the message can say how many cards left.
        size_t n = m_sim.m_chip->cards().size();
        m_sim.m_chip->lift();
        m_sim.m_trace.line("sim", n == 0 ? std::string("no card was in the reader's field")
                                         : std::to_string(n) + (n == 1 ? " card" : " cards") + " left the reader's field");
        return 0;
    }
    if (w.size() >= 2 && w[1] == "settings") {
        // Only these names are accepted, each with a non-empty alphanumeric value, so the values
        // need no escaping in the XML.
        static const char* const names[] = {"secret", "mode", "order", "display", "sector", "block", "key"};
        std::string xml = "<sys>";
        for (size_t i = 2; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            std::string name = w[i].substr(0, eq);
            // A word without '=' gets an empty value and is refused below.
            std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
            bool known = std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) !=
                         std::end(names);
            bool plain = std::all_of(value.begin(), value.end(), [](char c) { return isalnum((unsigned char)c); });
            if (!known || value.empty() || !plain)
                return bad("card settings NAME=V ..., NAME one of secret mode order display sector block key");
            xml += "<" + name + ">" + value + "</" + name + ">";
        }
        xml += "</sys>";
        return report(m_sim.m_sb.write("/vesko/cfg/sys_secret.xml", xml), "cannot write the settings file");
    }
    if (w.size() < 4 || w[1] != "present")
        return bad(usage);
    const std::string& kind = w[2];
    std::vector<uint8_t> uid;
    if (!CommandLine::hex_bytes(Words{w[3]}, 0, &uid))
        return bad(std::string("the UID is hex digits; ") + usage);
    // "slow MS" and "noisy N", for a card of either type, come last.
    long long slow_ms = 0, noisy = 0;
    size_t words = w.size();
    // Pairs are taken off the end while at least six words remain. For card present b UID slow 50
    // noisy 3, noisy is read first, then slow, leaving words at 4. If a name repeats, the value
    // nearest the front is read last and wins.
    while (words >= 6 && (w[words - 2] == "slow" || w[words - 2] == "noisy")) {
        if (!CommandLine::integer(w[words - 1], 0, CARD_TIMING_MAX, w[words - 2] == "slow" ? &slow_ms : &noisy))
            return bad("slow MS and noisy N (0 none) take a number from 0 to 5000");
        words -= 2;
    }
    if (kind == "b") {
        // After the timing pairs are removed, words must be exactly 4: a type B card takes no key
        // or flags.
        if (uid.size() != 8 || words != 4)
            return bad("card present b UID: a type B UID is 8 bytes");
        std::array<uint8_t, 4> pupi;
        std::array<uint8_t, 8> id;
        // The PUPI is the UID's first four bytes; id keeps all eight.
        std::copy(uid.begin(), uid.begin() + 4, pupi.begin());
        std::copy(uid.begin(), uid.end(), id.begin());
        auto b = std::make_shared<Iso14443bCard>(pupi, id);
        b->set_slow_ms(int(slow_ms));
        b->set_noise(int(noisy));
        m_sim.m_chip->present(b);
        m_sim.m_trace.line("sim", "a type B card " + w[3] + " is in the reader's field");
        return 0;
    }
    if (uid.size() != 4 && uid.size() != 7 && uid.size() != 10)
        return bad("a type A UID is 4, 7 or 10 bytes");
    std::vector<uint8_t> key;
    bool bad_bcc = false, endless = false;
    // Between the UID and the timing pairs come badbcc, endless and at most one hex word, the key;
    // a second key word is refused.
    for (size_t i = 4; i < words; i++) {
        if (w[i] == "badbcc")
            bad_bcc = true;
        else if (w[i] == "endless")
            endless = true;
        else if (!key.empty() || !CommandLine::hex_bytes(Words{w[i]}, 0, &key))
            return bad(usage);
    }
    std::shared_ptr<Iso14443aCard> card;
    if (kind == "a") {
        if (!key.empty())
            return bad("a plain type A card has no key");
        card = std::make_shared<Iso14443aCard>(uid, 0x00);
    } else if (kind == "classic") {
        // A Classic card may be given no key, in which case set_key is not called.
        if (!key.empty() && key.size() != mifare::KEY_BYTES)
            return bad("a Mifare Classic key is 6 bytes (12 digits)");
        auto classic = std::make_shared<MifareClassicCard>(uid);
        if (!key.empty()) {
            MifareClassicCard::Key k;
            std::copy(key.begin(), key.end(), k.begin());
            // The same key is set in every sector, as key A according to the help text.
            for (int sector = 0; sector < MifareClassicCard::SECTORS; sector++)
                classic->set_key(sector, false, k);
        }
        card = classic;
    } else if (kind == "sl3") {
        if (key.size() != size_t(mifare::AES_BYTES))
            return bad("a Mifare Plus SL3 card needs its AES key (32 digits)");
        auto plus = std::make_shared<MifarePlusSl3Card>(uid);
        MifarePlusSl3Card::Bytes16 k;
        std::copy(key.begin(), key.end(), k.begin());
        // 32 sectors, each with its AES key at AES_KEY_BASE + 2 * sector; for example, sector 3
        // uses AES_KEY_BASE + 6.
        for (int sector = 0; sector < 32; sector++)
            plus->set_key(uint16_t(mifare::AES_KEY_BASE + 2 * sector), k);
        card = plus;
    } else {
        return bad(usage);
    }
    // The flags and timings apply the same way to every type A kind.
    card->set_bad_bcc(bad_bcc);
    card->set_endless_cascade(endless);
    card->set_slow_ms(int(slow_ms));
    card->set_noise(int(noisy));
    m_sim.m_chip->present(card);
    // By this point kind is one of a, classic or sl3.
    m_sim.m_trace.line("sim", "a " + std::string(kind == "a" ? "type A" : kind == "classic" ? "Mifare Classic" : "Mifare Plus SL3") +
                                  " card " + w[3] + " is in the reader's field");
    return 0;
}

}  // namespace vsim
