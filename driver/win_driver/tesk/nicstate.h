// The NIC state machine: from power-up through the firmware load to the
// alive notification, and suspend, resume, reset and the three kinds of
// error. Every event runs under the NIC state lock.
#pragma once

#include "tesk/isr.h"
#include "tesk/tesk.h"
#include "tesk/tfdqueue.h"

constexpr ULONG NIC_EVENT_INIT = 0x8000;
constexpr ULONG NIC_EVENT_RESET = 0x8001;
constexpr ULONG NIC_EVENT_ALIVE = 0x8003;
constexpr ULONG NIC_EVENT_SUSPEND = 0x8004;
constexpr ULONG NIC_EVENT_RESUME = 0x8005;
constexpr ULONG NIC_EVENT_SM_ERROR = 0x8006;

// Flags of the configuration word (low half).
constexpr ULONG NIC_CONFIG_ASYNC_LOAD = 0x0001;
constexpr ULONG NIC_CONFIG_RX_IRQ_ALIVE = 0x0002;
constexpr ULONG NIC_CONFIG_READ_NVM = 0x0004;
constexpr ULONG NIC_CONFIG_STOP_DMA = 0x0008;
constexpr ULONG NIC_CONFIG_INIT = 0x0010;
constexpr ULONG NIC_CONFIG_RESUME = 0x0020;
constexpr ULONG NIC_CONFIG_SUSPEND = 0x0040;
constexpr ULONG NIC_CONFIG_RESET_ON_SUSPEND = 0x0080;
constexpr ULONG NIC_CONFIG_PWR_AUX = 0x0100;
constexpr ULONG NIC_CONFIG_PWR_MAIN = 0x0200;

// A handler refused or failed the event.
constexpr NTSTATUS STATUS_WLAN_NIC_EVENT_FAILED = static_cast<NTSTATUS>(0x00010003u);

// The error notification handed to the lower MAC: {id, flags 0x80, sequence 0}.
constexpr UCHAR NTFY_NIC_ERROR = 0x02;

enum NIC_STATE_ID : ULONG {
    NIC_STATE_OTHER = 0,
    NIC_STATE_STDBY = 1,
    NIC_STATE_INSTLOAD = 2,
    NIC_STATE_ACTIVE = 3,
    NIC_STATE_ERROR = 4,
    NIC_STATE_DATALOAD = 5,
    NIC_STATE_START = 6,
};

// Bug-check code of a firmware failure when DbgFlags asks to stop the system.
constexpr ULONG NIC_BUGCHECK_FIRMWARE_FAILED = 0x5002DEAD;

void nicStateInit(TESK_CONTEXT* tesk);
NTSTATUS nicHandleEvent(TESK_CONTEXT* tesk, ULONG event);
NTSTATUS nicHandleAliveResponse(TESK_CONTEXT* tesk, const HOST_CMD_HDR* packet, ULONG length);
bool nicIsActive(TESK_CONTEXT* tesk);
bool nicIsOutOfReset(TESK_CONTEXT* tesk);
NIC_STATE_ID prvTeskGetNicStateId(const TESK_CONTEXT* tesk);
