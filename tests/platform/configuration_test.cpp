// The registry behind the NDIS configuration calls.
#include <string>

#include "sim/registry.h"
#include "support/sim_test.h"
#include "wvx/ndis.h"

namespace {

// Plays the driver's part: open, read and write_int go through the NDIS configuration calls, while
// the tests fill and inspect the registry through sim. A test that opens a handle closes it itself
// with NdisCloseConfiguration, except where a leak is the subject.
class ConfigurationTest : public SimTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle();

    // The expectation here does not stop the test: after a failed open the caller still gets h,
    // which is null unless the call set it.
    NDIS_HANDLE open(NDIS_HANDLE a) {
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = a;
        NDIS_HANDLE h = nullptr;
        EXPECT_EQ(NdisOpenConfigurationEx(&o, &h), NDIS_STATUS_SUCCESS);
        return h;
    }

    // Reads `name` as `type`; returns the status, the block in *out.
    NDIS_STATUS read(NDIS_HANDLE h, const char* name, NDIS_PARAMETER_TYPE type,
                     NDIS_CONFIGURATION_PARAMETER** out) {
        // NdisInitializeString allocates the wide copy of the name, so the string is freed again
        // once the call is done with it.
        NDIS_STRING s;
        NdisInitializeString(&s, reinterpret_cast<const UCHAR*>(name));
        NDIS_STATUS st = NDIS_STATUS_SUCCESS;
        NdisReadConfiguration(&st, out, h, &s, type);
        NdisFreeString(s);
        return st;
    }

    NDIS_STATUS write_int(NDIS_HANDLE h, const char* name, ULONG v) {
        NDIS_STRING s;
        NdisInitializeString(&s, reinterpret_cast<const UCHAR*>(name));
        NDIS_CONFIGURATION_PARAMETER p{};
        p.ParameterType = NdisParameterInteger;
        p.ParameterData.IntegerData = v;
        // Starts as a failure, so a call that set no status could not pass for a successful write.
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        NdisWriteConfiguration(&st, h, &s, &p);
        NdisFreeString(s);
        return st;
    }

    static std::string text(const NDIS_CONFIGURATION_PARAMETER* p) {
        std::string t;
        const NDIS_STRING& s = p->ParameterData.StringData;
        // Length counts bytes and the characters are 16 bits wide: "twelve" has Length 12 and
        // gives six. The cast keeps the low byte only, enough for ASCII.
        for (USHORT i = 0; i < s.Length / 2; ++i) t += static_cast<char>(s.Buffer[i]);
        return t;
    }
};

TEST_F(ConfigurationTest, ValuesWrittenSurviveAReloadButNotAReset) {
    // The driver comes back for the same device with a new adapter handle.
    int reloaded;
    sim::registry_bind(adapter, "device-0");
    // Only the address of the local int matters: it stands as the second adapter handle, bound to
    // the same device name as the first.
    sim::registry_bind(&reloaded, "device-0");
    NDIS_HANDLE h = open(adapter);
    EXPECT_EQ(write_int(h, "LedMode", 3), NDIS_STATUS_SUCCESS);
    NdisCloseConfiguration(h);

    h = open(&reloaded);
    NDIS_CONFIGURATION_PARAMETER* p = nullptr;
    // Written as LedMode and read as ledmode: names match without regard to case.
    ASSERT_EQ(read(h, "ledmode", NdisParameterInteger, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterData.IntegerData, 3u);
    NdisCloseConfiguration(h);
    EXPECT_EQ(sim::open_configurations(), 0u);

    sim::reset();
    EXPECT_EQ(sim::registry_value(&reloaded, "LedMode"), nullptr);
}

TEST_F(ConfigurationTest, ReadsConvertBetweenTypesAsNdisDoes) {
    sim::registry_set_integer(adapter, "DbgFlags", 0x02000000);
    sim::registry_set_string(adapter, "Decimal", "1234");
    sim::registry_set_string(adapter, "Prefixed", "0x1F");
    sim::registry_set_string(adapter, "Hex", "1F");
    sim::registry_set_string(adapter, "Word", "twelve");
    NDIS_HANDLE h = open(adapter);
    NDIS_CONFIGURATION_PARAMETER* p = nullptr;

    ASSERT_EQ(read(h, "DbgFlags", NdisParameterString, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterType, NdisParameterInteger);  // a number keeps its type
    EXPECT_EQ(p->ParameterData.IntegerData, 0x02000000u);

    ASSERT_EQ(read(h, "Decimal", NdisParameterInteger, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterData.IntegerData, 1234u);
    ASSERT_EQ(read(h, "Prefixed", NdisParameterInteger, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterData.IntegerData, 0x1Fu);
    ASSERT_EQ(read(h, "Hex", NdisParameterHexInteger, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterData.IntegerData, 0x1Fu);
    // Without a 0x prefix an integer read is decimal, so the F in 1F makes it fail, while the
    // hexadecimal read above gives 1 * 16 + 15 = 31.
    EXPECT_NE(read(h, "Hex", NdisParameterInteger, &p), NDIS_STATUS_SUCCESS);
    EXPECT_NE(read(h, "Word", NdisParameterInteger, &p), NDIS_STATUS_SUCCESS);
    EXPECT_NE(read(h, "Missing", NdisParameterInteger, &p), NDIS_STATUS_SUCCESS);

    ASSERT_EQ(read(h, "Word", NdisParameterString, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterType, NdisParameterString);
    // The block p points to belongs to the configuration handle, so it is examined before the
    // close.
    EXPECT_EQ(text(p), "twelve");
    NdisCloseConfiguration(h);
}

TEST_F(ConfigurationTest, NetworkAddressIsReadAsHexBytes) {
    struct Case {
        const char* value;
        bool ok;
        UINT length;
    };
    // Two digits make a byte and the count need not be six: ten digits give 5 bytes. Eleven leave
    // half a byte over, and X is no hex digit.
    for (const Case& c : {Case{"0013E8A1B2C3", true, 6}, Case{"0013E8A1B2", true, 5},
                          Case{"0013E8A1B2C", false, 0}, Case{"0013E8A1B2CX", false, 0}}) {
        sim::registry_set_string(adapter, "NetworkAddress", c.value);
        NDIS_HANDLE h = open(adapter);
        NDIS_STATUS st;
        PVOID addr = nullptr;
        // No case expects 99, so a refused address passes only if the call itself sets the length
        // to 0.
        UINT len = 99;
        NdisReadNetworkAddress(&st, &addr, &len, h);
        EXPECT_EQ(st == NDIS_STATUS_SUCCESS, c.ok) << c.value;
        EXPECT_EQ(len, c.length) << c.value;
        if (c.ok) {
            // Bytes keep the order of the text: 00, 13, then E8 at index 2.
            EXPECT_EQ(static_cast<UCHAR*>(addr)[2], 0xE8);
        }
        NdisCloseConfiguration(h);
    }
}

TEST_F(ConfigurationTest, AHandleLeftOpenIsReported) {
    NDIS_HANDLE h = open(adapter);
    (void)h;
    // The capture exists before the check runs, so the report raised there is recorded in it.
    sim::VerifierCapture cap;
    sim::check_teardown();
    EXPECT_TRUE(cap.saw("configuration-leak"));
    sim::reset();
}

}  // namespace
