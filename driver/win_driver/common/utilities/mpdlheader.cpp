// The 802.11 header length of a frame, the same in both drivers.
#include "mpdldefs.h"

ULONG mpdlMacHeaderLength(const UCHAR* h) {
    if (h == nullptr) return 24;
    const USHORT fc = static_cast<USHORT>(h[0] | (h[1] << 8));
    const USHORT type = static_cast<USHORT>((fc & FC_TYPE_MASK) >> 2);
    const USHORT subtype = static_cast<USHORT>((fc & FC_SUBTYPE_MASK) >> 4);
    switch (type) {
        case 0:
            return (fc & FC_ORDER) ? 28 : 24;
        case 1:
            // BlockAckReq (8) and BlockAck (9) carry a transmitter address: 16.
            if (subtype == 8 || subtype == 9) return 16;
            return (subtype < 10 || subtype == 12 || subtype == 13) ? 10 : 16;
        case 2: {
            ULONG len = 24;
            if (fc & FC_QOS_SUBTYPE) len = (fc & FC_ORDER) ? 30 : 26;
            if ((fc & FC_TO_DS) && (fc & FC_FROM_DS)) len += 6;
            return len;
        }
        default:
            return 10;
    }
}
