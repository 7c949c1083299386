// Status codes of the driver beyond the NDIS and NT ones.
#pragma once

#include "wvx/types.h"

constexpr NTSTATUS STATUS_WLAN_BAD_PARAMETER = static_cast<NTSTATUS>(0xE0020001u);
constexpr NTSTATUS STATUS_WLAN_HOST_CMD_TIMEOUT = static_cast<NTSTATUS>(0xE0020002u);
constexpr NTSTATUS STATUS_WLAN_NO_MEMORY = static_cast<NTSTATUS>(0xE0020008u);
constexpr NTSTATUS STATUS_WLAN_STA_NOT_FOUND = static_cast<NTSTATUS>(0xE0020009u);
constexpr NTSTATUS STATUS_WLAN_NIC_NOT_ACTIVE = static_cast<NTSTATUS>(0xC0010011u);
constexpr NTSTATUS STATUS_WLAN_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0010014u);
constexpr NTSTATUS STATUS_WLAN_BAD_REQUEST = static_cast<NTSTATUS>(0xC0010015u);
constexpr NTSTATUS STATUS_WLAN_UNSUPPORTED = static_cast<NTSTATUS>(0xC0010017u);
constexpr NTSTATUS STATUS_WLAN_TX_FRAME_FAILED = static_cast<NTSTATUS>(0xC001000Cu);
constexpr NTSTATUS STATUS_WLAN_EVENT_IGNORED = 0x20020001;
// The flow processor does not accept flows (before initialisation, after destruction).
constexpr NTSTATUS STATUS_WLAN_NOT_HANDLED = 0x10003;
