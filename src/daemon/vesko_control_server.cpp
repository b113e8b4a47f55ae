// The handlers that reach the building server: alarms, zones, queries, the card and
// call logs, and the elevator.
#include "vesko_control.h"

#include <stdint.h>
#include <stdio.h>

#include "__q820.h"
#include "dmsg.h"
#include "dxml.h"

void dmsg_q820_alarm_trigger(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    // Only the low 8 bits are kept: an sp of 300 becomes 44, and the same truncation applies to
    // each io state.
    uint8_t sp = uint8_t(doc.getInt("/params/sp", 0));
    uint8_t st[16];
    for (int i = 0; i < 16; i++) {
        char key[32];
        snprintf(key, sizeof(key), "/params/io%d", i);
        // Inputs io0 to io15 that are absent read as 0; all sixteen are always passed.
        st[i] = uint8_t(doc.getInt(key, 0));
    }
    q820.alarm_trigger(sp, st, 16);
}

void dmsg_q820_alarm_cancel(const char*)
{
    dmsg_ack(200, nullptr);
    q820.alarm_cancel();
}

void dmsg_q820_zone(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    // This handler only stores the defence flag and the eight zone states in q820's fields;
    // nothing is sent from here.
    q820.m_defence = doc.getInt("/params/defence", 0);
    for (int i = 0; i < 8; i++) {
        char key[32];
        snprintf(key, sizeof(key), "/params/zone%d", i);
        q820.m_zone[i] = uint8_t(doc.getInt(key, 0));
    }
}

void dmsg_q820_query(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* host = doc.getText("/params/host");
    if (host == nullptr)
        return;
    // Without a host no query is made.
    q820.query(host);
}

void dmsg_q820_card_logger(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    uint32_t card = vesko_control_card(doc.getText("/params/card"));
    // The card text is first turned into a number by vesko_control_card; the id text is passed on
    // as read.
    q820.card_logger(card, doc.getText("/params/id_820"));
}

void dmsg_q820_call_logger(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* to = doc.getText("/params/to");
    const char* ip = doc.getText("/params/ip");
    // Both the callee and the IP are needed; the mode reads as 0 when absent.
    if (to == nullptr || ip == nullptr)
        return;
    q820.call_logger(to, ip, doc.getInt("/params/mode", 0));
}

void vesko_elevator_permit(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* ip = doc.getText("/params/ip");
    if (ip == nullptr)
        return;
    // The elevator number reads as 0 when absent.
    q820.elevator_permit(ip, doc.getInt("/params/elev", 0));
}

void vesko_elevator_appoint(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* ip = doc.getText("/params/ip");
    if (ip == nullptr)
        return;
    // The elevator number and the direction each read as 0 when absent.
    q820.elevator_appoint(ip, doc.getInt("/params/elev", 0), doc.getInt("/params/direct", 0));
}
