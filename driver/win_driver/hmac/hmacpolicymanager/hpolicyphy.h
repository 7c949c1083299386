// The PHY manager: the software radio state per PHY, the machine that joins
// it with the hardware switch and the lower MAC's confirmation, the PHY-state
// indications, and the conversions between PHY bits, PHY ids and
// (modulation, band).
#pragma once

#include "wvx/dot11.h"
#include "wvx/ndis.h"

struct POLICY_MANAGER_CONTEXT;
struct CURRENT_FLOW;

enum POLICY_PHY_STATE : ULONG {
    POLICY_PHY_STATE_IDLE = 0,
    POLICY_PHY_STATE_RADIO_ON = 1,
    POLICY_PHY_STATE_HW_ON_SW_OFF = 2,
    POLICY_PHY_STATE_HW_OFF_SW_ON = 3,
    POLICY_PHY_STATE_HW_OFF_SW_OFF = 4,
    POLICY_PHY_STATE_WAIT_RADIO_ON = 5,
    POLICY_PHY_STATE_HW_ON_SW_OFF_WAIT_RADIO_OFF = 6,
    POLICY_PHY_STATE_HW_OFF_SW_ON_WAIT_RADIO_OFF = 7,
    POLICY_PHY_STATE_HW_OFF_SW_OFF_WAIT_RADIO_OFF = 8,
    POLICY_PHY_STATE_MAX = 9,
};

enum POLICY_PHY_EVENT : ULONG {
    POLICY_PHY_EVENT_SW_RADIO_SET_ON = 0,
    POLICY_PHY_EVENT_SW_RADIO_SET_OFF = 1,
    POLICY_PHY_EVENT_RADIO_STATE_ON = 2,
    POLICY_PHY_EVENT_RADIO_STATE_OFF = 3,
    POLICY_PHY_EVENT_RADIO_SWITCH = 4,
    POLICY_PHY_EVENT_RESET_ON = 5,
    POLICY_PHY_EVENT_RESET_HW_ON_SW_OFF = 6,
    POLICY_PHY_EVENT_RESET_HW_OFF_SW_ON = 7,
    POLICY_PHY_EVENT_RESET_OFF = 8,
    POLICY_PHY_EVENT_SINGLE_PHY_CHANGED = 9,
    POLICY_PHY_EVENT_MAX = 10,
};

// PHY bits: 1 << DOT11 PHY type.
constexpr ULONG POLICY_PHY_BIT_OFDM = 1u << dot11_phy_type_ofdm;      // 0x10, 802.11a
constexpr ULONG POLICY_PHY_BIT_HRDSSS = 1u << dot11_phy_type_hrdsss;  // 0x20, 802.11b
constexpr ULONG POLICY_PHY_BIT_ERP = 1u << dot11_phy_type_erp;        // 0x40, 802.11g
constexpr ULONG POLICY_PHY_BITS_ALL = POLICY_PHY_BIT_OFDM | POLICY_PHY_BIT_HRDSSS | POLICY_PHY_BIT_ERP;
constexpr ULONG POLICY_PHY_ID_ANY = 0xFFFFFFFF;
// Modulation: 0 CCK, 1 OFDM, 2 both, 3 undefined (the band words of hpolicyrecord.h).
constexpr ULONG POLICY_MODULATION_CCK = 0, POLICY_MODULATION_OFDM = 1;

using POLICY_PHY_ACTION = NTSTATUS (*)(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG event, PVOID data,
                                       ULONG lockHeld);
struct POLICY_PHY_TRANSITION {
    ULONG event;
    POLICY_PHY_ACTION actions[2];  // a null one ends them
    ULONG nextState;
};

constexpr ULONG POLICY_PHY_OID_WATCHDOG_MS = 60000;
constexpr ULONG POLICY_SW_RF_KILL_STATUS = 0x60030045;
constexpr ULONG POLICY_SUPPORTED_PHY_LIST_BYTES = 20;
constexpr ULONG POLICY_PHY_ID_LIST_HEAD = 12;

// The machine's dispatcher; lockHeld: the caller holds phyLock.
NTSTATUS hPolicySetPolicyPhyEventEx(ULONG event, POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, PVOID data,
                                    ULONG lockHeld, ULONG line, const char* caller);
#define hPolicySetPolicyPhyEvent(event, c, flow, data) \
    hPolicySetPolicyPhyEventEx((event), (c), (flow), (data), 0, __LINE__, __func__)
NTSTATUS prvhPolicyInitPhyManager(POLICY_MANAGER_CONTEXT* c);
NTSTATUS prvhPolicyPhySetResetEvent(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyApplyPendingRfState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhPolicyNicPowerStateEventSet(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, UCHAR on);
NTSTATUS prvhPolicyCurrentPhyIdEventSet(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG phyId);

// Conversions.
NTSTATUS prvhPolicyModulationAndBandToPhyBitMask(ULONG modulation, ULONG band, ULONG* bits);
// Marks the ids of the pair's PHYs in flags[count]; the number marked.
ULONG prvhPolicyModulationAndBandToPhyList(ULONG modulation, ULONG band, UCHAR* flags, ULONG count);
void prvhPolicyDot11PhyBitToModulationAndBand(ULONG bits, ULONG previous, ULONG* modulation, ULONG* band);
// The PHY id of a DOT11 PHY type in the adapter's PHY table, else 7.
ULONG prvhPolicyDot11PhyTypeToPhyId(ULONG type);
NTSTATUS prvhPolicyDesiredPhyIdListToBandModulation(POLICY_MANAGER_CONTEXT* c, const void* list, ULONG length);
NTSTATUS prvhPolicyActiveBandModulationToActivePhyIdList(POLICY_MANAGER_CONTEXT* c, void* buffer, ULONG size,
                                                        ULONG* needed);
NTSTATUS prvhPolicyGetSupportedPhyTypeList(POLICY_MANAGER_CONTEXT* c, void* buffer, ULONG size, ULONG* needed);
NTSTATUS prvhPolicySetModulationAndBand(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG band, ULONG modulation);
NTSTATUS prvhPolicyGetActiveBandAndModulation(POLICY_MANAGER_CONTEXT* c, ULONG* band, ULONG* modulation);
