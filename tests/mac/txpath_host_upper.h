// The upper MAC's side of the whole-driver transmit tests (apart: the upper
// MAC's event names and the frame utilities' do not meet in one unit).
#pragma once

#include <vector>

#include "wvx/types.h"

struct FLOW_PROCESSOR;

// The transmit service's completion reports.
enum class Report { Mgmt, Data, Ccx };
struct UpperReport {
    ULONG id;
    std::vector<UCHAR> payload;
};

void OpenUpperTransmitClassifyingByUserPriority(FLOW_PROCESSOR* upperMac);
NTSTATUS ClearTheBssMedium(FLOW_PROCESSOR* upperMac);
unsigned FlushCompletions();
// Records the transmit service's completion reports (management, data, CCX).
void RecordUpperCompletionReports(FLOW_PROCESSOR* upperMac);
std::vector<UpperReport> UpperCompletionReports(Report kind);
NTSTATUS SendUpperMgmtFrame(FLOW_PROCESSOR* upperMac, const std::vector<UCHAR>& frame);
NTSTATUS SendUpperDataFrame(FLOW_PROCESSOR* upperMac, const UCHAR* destination, const std::vector<UCHAR>& payload,
                            ULONG flags);
