// Test double of the MIB's table getters (see mib_getters_double.cpp).
#pragma once

#include "common/fp/flowprocessor.h"

// Gathers one pointer per MIB table and declares a matching getter for each, in the same order,
// which passes the table back through its second parameter.
struct TestMib {
    MIB_BSS_TBL* bss;
    MIB_STA_TBL* sta;
    MIB_KEY_TBL* key;
    MIB_ORD_TBL* ord;
    MIB_ORD_VAR_LEN_TBL* vord;
    MIB_REG_TBL* reg;
    MIB_REG_STR_TBL* regStr;
    MIB_CH_TBL* ch;
    MIB_MHIFF_TBL* mhiff;
};

// The first parameter is a MIB, not a TestMib, so a test has to cast to pass its TestMib here.
NTSTATUS mibGetBssTbl(MIB* mib, MIB_BSS_TBL** table);
NTSTATUS mibGetStaTbl(MIB* mib, MIB_STA_TBL** table);
NTSTATUS mibGetKeyTbl(MIB* mib, MIB_KEY_TBL** table);
NTSTATUS mibGetOrdTbl(MIB* mib, MIB_ORD_TBL** table);
NTSTATUS mibGetOrdVarLenTbl(MIB* mib, MIB_ORD_VAR_LEN_TBL** table);
NTSTATUS mibGetRegTbl(MIB* mib, MIB_REG_TBL** table);
NTSTATUS mibGetRegStrTbl(MIB* mib, MIB_REG_STR_TBL** table);
NTSTATUS mibGetChTbl(MIB* mib, MIB_CH_TBL** table);
NTSTATUS mibGetMhiffTbl(MIB* mib, MIB_MHIFF_TBL** table);
