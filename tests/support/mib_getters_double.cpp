// Stand-in for the MIB's table getters until the MIB exists: a MIB handed to
// the flow processor in these tests is a record of the nine table handles.
#include "tests_mib_double.h"

NTSTATUS mibGetBssTbl(MIB* m, MIB_BSS_TBL** t) { *t = reinterpret_cast<TestMib*>(m)->bss; return 0; }
NTSTATUS mibGetStaTbl(MIB* m, MIB_STA_TBL** t) { *t = reinterpret_cast<TestMib*>(m)->sta; return 0; }
NTSTATUS mibGetKeyTbl(MIB* m, MIB_KEY_TBL** t) { *t = reinterpret_cast<TestMib*>(m)->key; return 0; }
NTSTATUS mibGetOrdTbl(MIB* m, MIB_ORD_TBL** t) { *t = reinterpret_cast<TestMib*>(m)->ord; return 0; }
NTSTATUS mibGetOrdVarLenTbl(MIB* m, MIB_ORD_VAR_LEN_TBL** t) {
    *t = reinterpret_cast<TestMib*>(m)->vord;
    return 0;
}
NTSTATUS mibGetRegTbl(MIB* m, MIB_REG_TBL** t) { *t = reinterpret_cast<TestMib*>(m)->reg; return 0; }
NTSTATUS mibGetRegStrTbl(MIB* m, MIB_REG_STR_TBL** t) {
    *t = reinterpret_cast<TestMib*>(m)->regStr;
    return 0;
}
NTSTATUS mibGetChTbl(MIB* m, MIB_CH_TBL** t) { *t = reinterpret_cast<TestMib*>(m)->ch; return 0; }
NTSTATUS mibGetMhiffTbl(MIB* m, MIB_MHIFF_TBL** t) {
    *t = reinterpret_cast<TestMib*>(m)->mhiff;
    return 0;
}
