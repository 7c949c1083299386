// Recording double of the upper MAC's side of the lower MAC's up-calls: the
// lower MAC's tests link it in place of the upper MAC to see what reached it.
#include "support/hmacpt_upcalls_double.h"

#include <cstring>

#include "hmac/hmacal/hmacal.h"

namespace hmacup {
std::vector<Status> statuses;
std::function<void(const Status&, PVOID buffer)> onStatus;
std::vector<ULONG> resetCompletions;
std::vector<Completion> sendCompletions;
std::vector<PVOID> receivedArrays;
std::function<void(PVOID)> onReceive;
std::function<NTSTATUS(PVOID)> sendCompleteAnswer;
void reset() {
    onReceive = nullptr;
    onStatus = nullptr;
    sendCompleteAnswer = nullptr;
    statuses.clear();
    resetCompletions.clear();
    sendCompletions.clear();
    receivedArrays.clear();
}
}  // namespace hmacup

NTSTATUS hmacAlPtIndicateStatus(FLOW_PROCESSOR* upperMac, ULONG status, PVOID buffer, ULONG length) {
    if (upperMac == nullptr) return STATUS_SUCCESS;
    // Firmware notifications: the received length word sits in front of the header.
    if ((status & 0xFFFF0000) == 0x60040000 && buffer != nullptr) {
        ULONG word = 0;
        std::memcpy(&word, static_cast<const UCHAR*>(buffer) - sizeof word, sizeof word);
        length = word & 0x3FFF;
    }
    hmacup::Status s{upperMac, status, length, {}};
    if (buffer != nullptr)
        s.bytes.assign(static_cast<const UCHAR*>(buffer), static_cast<const UCHAR*>(buffer) + length);
    hmacup::statuses.push_back(std::move(s));
    if (hmacup::onStatus) hmacup::onStatus(hmacup::statuses.back(), buffer);
    return STATUS_SUCCESS;
}
NTSTATUS hmacAlPtResetComplete(FLOW_PROCESSOR* upperMac, ULONG status) {
    if (upperMac != nullptr) hmacup::resetCompletions.push_back(status);
    return STATUS_SUCCESS;
}
NTSTATUS hmacAlPtSendComplete(FLOW_PROCESSOR* upperMac, PVOID packet, ULONG status) {
    if (upperMac == nullptr) return STATUS_SUCCESS;
    const NTSTATUS answer = hmacup::sendCompleteAnswer ? hmacup::sendCompleteAnswer(packet) : STATUS_SUCCESS;
    if (answer == STATUS_SUCCESS) hmacup::sendCompletions.push_back({upperMac, packet, status});
    return answer;
}
NTSTATUS hmacAlPtIndicateReceivePacket(FLOW_PROCESSOR* upperMac, PVOID packetArray) {
    if (upperMac == nullptr) return STATUS_SUCCESS;
    hmacup::receivedArrays.push_back(packetArray);
    if (hmacup::onReceive) hmacup::onReceive(packetArray);
    return STATUS_SUCCESS;
}
