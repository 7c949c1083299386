// NDIS and HAL access to the adapter: register window mapping, register
// accessors and PCI configuration space, dispatched to the adapter model.
#include <sstream>

#include "device/adapter.h"
#include "device/bus.h"
#include "sim/machine.h"
#include "wvx/ndis_hw.h"

using namespace sim::detail;

namespace {

// Carries a driver's register and configuration accesses to the adapter model. A register window
// has to be mapped first; each accessor then has register_target turn the address back into an
// adapter and an offset, and calls the model with that offset. An access that fails the checks is
// reported and does not reach the model. Configuration access needs no window and finds the
// adapter by its handle.
std::string hex(uint64_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

// The reports of a bad register access, out of line: every access is
// checked, only a failing one builds its message.
[[gnu::cold, gnu::noinline]] void report_outside(const volatile void* reg, const char* who) {
    std::ostringstream os;
    // The cast drops volatile because older stream libraries have no overload for volatile
    // pointers and would print one as a bool.
    os << who << "(" << const_cast<const void*>(reg) << ") outside every mapped register window";
    report("register-access", os.str());
}

[[gnu::cold, gnu::noinline]] void report_unaligned(uint32_t offset, const char* who) {
    report("register-access", std::string(who) + " at unaligned offset " + hex(offset));
}

// A non-null result means that offset is filled in and aligned for the access; on null the report
// has been made and the caller must not use offset.
dev::Adapter* register_target(const volatile void* reg, size_t size, uint32_t* offset,
                              const char* who) {
    dev::Adapter* a = dev::window_at(reg, offset, size);
    if (a == nullptr) {
        report_outside(reg, who);
        return nullptr;
    }
    // The offset within the register space is tested, not the host address. Offset 6 with size 4
    // leaves 2 and is refused, while one-byte accesses always pass.
    if (*offset % size != 0) {
        report_unaligned(*offset, who);
        return nullptr;
    }
    return a;
}

}  // namespace

NDIS_STATUS NdisMMapIoSpace(PVOID* virtualAddress, NDIS_HANDLE adapterHandle,
                            NDIS_PHYSICAL_ADDRESS physicalAddress, UINT length) {
    ndis_entry("NdisMMapIoSpace");
    *virtualAddress = nullptr;
    // A wrong IRQL is only reported; the mapping still goes ahead.
    if (machine().irql != PASSIVE_LEVEL)
        report("ndis-irql", "NdisMMapIoSpace at IRQL " + std::to_string(machine().irql));
    dev::Adapter* a = dev::adapter_for(adapterHandle);
    if (a == nullptr) return NDIS_STATUS_RESOURCES;
    const uint64_t pa = static_cast<uint64_t>(physicalAddress.QuadPart);
    const uint64_t bar = dev::Adapter::kBar0;
    // The whole range must lie within the register space. A window may end exactly at its end, but
    // an empty one is refused.
    if (pa < bar || length == 0 || pa + length > bar + dev::Adapter::kBar0Length)
        return NDIS_STATUS_RESOURCES;
    // The model takes an offset, not a physical address: pa at bar + 0x100 becomes 0x100. The
    // check above ensures the subtraction cannot go below zero.
    void* va = dev::map_window(a, static_cast<uint32_t>(pa - bar), length);
    if (va == nullptr) return NDIS_STATUS_RESOURCES;
    *virtualAddress = va;
    return NDIS_STATUS_SUCCESS;
}

void NdisMUnmapIoSpace(NDIS_HANDLE, PVOID virtualAddress, UINT length) {
    ndis_entry("NdisMUnmapIoSpace");
    // The caller gets no status, so a failed unmap shows only in the report.
    if (!dev::unmap_window(virtualAddress, length))
        report("io-space-unmap", "NdisMUnmapIoSpace of an address that is not mapped");
}

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    uint32_t off;
    dev::Adapter* a = register_target(reg, 4, &off, "READ_REGISTER_ULONG");
    // All ones is what a PCI read returns when no device answers, so a failed access looks like a
    // missing adapter to the driver.
    return a == nullptr ? 0xFFFFFFFF : a->mmio_read32(off);
}

void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    uint32_t off;
    // A write that fails the checks is dropped after its report.
    if (dev::Adapter* a = register_target(reg, 4, &off, "WRITE_REGISTER_ULONG"))
        a->mmio_write32(off, value);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
    uint32_t off;
    dev::Adapter* a = register_target(reg, 1, &off, "READ_REGISTER_UCHAR");
    // The byte-wide form of the same all-ones result.
    return a == nullptr ? 0xFF : a->mmio_read8(off);
}

void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    uint32_t off;
    if (dev::Adapter* a = register_target(reg, 1, &off, "WRITE_REGISTER_UCHAR"))
        a->mmio_write8(off, value);
}

ULONG NdisMGetBusData(NDIS_HANDLE adapterHandle, ULONG whichSpace, ULONG offset, PVOID buffer,
                      ULONG length) {
    ndis_entry("NdisMGetBusData");
    dev::Adapter* a = dev::adapter_for(adapterHandle);
    // Zero tells the caller that no bytes were read. Only configuration space is served; any other
    // space is refused without a report.
    if (a == nullptr || whichSpace != PCI_WHICHSPACE_CONFIG || buffer == nullptr) return 0;
    return a->pci_read(offset, buffer, length);
}

ULONG NdisMSetBusData(NDIS_HANDLE adapterHandle, ULONG whichSpace, ULONG offset, PVOID buffer,
                      ULONG length) {
    ndis_entry("NdisMSetBusData");
    dev::Adapter* a = dev::adapter_for(adapterHandle);
    // Refused on the same terms as the read, before the model sees the buffer.
    if (a == nullptr || whichSpace != PCI_WHICHSPACE_CONFIG || buffer == nullptr) return 0;
    return a->pci_write(offset, buffer, length);
}
