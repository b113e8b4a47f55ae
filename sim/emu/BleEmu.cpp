/*
 * Emulates the Bluetooth LE module as an I2C chip. The host picks a register with a one-byte
 * write, then reads the ID, the size of the front chunk, or the chunk itself; it sends payloads by
 * writing them after REG_WRITE. host_write sorts those payloads by their start: a sync byte goes
 * to the Wiegand parser, an "AT" prefix goes to at_line, and anything else goes to the phone
 * queue. Phone writes from from_phone and the answers to AT lines share m_to_host, so the host
 * collects both through the count and read registers. One mutex guards all state; the event
 * callback and the reject log are called only after it is released.
 */
#include "BleEmu.h"

#include <ctype.h>
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <chrono>

#include "BleProto.h"

namespace vsim {

namespace {

const size_t k_count_max = 255;  // the count register is one byte
const size_t k_name_max = 29;    // what one advertising packet leaves for a name

bool starts(const std::string& s, const char* prefix)
{
    // A string shorter than the prefix compares as a shorter substring, so it never matches.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool ends(const std::string& s, const char* suffix)
{
    size_t n = strlen(suffix);
    // The size test comes first so that s.size() - n cannot wrap around for a short string.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_hex(const std::string& s)
{
    // An empty string passes, because there is no digit to fail.
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

BleEmu::BleEmu() = default;

// An empty feature list marks an older firmware. It makes AT+FUN answer ERROR, makes the module
// take only the four-byte Wiegand form, and makes it refuse iBeacon advertisements.
void BleEmu::set_firmware(const std::string& version, const std::string& features)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
    m_features = features;
}

void BleEmu::set_mac(const uint8_t mac[6])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    memcpy(m_mac, mac, 6);
}

std::string BleEmu::mac_text() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    char t[32];
    snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", m_mac[0], m_mac[1], m_mac[2], m_mac[3], m_mac[4],
             m_mac[5]);
    return t;
}

std::string BleEmu::name() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

std::string BleEmu::advertisement() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_adv;
}

bool BleEmu::new_version() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_features.empty();
}

std::vector<WiegandOut> BleEmu::wiegand() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wiegand;
}

void BleEmu::set_event_callback(std::function<void(const BleEvent&)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_event = std::move(fn);
}

// The callback is copied under the lock and called without it, so it may call back into this
// object without blocking on the non-recursive mutex.
void BleEmu::emit(const std::vector<BleEvent>& events)
{
    std::function<void(const BleEvent&)> fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_event;
    }
    if (fn)
        for (const BleEvent& e : events)
            fn(e);
}

size_t BleEmu::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_to_host.size();
}

// An empty write is ignored and raises no event. The event carries the whole chunk, while the
// queue gets parts of at most 255 bytes: a 600-byte write becomes 255, 255 and 90.
void BleEmu::from_phone(const std::vector<uint8_t>& chunk)
{
    if (chunk.empty())
        return;
    BleEvent e;
    e.kind = BleEvent::FROM_PHONE;
    e.bytes = chunk;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count register is one byte: a longer write reaches the host in parts.
        for (size_t at = 0; at < chunk.size(); at += k_count_max)
            m_to_host.emplace_back(chunk.begin() + long(at),
                                   chunk.begin() + long(std::min(chunk.size(), at + k_count_max)));
    }
    emit({e});
}

// On timeout it returns false and leaves text untouched; texts come out in the order the host
// wrote them.
bool BleEmu::wait_to_phone(std::string* text, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !m_to_phone.empty(); }))
        return false;
    *text = m_to_phone.front();
    m_to_phone.pop_front();
    return true;
}

void BleEmu::clear_to_phone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_to_phone.clear();
}

// Every write reports success, and anything the module refuses goes to the reject log instead. A
// single byte naming a known register only moves the pointer for the next read. Several bytes
// after REG_WRITE are one payload, and anything else, such as two bytes after another register, is
// logged.
bool BleEmu::write(const uint8_t* data, int length)
{
    if (length <= 0)
        return true;
    uint8_t reg = data[0];
    if (reg == ble::REG_WRITE && length > 1) {
        host_write(std::vector<uint8_t>(data + 1, data + length));
        return true;
    }
    if (length == 1 && (reg == ble::REG_COUNT || reg == ble::REG_READ || reg == ble::REG_ID || reg == ble::REG_WRITE)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pointer = reg;
        return true;
    }
    char what[96];
    snprintf(what, sizeof(what), "write of %d bytes to register 0x%02X", length - 1, reg);
    m_rejects.add(what);
    return true;
}

// The buffer is zeroed first, so a refused read hands the host zeros.
bool BleEmu::read(uint8_t* data, int length)
{
    std::string refused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        memset(data, 0, size_t(length));
        if (m_pointer == ble::REG_ID) {
            data[0] = ble::ID;
        } else if (m_pointer == ble::REG_COUNT) {
            // Chunks longer than one byte can count, such as a long AT answer, are reported as
            // 255.
            data[0] = m_to_host.empty() ? 0 : uint8_t(std::min(m_to_host.front().size(), k_count_max));
        } else if (m_pointer == ble::REG_READ) {
            size_t have = m_to_host.empty() ? 0 : m_to_host.front().size();
            // A read may take part of the front chunk but never more than it: with 10 bytes
            // waiting, a read of 4 leaves 6 for the next count, while a read of 12 is refused and
            // the queue is left as it was.
            if (size_t(length) > have) {
                refused = "read of " + std::to_string(length) + " bytes, " + std::to_string(have) + " waiting";
            } else {
                std::vector<uint8_t>& front = m_to_host.front();
                memcpy(data, front.data(), size_t(length));
                front.erase(front.begin(), front.begin() + length);
                if (front.empty())
                    m_to_host.pop_front();
            }
        } else {
            char what[64];
            snprintf(what, sizeof(what), "read of register 0x%02X", m_pointer);
            refused = what;
        }
    }
    if (!refused.empty())
        m_rejects.add(refused);
    return true;
}

// The caller holds the lock. The text is queued for the host, and its TO_HOST event waits in
// m_answers until host_write moves it in after the host's own line.
void BleEmu::answer(const std::string& text)
{
    m_to_host.emplace_back(text.begin(), text.end());
    BleEvent e;
    e.kind = BleEvent::TO_HOST;
    e.bytes = m_to_host.back();
    m_answers.push_back(e);
}

// bytes is never empty here, because write passes only payloads of at least one byte. The
// FROM_HOST event always goes first, so the trace shows the write before its result.
void BleEmu::host_write(const std::vector<uint8_t>& bytes)
{
    std::vector<BleEvent> events;
    BleEvent in;
    in.kind = BleEvent::FROM_HOST;
    in.bytes = bytes;
    events.push_back(in);
    std::string text(bytes.begin(), bytes.end());
    std::string refused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bytes[0] == ble::SYNC) {
            refused = wiegand_frame(bytes, &events);
        } else if (starts(text, "AT")) {
            refused = at_line(text);
            events.insert(events.end(), m_answers.begin(), m_answers.end());
            m_answers.clear();
        } else {
            BleEvent out;
            out.kind = BleEvent::TO_PHONE;
            out.bytes = bytes;
            events.push_back(out);
        }
    }
    if (!refused.empty())
        m_rejects.add(refused);
    emit(events);
    // The phone hears the text after the trace has shown it, so that its answer follows.
    if (events.back().kind == BleEvent::TO_PHONE) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_to_phone.push_back(text);
        m_cond.notify_all();
    }
}

// Called with the lock held.
std::string BleEmu::at_line(const std::string& line)
{
    std::string refused;
    // The line ending is checked before any command is matched, so a well-formed command without
    // CR LF still gets ERROR.
    if (!ends(line, ble::AT_END)) {
        refused = "AT line without CR LF";
    } else if (line == ble::AT_MAC) {
        char t[48];
        snprintf(t, sizeof(t), "%s%02X:%02X:%02X:%02X:%02X:%02X\r\n", ble::ANSWER_MAC, m_mac[0], m_mac[1], m_mac[2],
                 m_mac[3], m_mac[4], m_mac[5]);
        answer(t);
        return "";
    } else if (line == ble::AT_VERSION) {
        answer(std::string(ble::ANSWER_VERSION) + m_version + "\r\n");
        return "";
    } else if (line == ble::AT_FUN) {
        if (m_features.empty()) {
            answer(ble::ANSWER_ERROR);
            return "";  // an older firmware does not know the query: not the host's fault
        }
        answer(m_features + "\r\n");
        return "";
    } else if (line == ble::AT_SSID_QUERY) {
        answer(std::string(ble::ANSWER_SSID) + m_name + "\r\n");
        return "";
    } else if (starts(line, ble::AT_SSID_SET)) {
        // The name is what lies between the command and the two-character line end. A space, a
        // control character or DEL makes the whole name refused, as do 30 or more characters.
        std::string name = line.substr(strlen(ble::AT_SSID_SET), line.size() - strlen(ble::AT_SSID_SET) - 2);
        bool printable = true;
        for (char c : name)
            printable = printable && c > ' ' && c < 0x7F;
        if (name.size() <= k_name_max && printable) {
            m_name = name;
            answer(ble::ANSWER_OK);
            return "";
        }
        refused = "advertised name \"" + name + "\" (at most 29 printable characters)";
    } else if (starts(line, ble::AT_ADV)) {
        std::string adv = line.substr(strlen(ble::AT_ADV), line.size() - strlen(ble::AT_ADV) - 2);
        // "01", UUID, major, minor, power, then the address as xx:xx:xx:xx:xx:xx
        const size_t fixed = 2 + ble::ADV_UUID_DIGITS + 4 + 4 + 2;
        bool ok = adv.size() == fixed + 17 && adv.compare(0, 2, "01") == 0 && is_hex(adv.substr(0, fixed));
        for (size_t i = 0; ok && i < 17; i++)
            ok = (i % 3 == 2) ? adv[fixed + i] == ':' : isxdigit(static_cast<unsigned char>(adv[fixed + i])) != 0;
        // The feature test comes before the format test, so a module without iBeacon refuses even
        // a well-formed advertisement.
        if (m_features.find(ble::FEATURE_IBEACON) == std::string::npos) {
            refused = "iBeacon advertisement on a module without it";
        } else if (!ok) {
            refused = "advertisement \"" + adv + "\" is not 01, UUID, major, minor, power and address";
        } else {
            m_adv = adv;
            bool ali = false;
            // A case-insensitive search for "ali" anywhere in the version text chooses which
            // acknowledgement is sent.
            for (size_t i = 0; i + 3 <= m_version.size(); i++)
                ali = ali || strncasecmp(m_version.c_str() + i, "ali", 3) == 0;
            answer(ali ? ble::ANSWER_ADV : ble::ANSWER_ADV_BROADCAST);
            return "";
        }
    } else {
        refused = "unknown AT line";
    }
    // Every refused line is answered with ERROR. The reason returned carries the line only up to
    // its first CR or LF.
    answer(ble::ANSWER_ERROR);
    return refused + ": " + line.substr(0, line.find_first_of("\r\n"));
}

// Called with the lock held.
std::string BleEmu::wiegand_frame(const std::vector<uint8_t>& bytes, std::vector<BleEvent>* events)
{
    uint8_t code = 0;
    std::vector<uint8_t> payload;
    std::string why;
    // These defaults are the older module's form: 26 bits taken from three card bytes.
    int bits = ble::WIEGAND_26;
    size_t n = 3;
    const uint8_t* card = nullptr;
    // When parsing fails, parse_frame has already filled in why.
    if (!ble::parse_frame(bytes, &code, &payload, &why)) {
        // reported below
    } else if (code != ble::CARD_OUTPUT) {
        why = "frame code " + std::to_string(code) + " from the host";
    } else if (m_features.empty()) {
        // An older module outputs 26 bits from the first three of four bytes.
        if (payload.size() != 4)
            why = "Wiegand frame of " + std::to_string(payload.size()) + " bytes for an older module, not 4";
        else
            card = payload.data();
    } else if (payload.empty() || ble::wiegand_bytes(payload[0]) < 0) {
        why = "Wiegand width " + (payload.empty() ? std::string("missing") : std::to_string(payload[0]));
    } else {
        bits = payload[0];
        n = size_t(ble::wiegand_bytes(bits));
        size_t have = payload.size() - 1;
        // 26 bits also come as four bytes, the last one unused.
        if (have == n || (bits == ble::WIEGAND_26 && have == 4))
            card = payload.data() + 1;
        else
            why = std::to_string(bits) + "-bit Wiegand frame with " + std::to_string(have) + " card bytes";
    }
    if (card == nullptr)
        return why;
    WiegandOut w;
    w.bits = bits;
    // Card bytes are put together least significant first: 0x12, 0x34, 0x56 give 0x563412.
    for (size_t i = 0; i < n; i++)
        w.value |= uint64_t(card[i]) << (8 * i);
    w.frame = ble::wiegand_bits(bits, w.value);
    m_wiegand.push_back(w);
    BleEvent e;
    e.kind = BleEvent::WIEGAND;
    e.wiegand = w;
    events->push_back(e);
    return "";
}

}  // namespace vsim
