// The PNC service: the capture's fragments accumulated, the covariance of
// the three chains, its inverse square root in fixed point and the PNC table.
#include "mmac/mmacpnc/mpnc.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"

namespace {

// Turns captured I/Q samples of three chains into a 3x3 coefficient table and sends it on as a
// host command. mPncHandleTriggerEv switches the clocks on and starts a capture;
// mPncHandleNotificationEv gathers its fragments in PNC_CONTEXT and, on the last one, runs
// pncCorrelate, pncInverseSqrtMatrix and pncQuantize before the table goes out through
// mPncHandleSendPNCTable. When a capture ends, well or badly, the clocks go off and the bypass is
// set from the outcome. The triggerPending flag ties the two handlers together. The init event has
// to come first, because its handler registers all the others.
constexpr LONG kOneSquared = MPNC_ONE * MPNC_ONE;  // 1 x10000, squared
// The covariance is held as integers at 100 times its value, so a mean of 0.25 is kept as 25. The
// scale never has to be undone, because pncQuantize divides by the largest element and it cancels.
constexpr LONGLONG kCovarianceScale = 100;
constexpr LONGLONG kTheta2Direct = 100000;  // |theta| up to 10: squared before the scale is removed
// In each pair p is below q. prvJacobiRotate depends on that, as it reads and updates only the
// upper triangle of the matrix.
constexpr ULONG kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
constexpr ULONG kChainShift[MPNC_CHAINS] = {10, 5, 0};
constexpr ULONG kSampleBits = 0x1F, kSampleSign = 0x10;
constexpr LONG kThresholdDivisor = 45;
constexpr LONG kQuantScale = 31;
constexpr LONG kNormaliserDivisor = 16;
constexpr ULONG kNormaliserShift = 3;
constexpr ULONG kMsPerSecond = 1000;

// The cast holds only while the header is the first member of PNC_CONTEXT; prvDestruct also frees
// the whole context through the header's address.
PNC_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<PNC_CONTEXT*>(s); }

bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    if (s != nullptr && f != nullptr && e != nullptr) return true;
    LOG_TRACE();
    return false;
}

// Null means that the event carries no request block, which mPncHandleTriggerEv accepts as a
// trigger without a caller and the other handlers refuse.
OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event) {
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}

// Either counter may be absent from a request, so each pointer is tested on its own.
void prvCounts(OID_REQUEST_BLOCK* r, ULONG done, ULONG needed) {
    if (r->bytesDone != nullptr) *r->bytesDone = done;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
}

void prvDestruct(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    PNC_CONTEXT* c = prvContext(service);
    // The buffer is freed with its capacity, not its length, since the capacity is the size it was
    // allocated with. The lock lies inside the context and so has to go before the context's
    // memory does.
    if (c->data != nullptr) OS_MEM_FREE(c->data, c->capacity, 0);
    c->data = nullptr;
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(service, sizeof(PNC_CONTEXT), 0);
}

// A division by a computed value: a zero divisor ends the processing.
bool safeDivShifted(LONGLONG numerator, LONGLONG divisor, LONGLONG* out) {
    // On false the output keeps its old value, so callers must test the result before they use it.
    if (divisor == 0) {
        LOG_TRACE();
        return false;
    }
    *out = numerator / divisor;
    return true;
}

// Values past 32 bits are held at the largest a square root takes.
ULONG prvSaturate(ULONGLONG v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

// The squares are formed in 64 bits, because a component above 46340 would already overflow a
// 32-bit product.
ULONG prvMagnitude2(const PNC_COMPLEX& v) {
    const LONGLONG re = v.re, im = v.im;
    return prvSaturate(static_cast<ULONGLONG>(re * re + im * im));
}

// Takes the chain's 5-bit two's complement field out of the word, giving -16 to 15. For example
// 0x0F is 15, 0x10 is 16 - 32 = -16 and 0x1F is 31 - 32 = -1.
LONG prvSample(USHORT word, ULONG chain) {
    const ULONG v = (word >> kChainShift[chain]) & kSampleBits;
    return (v & kSampleSign) != 0 ? static_cast<LONG>(v) - static_cast<LONG>(kSampleBits + 1) : static_cast<LONG>(v);
}

// v x (c - js) / 10000 (conjugate) or v x (c + js) / 10000.
PNC_COMPLEX prvTurn(const PNC_COMPLEX& v, LONGLONG c, LONGLONG s, bool conjugate) {
    const LONGLONG u = v.re, w = v.im;
    if (conjugate) return {static_cast<LONG>((u * c + w * s) / MPNC_ONE), static_cast<LONG>((w * c - u * s) / MPNC_ONE)};
    return {static_cast<LONG>((u * c - w * s) / MPNC_ONE), static_cast<LONG>((w * c + u * s) / MPNC_ONE)};
}

// Applies the rotation in the form e1 - s(e2 + tau e1) and e2 + s(e1 - tau e2), with s and tau
// x10000. Both old values are copied first, because the second result needs e1 as it was before
// the first assignment.
void prvRotate(LONG* e1, LONG* e2, LONGLONG s, LONGLONG tau) {
    const LONGLONG a = *e1, b = *e2;
    *e1 = static_cast<LONG>(a - s * (b + a * tau / MPNC_ONE) / MPNC_ONE);
    *e2 = static_cast<LONG>(b + s * (a - b * tau / MPNC_ONE) / MPNC_ONE);
}

// The rotation is real once the phase has been removed, so real and imaginary parts turn
// separately by the same angle.
void prvRotatePair(PNC_COMPLEX* e1, PNC_COMPLEX* e2, LONGLONG s, LONGLONG tau) {
    prvRotate(&e1->re, &e2->re, s, tau);
    prvRotate(&e1->im, &e2->im, s, tau);
}

// One Jacobi rotation of the pair (p, q); false on a zero divisor.
bool prvJacobiRotate(PNC_MATRIX* a, PNC_MATRIX* v, LONG d[MPNC_CHAINS], LONG z[MPNC_CHAINS], ULONG p, ULONG q,
                     ULONG magnitude) {
    // c and s are the cosine and sine of the entry's phase, x10000. For 3 + 4j the magnitude is
    // 50000, which gives c = 6000 and s = 8000; turning by the conjugate then yields (3 x 6000 + 4
    // x 8000) / 10000 = 5 with no imaginary part.
    LONGLONG c = 0, s = 0;
    // The phase that makes a[p][q] real, of unit modulus: taken from the
    // magnitude x10000, not its integer part (which leaves |c + js| up to
    // twice 1 on small entries and scales a column of V with it).
    if (!safeDivShifted(static_cast<LONGLONG>(a->m[p][q].re) * kOneSquared, magnitude, &c) ||
        !safeDivShifted(static_cast<LONGLONG>(a->m[p][q].im) * kOneSquared, magnitude, &s))
        return false;
    const LONG g = static_cast<LONG>(magnitude / static_cast<ULONG>(MPNC_ONE));
    // Column q takes the conjugate phase and row q the phase itself, which keeps the matrix
    // Hermitian; the diagonal does not change under a unit phase. The same turn goes into column q
    // of V, or V would no longer describe the matrix being rotated.
    for (ULONG r = 0; r < q; ++r) a->m[r][q] = prvTurn(a->m[r][q], c, s, true);
    for (ULONG j = 0; j < MPNC_CHAINS; ++j) v->m[j][q] = prvTurn(v->m[j][q], c, s, true);
    for (ULONG k = q + 1; k < MPNC_CHAINS; ++k) a->m[q][k] = prvTurn(a->m[q][k], c, s, false);

    const LONGLONG h = static_cast<LONGLONG>(d[q]) - d[p];
    const LONGLONG apq = a->m[p][q].re;
    const LONGLONG absH = h < 0 ? -h : h;
    LONGLONG t = 0;
    // When the entry is less than 1/10000 of the diagonal difference, the tangent of the angle is
    // taken as apq / h. The strict comparison also means that h is not zero here.
    if (static_cast<LONGLONG>(g) * MPNC_ONE < absH) {
        if (!safeDivShifted(apq * MPNC_ONE, h, &t)) return false;
    } else {
        LONGLONG theta = 0;
        // theta is the cotangent of twice the angle. Equal diagonals give theta = 0, then r =
        // 10000 and t = 10000, a rotation by 45 degrees.
        if (!safeDivShifted(h * MPNC_ONE, 2 * apq, &theta)) return false;
        const LONGLONG absTheta = theta < 0 ? -theta : theta;
        const LONGLONG theta2 = absTheta <= kTheta2Direct ? theta * theta / MPNC_ONE : (theta / MPNC_ONE) * theta;
        LONGLONG r = 0;
        if (theta2 + MPNC_ONE > 0xFFFFFFFFll) {
            // This case starts at a |theta| of about 655, where theta^2 + 1 at x10000 no longer
            // fits the 32-bit argument of pncSqrtScaled.
            r = absTheta;  // sqrt(theta^2 + 1) is |theta| to far better than the scale
        } else if (!safeDivShifted(pncSqrtScaled(static_cast<ULONG>(theta2 + MPNC_ONE)),
                                   pncSqrtScaled(MPNC_ONE) / MPNC_ONE, &r)) {
            return false;
        }
        // Dividing by |theta| + r picks the smaller of the two possible angles, so |t| stays at
        // most about 1; the sign of theta is put back afterwards.
        if (!safeDivShifted(kOneSquared, absTheta + r, &t)) return false;
        if (theta < 0) t = -t;
    }
    LONGLONG root = 0, cr = 0;
    // cr = 1 / sqrt(t^2 + 1) is the cosine and sr = cr x t the sine. With t = 10000 the root is
    // 14142, cr and sr are both 7071, and tau = sr / (1 + cr) comes to 4142.
    if (!safeDivShifted(pncSqrtScaled(prvSaturate(static_cast<ULONGLONG>(t * t + kOneSquared))), MPNC_ONE, &root) ||
        !safeDivShifted(kOneSquared, root, &cr))
        return false;
    const LONGLONG sr = cr * t / MPNC_ONE;
    LONGLONG tau = 0;
    if (!safeDivShifted(sr * MPNC_ONE, cr + MPNC_ONE, &tau)) return false;
    // The rotation moves this amount from one diagonal element to the other, so their sum is kept.
    // The change is applied to d at once, for the next pair of the sweep, and gathered in z for
    // the caller.
    const LONG hh = static_cast<LONG>(apq * t / MPNC_ONE);
    z[p] -= hh;
    z[q] += hh;
    d[p] -= hh;
    d[q] += hh;
    // The rotation is built to cancel this entry. Storing an exact zero drops the rounding
    // residue, which would otherwise keep the convergence test from passing.
    a->m[p][q] = {0, 0};
    // The remaining entries of rows and columns p and q are turned in three ranges, so that each
    // is found in the upper triangle. The middle range is non-empty only for the pair (0, 2),
    // where j is 1.
    for (ULONG j = 0; j < p; ++j) prvRotatePair(&a->m[j][p], &a->m[j][q], sr, tau);
    for (ULONG j = p + 1; j < q; ++j) {
        // a[p][j] stands for its conjugate a[j][p] here.
        PNC_COMPLEX e1{a->m[p][j].re, -a->m[p][j].im};
        prvRotatePair(&e1, &a->m[j][q], sr, tau);
        a->m[p][j] = {e1.re, -e1.im};
    }
    for (ULONG j = q + 1; j < MPNC_CHAINS; ++j) prvRotatePair(&a->m[p][j], &a->m[q][j], sr, tau);
    // V collects every rotation in its columns, so at the end column k is the eigenvector that
    // belongs to d[k].
    for (ULONG j = 0; j < MPNC_CHAINS; ++j) prvRotatePair(&v->m[j][p], &v->m[j][q], sr, tau);
    return true;
}

// Writes one 16-bit value to one MIB entry. The body is taken from the flow and zeroed first, so
// fields not set here go out as zero.
NTSTATUS prvWriteMib(PNC_CONTEXT* c, CURRENT_FLOW* flow, USHORT entry, USHORT value) {
    auto* body = static_cast<PNC_WRITE_MIB*>(cfAllocate(flow, sizeof(PNC_WRITE_MIB)));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(body, 0, sizeof *body);
    body->entries = 1;
    body->entry = entry;
    body->value = value;
    HOST_CMD cmd{HC_WRITE_MIB, sizeof *body, body, 0, flow};
    const NTSTATUS s = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, nullptr, nullptr, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS prvmSetClocks(PNC_CONTEXT* c, CURRENT_FLOW* flow, USHORT value) {
    return prvWriteMib(c, flow, MPNC_MIB_CLOCKS, value);
}

NTSTATUS EnablePncByPass(PNC_CONTEXT* c, CURRENT_FLOW* flow, USHORT on) {
    return prvWriteMib(c, flow, MPNC_MIB_BYPASS, on);
}

// The periodic mode: nothing switches it on.
void pncArmTrigger(PNC_CONTEXT* c, CURRENT_FLOW* flow, ULONG seconds) {
    if (c->periodic == 0) return;
    if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_OID_SV_PNC_TRIGGER, 0, nullptr, 0, seconds * kMsPerSecond, 0) !=
        STATUS_SUCCESS)
        LOG_TRACE();
}

// A missing table or a failed read is logged and gives 0, so callers cannot tell it from a stored
// 0.
ULONG prvRegistry(PNC_CONTEXT* c, ULONG id) {
    ULONG v = 0;
    if (c->header.regTbl == nullptr || mibRegTblGet(c->header.regTbl, id, &v) != STATUS_SUCCESS) LOG_TRACE();
    return v;
}

// Wraps the coefficients in the same request an OID caller would pass, so both ways of sending a
// table share the checks and the command in mPncHandleSendPNCTable.
NTSTATUS prvmHandlePNCSendPNCTable(PNC_CONTEXT* c, CURRENT_FLOW* flow, const USHORT coefficients[]) {
    constexpr ULONG kBytes = sizeof(OID_REQUEST_BLOCK) + sizeof(PNC_TABLE);
    UCHAR* block = nullptr;
    OS_MEM_ALLOC(&block, kBytes, 0, MPNC_REQUEST_TAG);
    if (block == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block, 0, kBytes);
    // The table sits directly behind the request block in a single allocation, and request->buffer
    // points into it. One free therefore releases both.
    auto* table = reinterpret_cast<PNC_TABLE*>(block + sizeof(OID_REQUEST_BLOCK));
    table->kind = MPNC_TABLE_COMPUTED;
    table->bytes = sizeof table->coefficients;
    std::memcpy(table->coefficients, coefficients, sizeof table->coefficients);
    auto* request = reinterpret_cast<OID_REQUEST_BLOCK*>(block);
    request->oid = ADL_OID_SV_PNC_SEND_PNC_TABLE;
    request->buffer = table;
    request->length = sizeof(PNC_TABLE);
    // The payload length covers only the request block, as prvRequest expects, while
    // request->length must equal sizeof(PNC_TABLE) or the handler refuses it.
    FP_EVENT event{MMAC_EV_OID_SV_PNC_SEND_PNC_TABLE, 0, request, sizeof(OID_REQUEST_BLOCK), nullptr};
    if (mPncHandleSendPNCTable(&c->header, flow, &event) != STATUS_SUCCESS) LOG_TRACE();
    // The block can go right after the call, because the handler copies the table into memory of
    // the flow before sending.
    OS_MEM_FREE(block, kBytes, 0);
    return STATUS_SUCCESS;
}

NTSTATUS ProcessPncData(PNC_CONTEXT* c, CURRENT_FLOW* flow) {
    PNC_MATRIX r{}, m{};
    USHORT coefficients[MPNC_CHAINS * MPNC_CHAINS] = {};
    // Each step runs only if the one before succeeded. A matrix that did not converge still
    // arrives as a success, but all zero, and is turned down by pncQuantize.
    NTSTATUS s = pncCorrelate(c->data, c->length, &r);
    if (s == STATUS_SUCCESS) s = pncInverseSqrtMatrix(&r, &m);
    if (s == STATUS_SUCCESS) s = pncQuantize(&m, coefficients);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    return prvmHandlePNCSendPNCTable(c, flow, coefficients);
}

// One fragment; *ignored for a notification without sample data, *ended
// when the capture is over (complete, or failed).
NTSTATUS prvPncHandleNotificationEv(PNC_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event, bool* ignored) {
    *ignored = false;
    // The event payload holds the address of the packet, not the packet itself, so a pointer is
    // copied out of it.
    const UCHAR* packet = nullptr;
    if (event->payload != nullptr && event->length >= sizeof packet)
        std::memcpy(&packet, event->payload, sizeof packet);
    if (packet == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The body must hold its header, the data it announces and the status byte.
    const ULONG delivered = mUtilDeliveredLength(packet);
    // The subtraction is guarded because the lengths are unsigned: a packet shorter than the
    // command header would otherwise give a huge body length.
    const ULONG body = delivered > sizeof(HOST_CMD_HDR) ? delivered - sizeof(HOST_CMD_HDR) : 0;
    if (body < sizeof(PNC_NTFY_HEAD)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* b = packet + sizeof(HOST_CMD_HDR);
    PNC_NTFY_HEAD head;
    std::memcpy(&head, b, sizeof head);
    const ULONG l = head.length;
    if (body < sizeof head + l + 1) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The status byte follows the sample data, so its place depends on the announced length. It
    // can be read only after the size check above.
    if ((b[sizeof head + l] & MPNC_STATUS_FAILED) != 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if ((head.flags & MPNC_FLAG_SAMPLES) == 0) {
        *ignored = true;
        return STATUS_SUCCESS;
    }
    // Fragment 0 starts a new capture: old samples are dropped by resetting the length, while the
    // buffer is kept for reuse.
    if ((head.fragment & MPNC_FRAGMENT_MASK) == 0) c->length = 0;
    // A capture holds at most the samples asked for.
    if (c->length + l > static_cast<ULONG>(c->trigger.samples) * MPNC_BYTES_PER_PAIR) {
        LOG_TRACE();
        c->complete = 0;
        return STATUS_UNSUCCESSFUL;
    }
    if (c->length + l > c->capacity) {
        // The capacity at least doubles each time, from a minimum of MPNC_INITIAL_CAPACITY, so a
        // capture of many fragments needs few reallocations.
        ULONG capacity = c->capacity * 2 > MPNC_INITIAL_CAPACITY ? c->capacity * 2 : MPNC_INITIAL_CAPACITY;
        while (capacity < c->length + l) capacity *= 2;
        UCHAR* fresh = nullptr;
        OS_MEM_ALLOC(&fresh, capacity, 0, MPNC_DATA_TAG);
        if (fresh == nullptr) {
            LOG_TRACE();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (c->length != 0) std::memcpy(fresh, c->data, c->length);
        // mPncHandleGetResults copies from the buffer under this lock. Swapping pointer and
        // capacity inside it, and freeing the old buffer only afterwards, keeps that copy from
        // reading freed memory.
        NdisAcquireSpinLock(&c->lock);
        UCHAR* old = c->data;
        const ULONG oldCapacity = c->capacity;
        c->data = fresh;
        c->capacity = capacity;
        NdisReleaseSpinLock(&c->lock);
        if (old != nullptr) OS_MEM_FREE(old, oldCapacity, 0);
    }
    if (l != 0) std::memcpy(c->data + c->length, b + sizeof head, l);
    c->length += l;
    if ((head.more & MPNC_MORE) != 0) {
        c->complete = 0;
        *ignored = true;  // more to come: nothing to finish
        return STATUS_SUCCESS;
    }
    c->complete = 1;
    const NTSTATUS s = ProcessPncData(c, flow);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Only the init event is known when the service is added; its handler then registers the table
// below.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_INIT, mPncHandleInitEv},
};

const FP_EVENT_TABLE_ROW kRegistered[] = {
    {MMAC_EV_SETUP, mPncHandleSetUpEv},
    {MMAC_EV_RESUME, mPncHandleSetUpEv},
    {MMAC_EV_RESET_COMPLETE, mPncHandleSetUpEv},
    {MMAC_EV_OID_SV_PNC_TRIGGER, mPncHandleTriggerEv},
    {MMAC_EV_UCODE_PNC_NOTIFICATION, mPncHandleNotificationEv},
    {MMAC_EV_OID_SV_PNC_RESULTS, mPncHandleGetResults},
    {MMAC_EV_OID_SV_PNC_SEND_PNC_TABLE, mPncHandleSendPNCTable},
    {MMAC_EV_OID_SV_PNC_NUMBER_OF_SAMPLES, mPncHandleSetNumberOfSamples},
};

}  // namespace

// Returns the square root x10000. The integer root d is built bit by bit from bit 15 down, then
// the rest is added as (a - d^2) / 2d. For 10, d is 3 and the result 30000 + 10000 / 6 = 31666.
// The rest is at most 2d, so the products fit 32 bits; an input of 0 gives 0.
ULONG pncSqrtScaled(ULONG a) {
    ULONG d = 0;
    for (LONG bit = 15; bit >= 0; --bit) {
        const ULONG t = d | (1u << bit);
        if (t * t <= a) d = t;
    }
    const ULONG unit = static_cast<ULONG>(MPNC_ONE);
    if (a != d * d && d != 0) return d * unit + (a - d * d) * unit / (2 * d);
    return d * unit;
}

// Averages x[a] times the conjugate of x[b] over all sample pairs, where x = i + jq. A single pair
// with 3 + 4j on chain 0 gives (9 + 16) x 100 = 2500 at [0][0]. Bytes left over after the last
// whole pair are ignored, and r is zeroed even when the call then fails.
NTSTATUS pncCorrelate(const UCHAR* data, ULONG length, PNC_MATRIX* r) {
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(r, 0, sizeof *r);
    const ULONG n = length / MPNC_BYTES_PER_PAIR;
    // No sample pair: nothing to divide by.
    if (n == 0 || data == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    LONGLONG re[MPNC_CHAINS][MPNC_CHAINS] = {}, im[MPNC_CHAINS][MPNC_CHAINS] = {};
    for (ULONG k = 0; k < n; ++k) {
        USHORT wi = 0, wq = 0;
        std::memcpy(&wi, data + k * MPNC_BYTES_PER_PAIR, sizeof wi);
        std::memcpy(&wq, data + k * MPNC_BYTES_PER_PAIR + sizeof wi, sizeof wq);
        LONG i[MPNC_CHAINS], q[MPNC_CHAINS];
        for (ULONG ch = 0; ch < MPNC_CHAINS; ++ch) {
            i[ch] = prvSample(wi, ch);
            q[ch] = prvSample(wq, ch);
        }
        for (ULONG a = 0; a < MPNC_CHAINS; ++a)
            for (ULONG b = 0; b < MPNC_CHAINS; ++b) {
                re[a][b] += i[a] * i[b] + q[a] * q[b];
                im[a][b] += q[a] * i[b] - i[a] * q[b];
            }
    }
    for (ULONG a = 0; a < MPNC_CHAINS; ++a)
        for (ULONG b = 0; b < MPNC_CHAINS; ++b) {
            // Scaling comes before the division, so that two decimal places of the mean survive.
            // Samples are at least -16, so no element exceeds 512 x 100 = 51200.
            r->m[a][b].re = static_cast<LONG>(kCovarianceScale * re[a][b] / n);
            r->m[a][b].im = static_cast<LONG>(kCovarianceScale * im[a][b] / n);
        }
    return STATUS_SUCCESS;
}

// Diagonalises R by cyclic Jacobi sweeps into eigenvalues d and eigenvectors V, then builds V x
// d^(-1/2) x V^H. The input must be Hermitian, since only its upper triangle and the real diagonal
// are used. Callers should look at the matrix as well as the status: without convergence it is
// zero and the status is success.
NTSTATUS pncInverseSqrtMatrix(const PNC_MATRIX* r, PNC_MATRIX* m) {
    if (r == nullptr || m == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(m, 0, sizeof *m);
    PNC_MATRIX a = *r, v{};
    LONG d[MPNC_CHAINS], b[MPNC_CHAINS], z[MPNC_CHAINS] = {};
    for (ULONG i = 0; i < MPNC_CHAINS; ++i) {
        v.m[i][i].re = MPNC_ONE;
        // b holds the diagonal as it stood at the start of the sweep, while d follows every
        // rotation.
        d[i] = b[i] = a.m[i][i].re;
    }
    bool converged = false;
    for (ULONG sweep = 0; sweep < MPNC_MAX_SWEEPS && !converged; ++sweep) {
        ULONG sum = 0;
        for (const auto& pq : kPairs) sum += pncSqrtScaled(prvMagnitude2(a.m[pq[0]][pq[1]]));
        // The entries are integers, so one that is not zero has a magnitude of at least 1. The sum
        // therefore reaches 0 only when all three are exactly zero.
        const ULONG off = sum / static_cast<ULONG>(MPNC_ONE);
        if (off == 0) {
            converged = true;
            break;
        }
        // The first sweeps leave small entries alone and spend rotations on the large ones: with
        // off = 900 the threshold is 20, and magnitudes up to 20 wait. Later sweeps rotate
        // anything above 0.
        const LONG t0 = sweep < MPNC_SWEEPS_WITH_THRESHOLD ? static_cast<LONG>(off) / kThresholdDivisor : 0;
        for (const auto& pq : kPairs) {
            const ULONG p = pq[0], q = pq[1];
            const ULONG magnitude = pncSqrtScaled(prvMagnitude2(a.m[p][q]));
            const LONG g = static_cast<LONG>(magnitude / static_cast<ULONG>(MPNC_ONE));
            const LONGLONG n = static_cast<LONGLONG>(g) * 1000000;
            const LONGLONG dp = d[p] < 0 ? -static_cast<LONGLONG>(d[p]) : d[p];
            const LONGLONG dq = d[q] < 0 ? -static_cast<LONGLONG>(d[q]) : d[q];
            // An entry below a millionth of both diagonal elements is set to zero without a
            // rotation. With g = 1, both have to exceed 1000000.
            if (n > 0 && n < dp && n < dq) {
                a.m[p][q] = {0, 0};
            } else if (g > t0) {
                if (!prvJacobiRotate(&a, &v, d, z, p, q, magnitude)) return STATUS_WLAN_BAD_REQUEST;
            }
        }
        // The changes of the sweep are folded into b, and z is cleared so that the next sweep does
        // not count them again.
        for (ULONG i = 0; i < MPNC_CHAINS; ++i) {
            b[i] += z[i];
            d[i] = b[i];
            z[i] = 0;
        }
    }
    if (!converged) {
        // Fifty sweeps without convergence: no result (M stays zero).
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    LONGLONG e[MPNC_CHAINS];
    for (ULONG i = 0; i < MPNC_CHAINS; ++i) {
        // An eigenvalue of zero (or below, by rounding) has no inverse square root.
        const ULONG root = d[i] > 0 ? pncSqrtScaled(prvSaturate(static_cast<ULONGLONG>(d[i]) * MPNC_ONE)) /
                                          static_cast<ULONG>(MPNC_ONE)
                                    : 0;
        // A singular covariance ends here. Two chains with identical samples, with 2500 in both
        // diagonal elements and between them, rotate into 0 and 5000, and the 0 has no inverse.
        // Otherwise 100 gives root 1000 and e = 100000, and 2500 gives root 5000 and e = 20000, a
        // fifth for 25 times the power.
        if (!safeDivShifted(kOneSquared, root, &e[i])) return STATUS_WLAN_BAD_REQUEST;
    }
    for (ULONG row = 0; row < MPNC_CHAINS; ++row)
        for (ULONG col = 0; col < MPNC_CHAINS; ++col) {
            LONGLONG re = 0, im = 0;
            for (ULONG k = 0; k < MPNC_CHAINS; ++k) {
                // Each term is V[row][k] x e[k] times the conjugate of V[col][k]. Dividing by
                // 10000 after each product takes out the scale of V, so the result keeps the scale
                // of e.
                const LONGLONG wr = v.m[row][k].re * e[k] / MPNC_ONE, wi = v.m[row][k].im * e[k] / MPNC_ONE;
                const LONGLONG vr = v.m[col][k].re, vi = v.m[col][k].im;
                re += (wr * vr + wi * vi) / MPNC_ONE;
                im += (wi * vr - wr * vi) / MPNC_ONE;
            }
            m->m[row][col] = {static_cast<LONG>(re), static_cast<LONG>(im)};
        }
    return STATUS_SUCCESS;
}

// Finds the element of largest magnitude, by comparing squares, and derives the divisor for
// pncQuantize from its root. The components are divided by 16 before squaring.
NTSTATUS pncGetNormaliser(const PNC_MATRIX* m, ULONG* normaliser) {
    if (m == nullptr || normaliser == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONGLONG largest = 0;
    for (const auto& row : m->m)
        for (const PNC_COMPLEX& v : row) {
            const LONGLONG re = v.re / kNormaliserDivisor, im = v.im / kNormaliserDivisor;
            const auto e = static_cast<ULONGLONG>(im * im + re * re);
            if (e > largest) largest = e;
        }
    // A value past 32 bits is scaled down by 4^k, its square root up by 2^k.
    ULONG shift = 0;
    // For 2^34 two steps leave 2^30 with shift = 2; the root 2^15 times 4 is 2^17, as it should
    // be.
    while (largest > 0xFFFFFFFFull) {
        largest >>= 2;
        ++shift;
    }
    ULONG root = 0;
    utilSqrtFixed7(static_cast<ULONG>(largest), &root);
    *normaliser = (root >> kNormaliserShift) << shift;
    return STATUS_SUCCESS;
}

NTSTATUS pncQuantize(const PNC_MATRIX* m, USHORT coefficients[MPNC_CHAINS * MPNC_CHAINS]) {
    if (m == nullptr || coefficients == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG a = 0;
    const NTSTATUS s = pncGetNormaliser(m, &a);
    if (s != STATUS_SUCCESS) return s;
    // A zero matrix (no result) has no normaliser.
    if (a == 0) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    for (ULONG row = 0; row < MPNC_CHAINS; ++row)
        for (ULONG col = 0; col < MPNC_CHAINS; ++col) {
            const PNC_COMPLEX& v = m->m[row][col];
            // The cast to 64 bits keeps the division signed; a LONG divided by the ULONG
            // normaliser would be computed as unsigned. A component equal to the normaliser
            // becomes 31, and minus half of it -15. The conversion to ULONG keeps the two's
            // complement bits, of which the mask takes the low ones.
            const auto re = static_cast<ULONG>(static_cast<LONGLONG>(v.re) * kQuantScale / a);
            const auto im = static_cast<ULONG>(static_cast<LONGLONG>(v.im) * kQuantScale / a);
            coefficients[row * MPNC_CHAINS + col] =
                static_cast<USHORT>(((im & MPNC_COEFF_BITS) << MPNC_COEFF_IM_SHIFT) | (re & MPNC_COEFF_BITS));
        }
    return STATUS_SUCCESS;
}

// On success the caller receives the header of a context that is released by mPncRemoveService or
// through the header's destructor.
NTSTATUS mPncAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PNC_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(PNC_CONTEXT), 0, MPNC_POOL_TAG);
    if (c == nullptr) {
        UTIL_ASSERT(c != nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(c, 0, sizeof *c);
    c->header.serviceIndex = serviceIndex;
    c->header.fp = fp;
    // Copying one byte less than the field leaves the last byte at the zero set by the memset, so
    // the name is always terminated.
    std::strncpy(c->header.name, MPNC_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    NdisAllocateSpinLock(&c->lock);
    c->trigger.samples = MPNC_DEFAULT_SAMPLES;
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mPncRemoveService(SERVICE_HEADER* service) { prvDestruct(service); }

NTSTATUS mPncHandleInitEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    PNC_CONTEXT* c = prvContext(service);
    c->period = prvRegistry(c, MMAC_REG_PNC_PERIOD);
    c->periodWhenFail = prvRegistry(c, MMAC_REG_PNC_PERIOD_WHEN_FAIL);
    (void)prvRegistry(c, MMAC_REG_CALIBRATION_ACTIVE);
    c->periodic = 0;
    utilRegisterEventTable(service, kRegistered, sizeof kRegistered / sizeof kRegistered[0]);
    c->trigger.samples = MPNC_DEFAULT_SAMPLES;
    const NTSTATUS s = fpInitializeTimerForEvent(service->fp, MMAC_EV_OID_SV_PNC_TRIGGER);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS mPncHandleSetUpEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    PNC_CONTEXT* c = prvContext(service);
    // A resume does not arm the trigger, but all three events that lead here are answered with a
    // setup-complete event.
    if (event->id != MMAC_EV_RESUME) pncArmTrigger(c, flow, c->period);
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS mPncHandleTriggerEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    PNC_CONTEXT* c = prvContext(service);
    USHORT mode = MPNC_MODE;
    // The delayed event from pncArmTrigger has no payload, so r is null and the default mode
    // stays. With a request, any non-zero first word selects the alternative mode.
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r != nullptr) {
        // The buffer is read as a u32: a shorter one is refused before anything starts.
        if (r->buffer == nullptr || r->length < sizeof(ULONG)) {
            LOG_TRACE();
            prvCounts(r, 0, sizeof(ULONG));
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        ULONG first = 0;
        std::memcpy(&first, r->buffer, sizeof first);
        if (first != 0) mode = MPNC_MODE_ALT;
    }
    // The clocks must be on before the capture command goes out; if that write fails, no capture
    // is started.
    NTSTATUS s = prvmSetClocks(c, flow, MPNC_CLOCKS_ON);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    // The unit count is rounded down and worked out at each trigger, so a sample number set
    // earlier takes effect here.
    c->trigger.units = c->trigger.samples / MPNC_SAMPLES_PER_UNIT;
    c->trigger.mode = mode;
    auto* body = static_cast<PNC_TRIGGER*>(cfAllocate(flow, sizeof(PNC_TRIGGER)));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *body = c->trigger;
    HOST_CMD cmd{HC_PNC_TRIGGER, sizeof *body, body, 0, flow};
    // The flag is set before the command is sent, since mPncHandleNotificationEv drops samples
    // while it is clear. A failed send takes it back.
    c->triggerPending = 1;
    s = mmacAlSendCommandEx(service->fp, &cmd, nullptr, nullptr, nullptr, __func__);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        c->triggerPending = 0;
        return s;
    }
    if (r != nullptr) prvCounts(r, sizeof(ULONG), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS mPncHandleNotificationEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    PNC_CONTEXT* c = prvContext(service);
    // Samples nobody asked for change nothing: no buffer, no clocks, no new trigger.
    if (c->triggerPending == 0) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    bool nothingToFinish = false;
    const NTSTATUS result = prvPncHandleNotificationEv(c, flow, event, &nothingToFinish);
    // Fragments with more to follow, and notifications without samples, leave the capture pending
    // and the clocks running.
    if (result == STATUS_SUCCESS && nothingToFinish) return STATUS_SUCCESS;
    c->triggerPending = 0;
    // The capture is over: clocks off, and the table or bypass.
    const NTSTATUS clocks = prvmSetClocks(c, flow, MPNC_CLOCKS_OFF);
    if (clocks != STATUS_SUCCESS) LOG_TRACE();
    // From here the outcome picks the values: success takes the normal period and bypass 0,
    // failure the period for failures and bypass 1.
    pncArmTrigger(c, flow, result == STATUS_SUCCESS ? c->period : c->periodWhenFail);
    const NTSTATUS bypass = EnablePncByPass(c, flow, result == STATUS_SUCCESS ? 0 : 1);
    // All closing steps are attempted even if one fails. A bypass error is reported first, then a
    // clock error, then the result of the capture.
    if (bypass != STATUS_SUCCESS) {
        LOG_TRACE();
        return bypass;
    }
    if (clocks != STATUS_SUCCESS) return clocks;
    if (result != STATUS_SUCCESS) LOG_TRACE();
    return result;
}

NTSTATUS mPncHandleGetResults(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_UNSUCCESSFUL;
    PNC_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Length, flag and data are read under one hold of the lock, so the buffer cannot be swapped
    // between the size check and the copy.
    NdisAcquireSpinLock(&c->lock);
    const ULONG needed = c->length + sizeof(PNC_RESULTS);
    if (r->buffer == nullptr || r->length < needed) {
        NdisReleaseSpinLock(&c->lock);
        // The size needed is reported with the refusal, so that a caller can ask again with a
        // large enough buffer. The size grows while fragments arrive.
        prvCounts(r, 0, needed);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const PNC_RESULTS head{c->complete, c->length};
    auto* out = static_cast<UCHAR*>(r->buffer);
    std::memcpy(out, &head, sizeof head);
    if (c->length != 0) std::memcpy(out + sizeof head, c->data, c->length);
    NdisReleaseSpinLock(&c->lock);
    prvCounts(r, needed, needed);
    return STATUS_SUCCESS;
}

// Serves OID callers and prvmHandlePNCSendPNCTable alike. The length must match exactly, and the
// byte count in the given table is overwritten, so a caller's own value there has no effect.
NTSTATUS mPncHandleSendPNCTable(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr || r->buffer == nullptr || r->length != sizeof(PNC_TABLE)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* given = static_cast<PNC_TABLE*>(r->buffer);
    given->bytes = sizeof given->coefficients;
    auto* body = static_cast<PNC_TABLE*>(cfAllocate(flow, sizeof(PNC_TABLE)));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(body, given, sizeof *body);
    HOST_CMD cmd{HC_PNC_TABLE, sizeof *body, body, 0, flow};
    const NTSTATUS s = mmacAlSendCommandEx(service->fp, &cmd, nullptr, nullptr, nullptr, __func__);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    prvCounts(r, sizeof(PNC_TABLE), sizeof(PNC_TABLE));
    return STATUS_SUCCESS;
}

NTSTATUS mPncHandleSetNumberOfSamples(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_UNSUCCESSFUL;
    PNC_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (r->buffer == nullptr || r->length < sizeof(USHORT)) {
        LOG_TRACE();
        prvCounts(r, 0, sizeof(USHORT));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    // The new number counts at the next trigger, but it is also the limit checked for each
    // fragment, so a change during a capture moves that limit at once. With 0, any sample data is
    // over the limit.
    std::memcpy(&c->trigger.samples, r->buffer, sizeof c->trigger.samples);
    prvCounts(r, sizeof(USHORT), sizeof(USHORT));
    return STATUS_SUCCESS;
}
