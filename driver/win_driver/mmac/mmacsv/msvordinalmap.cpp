// The diagnostic ordinal map, built at compile time from runs of identifiers
// that reach consecutive ordinals of one kind.
#include "mmac/mmacsv/msvordinalmap.h"

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"

namespace {

// Turns compact tables of identifier runs into full lookup tables while compiling, so a lookup at
// run time costs two bounds tests and an array read. Each SV_GROUP line lists one group's runs,
// has covers() prove that they fill the group without gap or overlap, and has build() write one
// entry for each identifier. SV_ORDINAL_MAP then gathers pointers to these constant arrays in
// group order, and ordinalGetData() splits an identifier into group and entry to index them. The
// data is constant after compilation, so lookups need no lock and no set-up call.
enum class Kind { None, L, Lv, U, Uv, Test };

// Entries first..last reach ordinals ordinal, ordinal + 1, ...
struct Run {
    // Both ends are inclusive, so a run with first equal to last describes one entry.
    ULONG first, last;
    Kind kind;
    ULONG ordinal;
};

// The array sits in a struct because a function cannot return a bare array, and build() has to
// return the finished table by value.
template <ULONG N>
struct Group {
    SV_ORDINAL_ENTRY e[N];
};

template <ULONG N, size_t R>
constexpr bool covers(const Run (&runs)[R]) {
    // next is the first entry not yet described. For g3 the single run 0..3 moves it from 0 to 4,
    // which equals the group's count of 4.
    ULONG next = 0;
    for (const Run& r : runs) {
        // A run that starts late leaves a gap and one that starts early overlaps its predecessor;
        // both are refused, as is a run whose ends are swapped. Runs must therefore be listed in
        // ascending order.
        if (r.first != next || r.last < r.first) return false;
        next = r.last + 1;
    }
    // The last run has to end exactly at the group's size, so changing the count without the runs,
    // or the reverse, stops the compilation.
    return next == N;
}

template <ULONG N, size_t R>
constexpr Group<N> build(const Run (&runs)[R]) {
    // Entries start zeroed, which would read as lower MAC ordinal 0 rather than as "no ordinal".
    // The covers() check is what ensures that each one is overwritten.
    Group<N> g{};
    for (const Run& r : runs) {
        for (ULONG i = r.first; i <= r.last; ++i) {
            SV_ORDINAL_ENTRY& e = g.e[i];
            // The ordinal advances with the position in the run: in g0 the run {6, 18, L, 10} maps
            // entry 6 to 10 and entry 18 to 10 + 12 = 22.
            const ULONG n = r.ordinal + (i - r.first);
            switch (r.kind) {
                // For None and Test the run's own ordinal number is ignored; every entry of the
                // run gets the same marker.
                case Kind::None: e = {SV_ORDINAL_MIB_MMAC, 0, SV_ORDINAL_NONE}; break;
                case Kind::Test: e = {SV_ORDINAL_MIB_MMAC, 0, SV_ORDINAL_TEST}; break;
                case Kind::L: e = {SV_ORDINAL_MIB_MMAC, 0, n}; break;
                case Kind::Lv: e = {SV_ORDINAL_MIB_MMAC, 1, n}; break;
                case Kind::U: e = {SV_ORDINAL_MIB_HMAC, 0, n}; break;
                case Kind::Uv: e = {SV_ORDINAL_MIB_HMAC, 1, n}; break;
            }
        }
    }
    return g;
}

// Short names that keep the run tables below readable. Inside the templates above, N is the
// template parameter and not this constant.
constexpr Kind N = Kind::None, X = Kind::Test, L = Kind::L, Lv = Kind::Lv, U = Kind::U,
               Uv = Kind::Uv;

// The runs come in as variadic arguments because the preprocessor splits a braced list at its
// commas. The count is stated separately so that the assertion has something independent to test
// the runs against.
#define SV_GROUP(name, count, ...)                                   \
    constexpr Run name##Runs[] = {__VA_ARGS__};                      \
    static_assert(covers<count>(name##Runs), #name " has a gap");     \
    constexpr Group<count> name = build<count>(name##Runs);

// Read a line as first entry, last entry, kind, first ordinal: {4, 5, U, 21} sends entries 4 and 5
// to upper MAC ordinals 21 and 22.
SV_GROUP(g0, 92, {0, 0, N, 0}, {1, 3, L, 0}, {4, 5, U, 21}, {6, 18, L, 10}, {19, 21, L, 31},
         {22, 23, L, 23}, {24, 24, L, 34}, {25, 30, L, 25}, {31, 43, L, 35}, {44, 46, L, 56},
         {47, 48, L, 48}, {49, 49, L, 59}, {50, 55, L, 50}, {56, 56, L, 60}, {57, 60, L, 88},
         {61, 62, U, 0}, {63, 63, X, 0}, {64, 64, L, 92}, {65, 65, U, 34}, {66, 66, U, 2},
         {67, 67, U, 17}, {68, 91, L, 61})
SV_GROUP(g1, 32, {0, 0, U, 15}, {1, 1, L, 954}, {2, 2, L, 961}, {3, 3, L, 963}, {4, 4, L, 967},
         {5, 9, U, 28}, {10, 10, U, 54}, {11, 11, L, 1462}, {12, 12, L, 953}, {13, 13, L, 1372},
         {14, 15, U, 50}, {16, 17, L, 1370}, {18, 20, L, 1374}, {21, 21, L, 962}, {22, 22, L, 964},
         {23, 23, L, 1373}, {24, 25, L, 1463}, {26, 30, L, 1521}, {31, 31, U, 72})
SV_GROUP(g2, 9, {0, 2, N, 0}, {3, 3, Lv, 0}, {4, 4, Lv, 2}, {5, 5, Lv, 4}, {6, 6, X, 0},
         {7, 7, Lv, 3}, {8, 8, Lv, 18})
SV_GROUP(g3, 4, {0, 3, L, 93})
SV_GROUP(g4, 106, {0, 12, L, 98}, {13, 16, L, 119}, {17, 24, L, 111}, {25, 37, L, 123},
         {38, 41, L, 144}, {42, 49, L, 136}, {50, 50, U, 20}, {51, 68, L, 148}, {69, 71, L, 174},
         {72, 73, L, 166}, {74, 74, L, 177}, {75, 80, L, 168}, {81, 93, L, 178}, {94, 96, L, 199},
         {97, 98, L, 191}, {99, 99, L, 202}, {100, 105, L, 193})
SV_GROUP(g5, 11, {0, 2, U, 3}, {3, 8, U, 8}, {9, 10, U, 6})
SV_GROUP(g6, 38, {0, 0, Uv, 0}, {1, 1, Uv, 5}, {2, 2, U, 16}, {3, 3, Uv, 6}, {4, 4, L, 1412},
         {5, 5, L, 1408}, {6, 6, U, 53}, {7, 7, L, 3}, {8, 8, U, 55}, {9, 9, X, 0},
         {10, 10, L, 955}, {11, 12, U, 59}, {13, 13, L, 1480}, {14, 16, L, 1409},
         {17, 19, L, 1446}, {20, 26, L, 1439}, {27, 30, L, 1449}, {31, 33, L, 1436},
         {34, 34, L, 1519}, {35, 35, U, 68}, {36, 36, U, 73}, {37, 37, U, 70})
SV_GROUP(g7, 4, {0, 0, U, 19}, {1, 1, L, 1000}, {2, 2, L, 1351}, {3, 3, U, 33})
SV_GROUP(g8, 24, {0, 0, U, 14}, {1, 1, L, 956}, {2, 2, Uv, 1}, {3, 3, Lv, 5}, {4, 4, Lv, 7},
         {5, 5, N, 0}, {6, 6, Lv, 10}, {7, 9, Uv, 2}, {10, 10, L, 957}, {11, 11, U, 52},
         {12, 12, L, 1407}, {13, 13, L, 1382}, {14, 14, N, 0}, {15, 16, L, 968}, {17, 17, U, 69},
         {18, 18, U, 76}, {19, 20, U, 61}, {21, 22, Uv, 13}, {23, 23, U, 78})
SV_GROUP(g9, 147, {0, 1, U, 25}, {2, 9, L, 975}, {10, 10, U, 35}, {11, 11, L, 984},
         {12, 15, Lv, 12}, {16, 17, L, 985}, {18, 19, L, 988}, {20, 21, L, 991}, {22, 28, Lv, 19},
         {29, 29, L, 993}, {30, 30, U, 36}, {31, 31, U, 18}, {32, 32, Lv, 26}, {33, 33, Lv, 28},
         {34, 34, L, 997}, {35, 37, L, 1201}, {38, 38, Lv, 29}, {39, 39, Lv, 45},
         {40, 44, L, 1204}, {45, 45, L, 1210}, {46, 46, Lv, 30}, {47, 47, L, 1209},
         {48, 48, L, 97}, {49, 50, L, 1330}, {51, 51, Lv, 31}, {52, 54, L, 1332},
         {55, 56, L, 1517}, {57, 58, L, 1348}, {59, 60, L, 1352}, {61, 64, L, 1365},
         {65, 65, U, 67}, {66, 66, L, 1369}, {67, 67, L, 1384}, {68, 70, L, 1336},
         {71, 71, Lv, 11}, {72, 72, L, 1383}, {73, 73, L, 1354}, {74, 75, U, 37},
         {76, 81, L, 1385}, {82, 86, L, 1402}, {87, 87, U, 23}, {88, 88, Lv, 27},
         {89, 91, L, 1454}, {92, 92, L, 983}, {93, 94, L, 994}, {95, 98, L, 1430},
         {99, 99, L, 1457}, {100, 100, L, 1434}, {101, 105, L, 5}, {106, 106, Lv, 41},
         {107, 111, L, 970}, {112, 112, L, 1391}, {113, 113, U, 48}, {114, 114, L, 1466},
         {115, 115, L, 1429}, {116, 117, L, 1392}, {118, 119, L, 1413}, {120, 120, L, 1453},
         {121, 122, L, 1394}, {123, 123, L, 1415}, {124, 125, L, 1360}, {126, 126, L, 987},
         {127, 127, L, 1362}, {128, 128, L, 1520}, {129, 129, L, 990}, {130, 130, L, 1416},
         {131, 134, L, 1396}, {135, 135, L, 1401}, {136, 136, Lv, 50}, {137, 137, Lv, 47},
         {138, 138, U, 71}, {139, 143, L, 1339}, {144, 144, L, 1526}, {145, 146, L, 1344})
SV_GROUP(g10, 255, {0, 75, L, 1003}, {76, 79, L, 1083}, {80, 83, L, 1079}, {84, 98, L, 1087},
         {99, 122, L, 1111}, {123, 124, Lv, 43}, {125, 161, L, 1135}, {162, 174, L, 1178},
         {175, 181, L, 1504}, {182, 182, Lv, 39}, {183, 184, L, 1511}, {185, 190, L, 1172},
         {191, 200, L, 1191}, {201, 201, Lv, 33}, {202, 207, L, 1487}, {208, 212, Lv, 34},
         {213, 215, L, 1493}, {216, 216, L, 1417}, {217, 219, L, 1496}, {220, 229, L, 1418},
         {230, 233, L, 1499}, {234, 234, Lv, 40}, {235, 235, L, 1503}, {236, 241, L, 1481},
         {242, 244, L, 1513}, {245, 245, L, 1465}, {246, 254, L, 1527})
SV_GROUP(g11, 7, {0, 1, Lv, 16}, {2, 2, L, 1356}, {3, 3, L, 965}, {4, 4, U, 39}, {5, 5, L, 966},
         {6, 6, L, 1359})
SV_GROUP(g12, 235, {0, 232, L, 203}, {233, 234, L, 511})
SV_GROUP(g13, 102, {0, 101, L, 513})
SV_GROUP(g14, 209, {0, 133, L, 819}, {134, 208, L, 436})
SV_GROUP(g15, 14, {0, 0, Lv, 46}, {1, 13, L, 1467})
SV_GROUP(g16, 102, {0, 101, L, 615})
SV_GROUP(g17, 102, {0, 49, L, 769}, {50, 101, L, 717})

#undef SV_GROUP

template <ULONG C>
constexpr SV_ORDINAL_GROUP of(const Group<C>& g) {
    // The count comes from the array's type, so it cannot drift from the table it describes. The
    // pointer stays valid because the groups are namespace-scope constants.
    return {g.e, C};
}

}  // namespace

// The position in this list is the group number in an identifier, so the order must not change. A
// slot left out at the end would have a count of 0 and refuse every entry.
const SV_ORDINAL_GROUP SV_ORDINAL_MAP[SV_ORDINAL_GROUPS] = {
    of(g0),  of(g1),  of(g2),  of(g3),  of(g4),  of(g5),  of(g6),  of(g7),  of(g8),
    of(g9),  of(g10), of(g11), of(g12), of(g13), of(g14), of(g15), of(g16), of(g17),
};

NTSTATUS ordinalGetData(ULONG id, const SV_ORDINAL_ENTRY** entry) {
    // The output pointer is cleared before the identifier is examined, so a refused identifier
    // leaves null there and not an old entry.
    if (entry == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *entry = nullptr;
    ULONG group = (id >> 8) & 0xFF;
    // 0xF2 becomes group 2 and 0xFF group 15, so groups 16 and 17 can be reached only by their
    // plain numbers.
    if (group >= 0xF0) group &= 0x0F;
    const ULONG index = id & 0xFF;
    // The group is tested first, because the second test already reads the map with it. For
    // example, 0x0A7B is group 10, entry 123, which lies within 255 and gives variable-length
    // ordinal 43 of the lower MAC.
    if (group >= SV_ORDINAL_GROUPS || index >= SV_ORDINAL_MAP[group].count) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    *entry = &SV_ORDINAL_MAP[group].entries[index];
    // Success means that the identifier exists, not that it has data: the entry may still hold
    // SV_ORDINAL_NONE or SV_ORDINAL_TEST, which the caller has to check before using the number.
    return STATUS_SUCCESS;
}
